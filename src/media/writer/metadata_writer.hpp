#pragma once
// Writing edited metadata back into a book file. The metadata-update service picks a writer by
// the file's type, asks can_write, and runs write_metadata on a local working copy before it
// stores that copy back. Writers hold no state: one call handles one file from start to end.

#include "core/models/enums.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/metadata_update_payload.hpp"
#include "media/processor/media_error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::writer {

using processor::MediaError;

struct MetadataForWrite {
    core::repository::book_metadata::BookMetadataRow metadata;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;
    core::repository::MetadataClearFlags clear_flags;
    // How many audio files the book is made of, as the caller counts its AUDIOBOOK files; 0 when
    // not counted. Only a book's only audio file takes the series number as its track number: in
    // a book of several files the track numbers give their order, and one number written over
    // all of them would lose it. Not counted is taken as several, for that reason.
    std::size_t audio_file_count = 0;
};

class MetadataWriter {
public:
    virtual ~MetadataWriter() = default;

    // Rewrites the embedded metadata of the local file at `path`. Throws MediaError. Blocking.
    virtual void write_metadata(const std::string& path, const MetadataForWrite& metadata) const = 0;

    // Whether the file may be written under these settings: enabled, and its size in whole MiB
    // within the limit. A file that cannot be examined is refused; never throws.
    virtual bool can_write(const std::string& path, const core::models::FormatSettings& settings) const;
};

// The writer for a book file of this type and the settings that govern it, or nullptr for the
// types nothing is written back into (FB2, MOBI, AZW3, AZW).
struct WriterChoice {
    const MetadataWriter* writer = nullptr;
    const core::models::FormatSettings* settings = nullptr;
};
WriterChoice writer_for(core::models::enums::BookFileType type, const core::models::SaveToOriginalFile& settings);

// Whether write-back is on for any format; when it is not, a book's files need not be looked at.
bool any_write_back_enabled(const core::models::SaveToOriginalFile& settings);

// The sibling path a writer builds its new file at: the extension replaced by `suffix`
// ("epub.tmp" for book.epub → book.epub.tmp), or ".suffix" appended when there is none.
std::string temporary_path_for(std::string_view path, std::string_view suffix);

// Moves the finished temporary file over `path` (rename, or copy and delete across file
// systems). Throws MediaError::io when neither works; `path` is then left as it was.
void replace_with(const std::string& temporary, const std::string& path);

// The entries of a list in one field, `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Appends `text` to `out` escaped for XML character data and attribute values (&, <, >, " and,
// when asked, '). XML 1.0 cannot carry the C0 control characters but tab and line ends, not even
// as references: a value holding one fails with MediaError::parse naming the character, and
// `where` (" in Title", say) after it, instead of writing a file no reader can open.
void append_xml_escaped(std::string& out, std::string_view text, bool escape_apostrophe, std::string_view where = {});

// Presence as every writer counts it: an optional text is present when it is set (also when
// empty), a list when it has an entry.
template <class T>
bool present(const std::optional<T>& value) {
    return value.has_value();
}
inline bool present(const std::vector<std::string>& values) { return !values.empty(); }

}  // namespace folioark::media::writer
