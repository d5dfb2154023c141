#pragma once
// The pages of a comic archive as the in-browser comic reader sees them: which entries are
// page images, their natural order ("page2" before "page10"), numbered from 1, and the bytes
// of one page exactly as stored (never decoded). The listing is made afresh on every call.
//
// Archive kinds: "cbz" (ZIP), "cb7" (7z), "cbr" (RAR); any other kind text is refused with
// "Unsupported archive type: .{kind}".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::media::readers {

// A listing or page read that failed; what() is the message for the log.
class ComicPageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The archive holds more pages than a listing takes: a refusal of the file itself, the same
// for every read of the same bytes.
class ComicPageListTooLong : public ComicPageError {
public:
    using ComicPageError::ComicPageError;
};

// The page number asked for is past the last page (or 0): the archive itself is fine.
class ComicPageNotFound : public ComicPageError {
public:
    using ComicPageError::ComicPageError;
};

// A listing stops here: every page of a longer list would have to be listed, sorted and
// answered on every request.
inline constexpr std::size_t max_comic_pages = 100'000;
// The largest piece of a streamed ZIP page.
inline constexpr std::size_t page_chunk_bytes = 65'536;

// "cbz", "cb7" or "cbr" from the file's first bytes, else from its extension; failing both,
// the extension itself lower-cased (empty when there is none or it is not UTF-8).
std::string comic_archive_kind(const std::filesystem::path& path);

// The name, lower-cased, ends in .jpg, .jpeg, .png, .gif, .bmp or .webp.
bool is_image_name(std::string_view name);
// Anything under __MACOSX, a .DS_Store, or a last path component starting with ".".
bool is_hidden_entry(std::string_view name);

// One piece of a name's sort key: a run of non-digits (lower-cased) or of ASCII digits.
struct NameChunk {
    std::variant<std::string, std::uint64_t> value;  // Text before Number
    bool operator==(const NameChunk&) const = default;
};
// A digit run too large for 64 bits counts as 0.
std::vector<NameChunk> natural_sort_key(std::string_view name);
bool natural_less(std::string_view a, std::string_view b);

// The page entry names in reading order. Throws ComicPageError.
std::vector<std::string> list_pages(const std::filesystem::path& path, std::string_view kind);

// "image/jpeg", "image/png" ... by the name's extension; "application/octet-stream" otherwise.
std::string page_content_type(std::string_view name);

struct ComicPage {
    std::string bytes;
    std::string content_type;
};

// Page n (from 1) of a 7z or RAR archive, read whole under the archive readers' cap.
// Throws ComicPageError ("Page {} not found (total: {})", "Entry '{}' not found" ...).
ComicPage read_page(const std::filesystem::path& path, std::string_view kind, std::uint64_t page_number);
// The same with the archive's page list already made (list_pages).
ComicPage read_page(const std::filesystem::path& path, std::string_view kind, const std::vector<std::string>& pages,
                    std::uint64_t page_number);

// Page n of a ZIP archive, read piece by piece. Opening checks the number and finds the entry;
// each read gives the next piece of at most page_chunk_bytes, empty at the end.
class ZipPageReader {
public:
    // Throws ComicPageError ("Cannot open CBZ: ...", "Invalid ZIP: ...", "Page {} not found
    // (total: {})", "Entry not found: ...").
    static std::unique_ptr<ZipPageReader> open(const std::filesystem::path& path, std::uint64_t page_number);
    // The same with the archive's page list already made (list_pages).
    static std::unique_ptr<ZipPageReader> open(const std::filesystem::path& path, const std::vector<std::string>& pages,
                                               std::uint64_t page_number);
    virtual ~ZipPageReader() = default;
    virtual const std::string& content_type() const = 0;
    // Throws ComicPageError when the entry's data is damaged.
    virtual std::string read_chunk() = 0;
};

}  // namespace folioark::media::readers
