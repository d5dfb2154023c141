#include "media/writer/metadata_writer.hpp"

#include "media/naming/naming.hpp"
#include "media/writer/audiobook_metadata_writer.hpp"
#include "media/writer/cbx_metadata_writer.hpp"
#include "media/writer/epub_metadata_writer.hpp"
#include "media/writer/pdf_metadata_writer.hpp"
#include "platform/text/xml_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace folioark::media::writer {
namespace {

// The new file takes the place of the old one, so it takes its access too: a book kept 0600
// must not come back readable by everyone. Owner first, since a change of owner clears the
// set-id bits that the mode then restores. Only root may give a file to another user and only
// a member to another group; where that is refused the file stays the writer's, and where the
// file system keeps no modes there is nothing to keep, so neither failure stops the write.
void keep_access_of(const std::string& original, const std::string& replacement) {
    struct stat before{};
    if (::stat(original.c_str(), &before) != 0) return;
    struct stat now{};
    if (::stat(replacement.c_str(), &now) != 0) return;
    if (now.st_uid != before.st_uid || now.st_gid != before.st_gid) {
        if (::chown(replacement.c_str(), before.st_uid, before.st_gid) != 0) {
            [[maybe_unused]] const int ignored = ::chown(replacement.c_str(), static_cast<uid_t>(-1), before.st_gid);
        }
    }
    ::chmod(replacement.c_str(), before.st_mode & 07777);
}

}  // namespace

bool MetadataWriter::can_write(const std::string& path, const core::models::FormatSettings& settings) const {
    if (!settings.enabled) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);  // follows symbolic links
    if (error) return false;
    return settings.allows(size);
}

WriterChoice writer_for(core::models::enums::BookFileType type, const core::models::SaveToOriginalFile& settings) {
    using core::models::enums::BookFileType;
    static const EpubMetadataWriter epub;
    static const PdfMetadataWriter pdf;
    static const CbxMetadataWriter cbx;
    static const AudiobookMetadataWriter audiobook;
    switch (type) {
    case BookFileType::Epub: return {&epub, &settings.epub};
    case BookFileType::Pdf: return {&pdf, &settings.pdf};
    case BookFileType::Cbx: return {&cbx, &settings.cbx};
    case BookFileType::Audiobook: return {&audiobook, &settings.audiobook};
    case BookFileType::Fb2:
    case BookFileType::Mobi:
    case BookFileType::Azw3:
    case BookFileType::Azw: return {};
    }
    return {};
}

bool any_write_back_enabled(const core::models::SaveToOriginalFile& settings) {
    return settings.epub.enabled || settings.pdf.enabled || settings.cbx.enabled || settings.audiobook.enabled;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

void append_xml_escaped(std::string& out, std::string_view text, bool escape_apostrophe, std::string_view where) {
    if (const auto unwritable = text::xml_unwritable(text)) {
        throw MediaError::parse("XML write error: " + *unwritable + std::string(where) + " cannot be written in XML");
    }
    text::append_xml_escaped(out, text, escape_apostrophe ? text::XmlQuotes::Both : text::XmlQuotes::Double);
}

std::string temporary_path_for(std::string_view path, std::string_view suffix) {
    const std::filesystem::path p{std::string(path)};
    std::filesystem::path result = p;
    if (p.has_extension() && p.filename() != p.extension()) {
        result.replace_extension(std::string(suffix));
    } else {
        result += ".";
        result += std::string(suffix);
    }
    return result.string();
}

void replace_with(const std::string& temporary, const std::string& path) {
    keep_access_of(path, temporary);
    if (const auto error = naming::move_file(temporary, path)) {
        throw MediaError::io("Failed to replace " + path + ": " + error.message());
    }
}

}  // namespace folioark::media::writer
