/*
 * Lists the page images of a comic archive in natural order and gives the bytes of one page by its
 * number. A listing goes through the walker for its archive kind, keep_page filters and caps the
 * names, and list_pages sorts them; a page number is then an index into that sorted list, turned
 * back into an entry name. 7z and RAR pages are read whole by read_page, ZIP pages piece by piece
 * by a ZipPageReader. Errors of the archive layers that are caught here leave as ComicPageError. A
 * caller that passes its own list must have made it from the same archive, since entries are
 * looked up again by name.
 */
#include "media/readers/comic_pages.hpp"

#include "media/cbx/cbx_archive.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace folioark::media::readers {
namespace {

namespace archive = media::cbx_archive;
using media::zip::ZipArchive;

bool is_page(std::string_view name) { return is_image_name(name) && !is_hidden_entry(name); }

// The cap counts pages, not entries: folders, text files and hidden entries are dropped before the
// test. The 100,000th page is kept and the next one throws, so a list is refused whole and never
// cut short.
void keep_page(std::vector<std::string>& pages, std::string name) {
    if (!is_page(name)) return;
    if (pages.size() >= max_comic_pages) {
        throw ComicPageListTooLong(fmt::format("Too many pages (more than {})", max_comic_pages));
    }
    pages.push_back(std::move(name));
}

// Opens the file only to learn whether the system allows it, so a missing or forbidden file is
// reported with the system's reason and not as a damaged archive. The probe closes on return,
// before the archive code opens the file itself.
void check_readable(const std::filesystem::path& path, std::string_view what) {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw ComicPageError(fmt::format("Cannot open {}: {}", what, std::strerror(errno)));
}

ZipArchive open_zip(const std::filesystem::path& path) {
    check_readable(path, "CBZ");
    try {
        return ZipArchive::open(path);
    } catch (const zip::ZipError& e) {
        throw ComicPageError(fmt::format("Invalid ZIP: {}", e.what()));
    }
}

std::vector<std::string> list_zip_pages(const ZipArchive& zip) {
    std::vector<std::string> pages;
    // Names are taken in the archive's own entry order, and a name held twice is listed twice.
    for (std::size_t i = 0; i < zip.entry_count(); ++i) keep_page(pages, zip.entry(i).name);
    return pages;
}

std::vector<std::string> list_7z_pages(const std::filesystem::path& path) {
    check_readable(path, "CB7");
    std::vector<std::string> pages;
    try {
        // The content argument is left unused because names are enough here. Every step answers
        // Continue, since a page may be the last entry.
        archive::walk_7z(path, [&](const archive::SevenZipEntry& entry, archive::EntryContent&) {
            if (!entry.is_directory) keep_page(pages, entry.name);
            return archive::WalkStep::Continue;
        });
    } catch (const archive::ArchiveError& e) {
        throw ComicPageError(fmt::format("Failed to read CB7: {}", e.what()));
    }
    return pages;
}

std::vector<std::string> list_rar_pages(const std::filesystem::path& path) {
    std::vector<std::string> pages;
    try {
        for (auto& name : archive::list_rar_entries(path)) keep_page(pages, std::move(name));
    } catch (const archive::ArchiveError& e) {
        throw ComicPageError(e.what());
    }
    return pages;
}

// Page n is at index n - 1: with 3 pages, page 3 gives index 2 and page 4 throws. The result
// refers into `pages`, so the list must outlive it.
const std::string& page_name(const std::vector<std::string>& pages, std::uint64_t page_number) {
    // Page 0 wraps around to the largest index and fails the same test.
    if (page_number - 1 >= pages.size()) {
        throw ComicPageNotFound(fmt::format("Page {} not found (total: {})", page_number, pages.size()));
    }
    return pages[page_number - 1];
}

// The last entry named `wanted`, as an extraction would leave it: the walk stops there, the
// listing having told how many entries share the name, and everything it inflated on the way
// (the entries passed included) counts against the archive's budget.
std::string read_7z_entry(const std::filesystem::path& path, const std::string& wanted, std::size_t occurrences) {
    check_readable(path, "CB7");
    std::optional<std::string> found;
    std::size_t met = 0;
    auto budget = archive::archive_budget(path);
    try {
        archive::walk_7z(
            path,
            [&](const archive::SevenZipEntry& entry, archive::EntryContent& content) {
                if (entry.is_directory || entry.name != wanted) return archive::WalkStep::Continue;
                // With the name listed three times, the first two matches raise `met` to 1 and 2
                // and are passed over; the third is read and ends the walk.
                if (++met < occurrences) return archive::WalkStep::Continue;
                std::optional<std::string> bytes;
                try {
                    bytes = content.read_all();
                } catch (const archive::ArchiveError& e) {
                    // Rethrown as an ArchiveError so that the outer handler adds its prefix too:
                    // the message becomes "Failed to read CB7: Read failed: ...".
                    throw archive::ArchiveError(fmt::format("Read failed: {}", e.what()));
                }
                if (!bytes) {
                    throw archive::ArchiveError(
                        fmt::format("Read failed: entry is larger than {} bytes", archive::max_entry_size));
                }
                found = std::move(*bytes);
                return archive::WalkStep::Stop;
            },
            &budget);
    } catch (const archive::ArchiveError& e) {
        throw ComicPageError(fmt::format("Failed to read CB7: {}", e.what()));
    }
    // Reached when the walk meets the name fewer times than `occurrences`, as when the file was
    // replaced after it was listed.
    if (!found) throw ComicPageError(fmt::format("Entry '{}' not found", wanted));
    return std::move(*found);
}

// Streams one ZIP entry and keeps a running total over the calls, so the size limit holds for the
// page as a whole and not for each piece.
class ZipPageReaderImpl : public ZipPageReader {
public:
    ZipPageReaderImpl(ZipArchive zip, std::unique_ptr<zip::EntryStream> stream, std::string content_type)
        : zip_(std::move(zip)), stream_(std::move(stream)), content_type_(std::move(content_type)) {}

