/*
 * Opens one entry of an EPUB by its path and hands out its bytes in pieces. open_epub_entry checks
 * the file, the archive, the entry and its declared size in that order, then builds a reader that
 * owns both archive and stream. Each call of next continues where the last one ended and adds to a
 * running count, which is held against the declared size and the cap. Failures of the ZIP layer
 * caught here become EpubEntryError, whose kind tells an absent entry from an oversized or
 * unreadable one.
 */
#include "media/readers/epub_entry_reader.hpp"

#include "core/blob/content_type.hpp"
#include "platform/runtime/work_gate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace folioark::media::readers {

using media::zip::ZipArchive;

namespace {

// Only the last path component is searched for an extension, so the dot in "v1.2/data" is not
// taken for one. An absent or unknown extension leaves the general binary type.
std::string entry_content_type(std::string_view entry_path) {
    const auto slash = entry_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? entry_path : entry_path.substr(slash + 1);
    std::string type = "application/octet-stream";
    if (const auto extension = core::blob::file_extension(name)) {
        if (auto known = core::blob::content_type_for_extension(*extension)) type = std::move(*known);
    }
    return type;
}

}  // namespace

EpubEntryReader::EpubEntryReader(std::unique_ptr<ZipArchive> archive, std::unique_ptr<zip::EntryStream> stream, std::string name,
                                 std::string content_type, std::uint64_t declared)
    : archive_(std::move(archive)), stream_(std::move(stream)), name_(std::move(name)), content_type_(std::move(content_type)),
      declared_(declared) {}

// The stream reads through the archive: it goes first.
EpubEntryReader::~EpubEntryReader() { stream_.reset(); }

EpubEntryReader::EpubEntryReader(EpubEntryReader&&) noexcept = default;

std::string EpubEntryReader::next(std::size_t max) {
    using Kind = EpubEntryError::Kind;
    std::string out(max, '\0');
    std::size_t got = 0;
    {
        // The slot is held for this inner block only: it is given back before the checks and
        // between calls, so a slow consumer of the pieces does not keep others from inflating.
        runtime::WorkGate::Slot slot(runtime::decompression_gate());
        try {
            // A stream may give less than asked, so the loop goes on until the piece is full or
            // the entry ends. A piece shorter than `max` is therefore the last; a `max` of 0 gives
            // an empty piece that looks like the end.
            while (got < max) {
                const std::size_t n = stream_->read({reinterpret_cast<std::uint8_t*>(out.data()) + got, max - got});
                if (n == 0) break;
                got += n;
            }
        } catch (const zip::ZipError& e) {
            throw EpubEntryError(Kind::Unreadable, fmt::format("failed to read '{}': {}", name_, e.what()));
        }
    }
    read_ += got;
    // More than the entry declares is a damaged or hostile archive: stop there rather than
    // inflate whatever follows.
    if (read_ > declared_) {
        throw EpubEntryError(Kind::Unreadable, fmt::format("failed to read '{}': entry is larger than the {} bytes it declares",
                                                           name_, declared_));
    }
    if (read_ > zip::max_entry_bytes) {
        throw EpubEntryError(Kind::Unreadable,
                             fmt::format("failed to read '{}': Entry larger than {} bytes", name_, zip::max_entry_bytes));
    }
    out.resize(got);
    return out;
}

EpubEntryReader open_epub_entry(const std::filesystem::path& path, std::string_view entry_path) {
    using Kind = EpubEntryError::Kind;
    {
        // Gives the system's reason for a file that cannot be opened; the block closes the probe
        // before the archive is opened.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) throw EpubEntryError(Kind::Unreadable, fmt::format("cannot open EPUB: {}", std::strerror(errno)));
    }
    // Held by pointer so that the archive keeps its address when the reader is moved, as the
    // stream reads through it.
    std::unique_ptr<ZipArchive> archive;
    try {
        archive = std::make_unique<ZipArchive>(ZipArchive::open(path));
    } catch (const zip::ZipError& e) {
        throw EpubEntryError(Kind::Unreadable, fmt::format("invalid ZIP: {}", e.what()));
    }
    const auto index = archive->find(entry_path);
    if (!index) throw EpubEntryError(Kind::NotFound, fmt::format("Entry '{}' not found in EPUB", entry_path));
    // An honest size over the cap is refused before anything is inflated.
    const std::uint64_t declared = archive->entry(*index).size;
    if (declared > zip::max_entry_bytes) {
        throw EpubEntryError(Kind::TooLarge,
                             fmt::format("failed to read '{}': Entry larger than {} bytes", entry_path, zip::max_entry_bytes));
    }
    std::unique_ptr<zip::EntryStream> stream;
    try {
        stream = archive->open_entry(*index);
    } catch (const zip::ZipError& e) {
        throw EpubEntryError(Kind::Unreadable, fmt::format("entry '{}': {}", entry_path, e.what()));
    }
    return EpubEntryReader(std::move(archive), std::move(stream), std::string(entry_path), entry_content_type(entry_path),
                           declared);
}

}  // namespace folioark::media::readers