    const std::string& content_type() const override { return content_type_; }

    std::string read_chunk() override {
        std::string piece(page_chunk_bytes, '\0');
        std::size_t got = 0;
        try {
            // One read for each call: a piece may be shorter than page_chunk_bytes before the end,
            // and only an empty piece means the page is finished.
            got = stream_->read({reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()});
        } catch (const zip::ZipError& e) {
            throw ComicPageError(fmt::format("Read failed: {}", e.what()));
        }
        total_ += got;
        // A page that inflates without end would keep a blocking thread busy for as long as
        // the client reads; pages are images, far below the readers' cap.
        if (total_ > zip::max_entry_bytes) {
            throw ComicPageError(fmt::format("Read failed: entry is larger than {} bytes", zip::max_entry_bytes));
        }
        // Cuts the zero filling after the bytes read; a read of 0 leaves the empty string that
        // marks the end.
        piece.resize(got);
        return piece;
    }

private:
    // Members are destroyed in reverse order, so the archive must stay declared before the stream
    // to outlive it.
    ZipArchive zip_;  // the stream reads through it
    std::unique_ptr<zip::EntryStream> stream_;
    std::string content_type_;
    std::uint64_t total_ = 0;
};

}  // namespace

std::string comic_archive_kind(const std::filesystem::path& path) {
    // A detected kind wins over the file's name: a RAR archive named "a.cbz" is "cbr". The
    // extension counts only when the detector answers Unknown.
    switch (archive::detect_archive_type(path)) {
        case archive::ArchiveKind::Zip: return "cbz";
        case archive::ArchiveKind::SevenZip: return "cb7";
        case archive::ArchiveKind::Rar: return "cbr";
        case archive::ArchiveKind::Unknown: break;
    }
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden file's name, not an extension, so ".cbz" gives the empty kind,
    // which list_pages refuses.
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot + 1);
    if (!text::is_valid_utf8(extension)) return {};
    return text::to_lower(extension);
}

// A bare ".jpg" passes here; it is is_hidden_entry that keeps it out of the pages.
bool is_image_name(std::string_view name) {
    const std::string lower = text::to_lower(name);
    for (const std::string_view suffix : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"}) {
        if (lower.ends_with(suffix)) return true;
    }
    return false;
}

bool is_hidden_entry(std::string_view name) {
    const std::string lower = text::to_lower(name);
    // These two are searched for anywhere in the name, in any case, so "x/__MACOSX/1.jpg" is
    // hidden.
    if (lower.find("__macosx") != std::string::npos || lower.find(".ds_store") != std::string::npos) return true;
    std::string_view last = name;
    // A folder entry ends in "/", which would leave an empty last component; without it "a/.b/" is
    // judged by ".b". Only the last component counts, so ".b/1.jpg" is not hidden by its folder.
    if (last.ends_with('/')) last.remove_suffix(1);
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    return last.starts_with('.');
}

// Splits the name into alternating text and number chunks: "Page10.jpg" becomes "page", 10,
// ".jpg". Leading zeros vanish, so "page007" and "page7" have equal keys, and an empty name has an
// empty key.
std::vector<NameChunk> natural_sort_key(std::string_view name) {
    std::vector<NameChunk> key;
    std::size_t i = 0;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < name.size()) {
        const std::size_t begin = i;
        if (is_digit(name[i])) {
            std::uint64_t value = 0;
            bool overflow = false;
            for (; i < name.size() && is_digit(name[i]); ++i) {
                const std::uint64_t digit = static_cast<std::uint64_t>(name[i] - '0');
                // Tests before multiplying, as unsigned arithmetic would wrap silently:
                // 18446744073709551615 still fits, one more does not. The flag stays set and the
                // loop runs on, so the whole run is consumed as one chunk.
                if (value > (UINT64_MAX - digit) / 10) overflow = true;
                else value = value * 10 + digit;
            }
            // Each chunk is made in its place: a temporary variant moved in would copy a text
            // that a number chunk never had.
            key.emplace_back().value.emplace<std::uint64_t>(overflow ? std::uint64_t{0} : value);
        } else {
            while (i < name.size() && !is_digit(name[i])) ++i;
            key.emplace_back().value.emplace<std::string>(text::to_lower(name.substr(begin, i - begin)));
        }
    }
    return key;
}

// Text before number puts "cover.jpg" ahead of "1.jpg", and a key that is the start of another
// comes first. Both keys are built anew for each comparison.
bool natural_less(std::string_view a, std::string_view b) {
    // variant ordering: the Text alternative (index 0) before Number (index 1), then by value;
    // std::string compares its bytes as unsigned chars through char_traits<char>::compare.
    return std::ranges::lexicographical_compare(natural_sort_key(a), natural_sort_key(b),
                                                [](const NameChunk& x, const NameChunk& y) { return x.value < y.value; });
}

std::vector<std::string> list_pages(const std::filesystem::path& path, std::string_view kind) {
    std::vector<std::string> pages;
    if (kind == "cbz") pages = list_zip_pages(open_zip(path));
    else if (kind == "cb7") pages = list_7z_pages(path);
    else if (kind == "cbr") pages = list_rar_pages(path);
    else throw ComicPageError(fmt::format("Unsupported archive type: .{}", kind));
    // Names with equal keys, such as "Page7.jpg" and "page007.jpg", keep their archive order. Page
    // numbers are positions in this list, so ties must fall the same way in each listing.
    std::ranges::stable_sort(pages, [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    return pages;
}

std::string page_content_type(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string_view::npos ? std::string() : text::to_lower(name.substr(dot + 1));
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    // For these four the extension is also the image subtype; "jpg" is not, hence its own case
    // above.
    if (extension == "png" || extension == "gif" || extension == "bmp" || extension == "webp") return "image/" + extension;
    return "application/octet-stream";
}

ComicPage read_page(const std::filesystem::path& path, std::string_view kind, std::uint64_t page_number) {
    // The temporary list lives until the whole expression ends, so names taken from it inside the
    // call stay valid.
    return read_page(path, kind, list_pages(path, kind), page_number);
}

ComicPage read_page(const std::filesystem::path& path, std::string_view kind, const std::vector<std::string>& pages,
                    std::uint64_t page_number) {
    // The number is checked before any entry is read, so a wrong page costs no extraction.
    const std::string& name = page_name(pages, page_number);
    ComicPage out;
    out.content_type = page_content_type(name);
    if (kind == "cb7") {
        // The count tells read_7z_entry which of several entries with this exact name is the last
        // one.
        out.bytes = read_7z_entry(path, name, static_cast<std::size_t>(std::ranges::count(pages, name)));
    } else if (kind == "cbr") {
        std::optional<std::string> bytes;
        try {
            bytes = archive::read_rar_entry(path, name);
        } catch (const archive::ArchiveError& e) {
            throw ComicPageError(e.what());
        }
        if (!bytes) throw ComicPageError(fmt::format("Entry '{}' not found", name));
        out.bytes = std::move(*bytes);
    } else {
        // ZIP pages are streamed by ZipPageReader; nothing else reaches here past the listing.
        throw ComicPageError(fmt::format("Unsupported archive type: .{}", kind));
    }
    return out;
}

std::unique_ptr<ZipPageReader> ZipPageReader::open(const std::filesystem::path& path, std::uint64_t page_number) {
    // Opens the archive twice, once to list and once to read; a caller that holds the list already
    // saves the first.
    return open(path, list_pages(path, "cbz"), page_number);
}

std::unique_ptr<ZipPageReader> ZipPageReader::open(const std::filesystem::path& path, const std::vector<std::string>& pages,
                                                   std::uint64_t page_number) {
    // Opened before the number is checked, so an unreadable archive is reported as such even when
    // the page number is wrong too.
    ZipArchive zip = open_zip(path);
    const std::string& name = page_name(pages, page_number);
    const auto index = zip.find(name);
    if (!index) throw ComicPageError(fmt::format("Entry not found: {}", name));
    std::unique_ptr<zip::EntryStream> stream;
    try {
        stream = zip.open_entry(*index);
    } catch (const zip::ZipError& e) {
        throw ComicPageError(fmt::format("Entry not found: {}", e.what()));
    }
    return std::make_unique<ZipPageReaderImpl>(std::move(zip), std::move(stream), page_content_type(name));
}

}  // namespace folioark::media::readers
