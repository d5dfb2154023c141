/*
 * Rebuilds comic archives as EPUB files and runs the external kepubify program on books. For a
 * comic, the archive kind picks a collector, which feeds entries to a spill that re-encodes pages
 * into JPEG files in the work directory; the pages are then sorted by name, numbered and zipped
 * with generated package documents. Extraction and decoding draw on one shared work budget. For
 * the converter, a path is looked up, a child process runs under a time limit with its output
 * captured, and the version found is cached for the life of the process.
 */
#include "service/kobo/conversion.hpp"

#include "core/repository/app_settings.hpp"
#include "media/cbx/cbx_archive.hpp"
#include "media/cbx/comic_book.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "media/image/image_decoder.hpp"
#include "media/processor/media_error.hpp"
#include "media/writer/zip_rewrite.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/turn.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/xml_text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace folioark::service::kobo::conversion {

namespace fs = std::filesystem;
namespace cbx = media::cbx_archive;

namespace {

// Changes ASCII letters alone and ignores the locale. The bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass through, so a name stays valid UTF-8.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Newlines go between the lines, none after the last. A line may itself be a block: the builders
// below pass text that already ends in a newline with its closing tag appended. The views may
// point at temporaries, which live until the call has returned.
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    bool first = true;
    for (auto line : lines) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

}  // namespace

// Every page is charged to the one budget of the comic: the steps its decode takes, and its
// re-encode (a pass over the picture's blocks), come out of what the file may cost, so a file of
// many costly pages stops where one of its size would. The surface a page inflates is its own
// (the page is freed before the next is decoded), bounded as any single picture is.
std::string reencode_page(std::string_view data, std::uint32_t quality, core::budget::WorkBudget& file_budget) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    media::image::DecodedImage decoded;
    const auto& spent = file_budget.spent();
    const auto& limits = file_budget.limits();
    // The byte bound comes from the page's own size, while items and steps are what the comic has
    // left: with 1000 steps allowed and 400 spent, this page may take 600.
    core::budget::WorkBudget page_budget(
        core::budget::WorkLimits{core::budget::limits_for_size(bytes.size()).bytes, limits.items - spent.items,
                                 limits.steps - spent.steps},
        file_budget.subject());
    // The inner try turns a too large surface into a DecodeError, so the outer one handles it as a
    // bad picture. Any other BudgetExceeded must get past the general handler untouched: as a
    // ConversionError it would count as one bad page and the comic would go on.
    try {
        try {
            decoded = media::image::decode(bytes, page_budget);
        } catch (const core::budget::BudgetExceeded& e) {
            // Past the page's own surface bound the page is refused as any picture would be;
            // past the steps left, it is the comic that costs too much (the caller ends it).
            if (std::string_view(e.what()).find(" inflates past ") == std::string_view::npos) throw;
            // The two kinds of excess are told apart by the message text alone, so rewording "
            // inflates past " where it is raised would make one oversized page end the whole
            // comic.
            throw media::image::DecodeError(e.what());
        }
        file_budget.work(page_budget.spent().steps);
    } catch (const core::budget::BudgetExceeded&) {
        throw;
    } catch (const std::exception& e) {
        // A failed decode is charged too, otherwise an archive of broken pictures would cost
        // nothing. The charge can itself run past the budget; that exception then leaves instead
        // of the ConversionError and ends the comic.
        file_budget.work(page_budget.spent().steps);
        log::warn(kTarget, fmt::format("Failed to decode image (HEIC/HEIF may require native support): {}", e.what()));
        throw ConversionError(fmt::format("Failed to decode image: {}", e.what()));
    }
    // Past the steps left, it is the comic that costs too much (the caller ends it).
    file_budget.work(media::image::pass_blocks(decoded.width, decoded.height));
    try {
        // A quality above 100 is cut to 100, so 250 encodes as 100; lower values are passed on
        // unchanged.
        return media::cover::encode_jpeg_at(media::cover::view_of(decoded), static_cast<int>(std::min<std::uint32_t>(quality, 100)));
    } catch (const std::exception& e) {
        std::string_view text = e.what();
        // The encoder's message may already carry this prefix; it is taken off so that the text
        // does not show it twice.
        constexpr std::string_view prefix = "Failed to encode JPEG: ";
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
        throw ConversionError(fmt::format("Failed to encode JPEG: {}", text));
    }
}

namespace {

// The pages of a comic as they come out of its archive, one at a time: each is re-encoded at
// once and its JPEG written to the work directory, so that only the page at hand is ever held
// in memory. The entries read count against the archive's inflate budget, and the pages
// against kMaxPages.
class PageSpill {
public:
    // A page is recorded even when its picture failed, so the pages after it keep their numbers.
    // The name serves for sorting and for the text shown in place of a missing picture.
    struct Page {
        std::string name;                  // the entry name as stored
        std::optional<fs::path> jpeg;      // nothing when its picture could not be converted
    };

    // At most `spill_limit` bytes of JPEGs are written.
    PageSpill(fs::path dir, std::uint32_t quality, std::uint64_t spill_limit, core::budget::WorkBudget& budget)
        : dir_(std::move(dir)), quality_(quality), spill_limit_(spill_limit), budget_(budget) {
        // Missing parents are created as well, so the work directory itself exists from here on,
        // which the EPUB written beside the pages relies on.
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) throw ConversionError(fmt::format("Failed to create EPUB file: {}", ec.message()));
    }

    // Sorts one entry into three outcomes: not a page, which is ignored and not counted; a page,
    // with or without its JPEG; or an exception that ends the comic, for too many pages, a spent
    // budget, a full spill or a failed write.
    void take(std::string name, std::string_view data) {
        // A page is told by its bytes, as the cover pick tells it, whatever it is named.
        if (!media::cbx::is_page(name, data)) return;
        if (pages_.size() >= kMaxPages) throw ConversionError(fmt::format("More than {} pages", kMaxPages));
        // The name is moved into the page here, so later steps must read page.name and not the
        // parameter.
        Page page{std::move(name), std::nullopt};
        std::string jpeg;
        try {
            jpeg = reencode_page(data, quality_, budget_);
        } catch (const core::budget::BudgetExceeded& e) {
            // The comic as a whole costs more than a file of its size may: no page after this
            // one could be decoded either.
            throw ConversionError(fmt::format("Failed to decode image: {}", e.what()));
        } catch (const ConversionError& e) {
            log::warn(kTarget, "Comic page left without its picture", {{"page", page.name}, {"error", e.what()}});
        }
        if (!jpeg.empty()) {
            // Written as a subtraction so that no sum can overflow. With a limit of 100 bytes and
            // 70 spilled, a JPEG of 30 still fits and one of 31 is refused before anything is
            // written.
            if (jpeg.size() > spill_limit_ - spilled_) {
                throw ConversionError(fmt::format("EPUB write error: the pages take more than {} bytes", spill_limit_));
            }
            spilled_ += jpeg.size();
            // The number is the page's place in archive order, starting at 0, and has nothing to
            // do with its final page number: sorting moves the path along with its page.
            const fs::path path = dir_ / fmt::format("{}.jpg", pages_.size());
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
            // Closed before the check, because buffered bytes may reach the disk only now and a
            // full disk would otherwise go unnoticed.
            out.close();
            if (!out) throw ConversionError(fmt::format("EPUB write error: cannot write {}", path.string()));
            page.jpeg = path;
        }
        pages_.push_back(std::move(page));
    }

    // Handed out for changing, as the caller sorts the pages in place. The reference holds as long
    // as the spill does.
    std::vector<Page>& pages() { return pages_; }
    std::uint64_t spilled() const { return spilled_; }

private:
    fs::path dir_;
    std::uint32_t quality_;
    std::uint64_t spill_limit_;
    // Stays at or below spill_limit_, which is what keeps the subtraction in take() from wrapping
    // around.
    std::uint64_t spilled_ = 0;
    // Not owned, and must outlive the spill. It is the same budget the collectors charge for
    // inflated bytes, so reading and decoding compete for one allowance.
    core::budget::WorkBudget& budget_;
    std::vector<Page> pages_;
};

// Walks the entries by index and hands each candidate to the spill before the next is opened.
// Errors of the archive library are reworded as ConversionError; one unreadable entry ends the
// comic, unlike a picture that merely fails to decode.
void collect_cbz(const fs::path& source, cbx::InflateBudget& budget, PageSpill& spill) {
    {
        // Opened once just for the system's reason in errno, such as a missing file or a denied
        // access. The scope closes it before the archive is opened.
        std::ifstream probe(source, std::ios::binary);
        if (!probe) throw ConversionError(fmt::format("Failed to open CBZ: {}", std::strerror(errno)));
    }
    std::optional<media::zip::ZipArchive> archive;
    try {
        archive.emplace(media::zip::ZipArchive::open(source));
    } catch (const std::exception& e) {
        throw ConversionError(fmt::format("Failed to read CBZ archive: {}", e.what()));
    }
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        const auto info = archive->entry(i);
        // A trailing slash or backslash marks a directory. The empty check must come first, as
        // back() on an empty name is undefined.
        if (!info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\')) continue;
        // Name and declared size are looked at before the entry is opened, so skipped entries cost
        // no inflating. An entry declared too large is left out and does not fail the comic.
        if (!media::cbx::may_be_page(info.name, false) || info.size > kMaxImageEntryBytes) continue;
        std::unique_ptr<media::zip::EntryStream> stream;
        try {
            stream = archive->open_entry(i);
        } catch (const std::exception& e) {
            throw ConversionError(fmt::format("Failed to read CBZ entry: {}", e.what()));
        }
        std::vector<std::uint8_t> bytes;
        try {
            // The buffer grows as data arrives, never past the cap, whatever the entry declares.
            bytes = media::zip::ZipArchive::read_all(*stream, kMaxImageEntryBytes);
            // Charged with the bytes really read, not the declared size. Running past the budget
            // here is caught below and ends the comic as an extraction error.
            budget.inflate(bytes.size());
        } catch (const std::exception& e) {
            throw ConversionError(fmt::format("Failed to extract CBZ image: {}", e.what()));
        }
        // Kept outside the try blocks, so that the spill's own errors reach the caller without the
        // extraction prefix.
        spill.take(info.name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

// The reader calls back for each entry: the first callback filters by name, the second gives the
// content to the spill. The size cap and the budget are passed along for the reader to apply.
void collect_cbr(const fs::path& source, cbx::InflateBudget& budget, PageSpill& spill) {
    try {
        cbx::read_rar_entries(
            source, kMaxImageEntryBytes, [](std::string_view n) { return media::cbx::may_be_page(n, false); },
            [&spill](cbx::ExtractedEntry e) { spill.take(std::move(e.name), e.content); }, &budget);
    } catch (const ConversionError&) {
        // Comes from the spill inside the callback and already says what went wrong; the handler
        // below would put a misleading archive prefix before it.
        throw;
    } catch (const std::exception& e) {
        throw ConversionError(fmt::format("Failed to extract CBR archive: {}", e.what()));
    }
}

// Filters inside the walk, since the callback sees the entry's name, kind and declared size before
// it asks for the content.
void collect_cb7(const fs::path& source, cbx::InflateBudget& budget, PageSpill& spill) {
    try {
        cbx::walk_7z(
            source,
            [&](const cbx::SevenZipEntry& entry, cbx::EntryContent& content) {
                if (entry.is_directory || !media::cbx::may_be_page(entry.name, false) || entry.size > kMaxImageEntryBytes) {
                    // Continue is returned for skipped entries as well, so one that is unsuitable
                    // does not stop the walk.
                    return cbx::WalkStep::Continue;
                }
                // An entry that yields no data is passed over silently: it does not become a page,
                // not even one without a picture.
                if (auto data = content.read_all()) spill.take(entry.name, *data);
                return cbx::WalkStep::Continue;
            },
            &budget);
    } catch (const ConversionError&) {
        throw;
    } catch (const std::exception& e) {
        throw ConversionError(fmt::format("Failed to extract CB7 archive: {}", e.what()));
    }
}

// The minimal environment of the converter: nothing of the server's own.
char* const* converter_environment() {
    // Static, because the returned pointers must stay valid after the function ends, and not
    // const, because the spawn call takes pointers to plain char.
    static char path[] = "PATH=/usr/bin:/bin";
    static char lang[] = "LANG=C.UTF-8";
    static char* const env[] = {path, lang, nullptr};
    return env;
}

}  // namespace

// Reads the kobo_conversion category inside one database read. A failure goes to the caller;
// load_settings_or_defaults is the variant that hides it.
runtime::Task<models::KoboSettings> load_settings(const db::Database& db) {
    co_return co_await db.read([](db::Connection& c) {
        return models::KoboSettings::from_settings_map(repository::app_settings::get_category(c, "kobo_conversion"));
    });
}

// A failed read gives default settings instead of an error, so the caller cannot tell the two
// apart. Use load_settings where the difference matters.
runtime::Task<models::KoboSettings> load_settings_or_defaults(const db::Database& db) {
    try {
        co_return co_await load_settings(db);
    } catch (const std::exception&) {
        co_return models::KoboSettings{};
    }
}

// Decides by name alone, without the content: "ch1/Page.JPG" gives the extension "jpg" and is
// accepted, "ch1/notes.txt" is not.
bool is_image_entry(std::string_view name) {
    // macOS puts its metadata copies in this folder, with the extensions of the real files, so
    // they would otherwise pass as images. The "._" test below catches such copies elsewhere.
    if (name.find("__MACOSX") != std::string_view::npos) return false;
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (base.starts_with("._") || base == ".DS_Store") return false;
    const std::string lower = ascii_lower(name);
    const std::size_t dot = lower.rfind('.');
    // Without a dot the whole lowered name is compared, so an entry called just "png" counts as an
    // image while "pages/png" does not.
    const std::string_view ext = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    static constexpr std::string_view kinds[] = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "avif", "heic", "heif"};
    return std::find(std::begin(kinds), std::end(kinds), ext) != std::end(kinds);
}

// Pages count from 1 and are padded to four digits: 7 gives page_0007.jpg. A longer number is not
// cut, 12345 gives page_12345.jpg, so names stay distinct.
std::string page_image_name(std::size_t page) { return fmt::format("page_{:04}.jpg", page); }

// `image_names` has one slot for each page in reading order; an empty slot means a page without a
// picture. Two slots, "page_0001.jpg" and an empty one, give two page items and two spine entries
// but one image item. Title and author are escaped here, so callers pass them raw.
std::string build_opf(std::string_view title, const std::optional<std::string>& author,
                      const std::vector<std::string>& image_names, std::string_view uid) {
    // Brings its own newline, so that without an author the line vanishes instead of leaving a
    // blank one.
    const std::string creator = author ? fmt::format("    <dc:creator>{}</dc:creator>\n", text::xml_escaped(*author)) : "";
    // Cut to whole seconds, because the formatter would otherwise print fractions, and EPUB 3
    // wants the modified time as whole seconds in UTC.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string manifest =
        "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
        "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
    std::string spine;
    for (std::size_t i = 1; i <= image_names.size(); ++i) {
        const std::string page_id = fmt::format("page_{:04}", i);
        manifest += fmt::format("    <item id=\"{0}\" href=\"{0}.xhtml\" media-type=\"application/xhtml+xml\"/>\n", page_id);
        // An item for a picture that was not stored would point at a file absent from the package,
        // which makes the EPUB invalid.
        if (!image_names[i - 1].empty()) {
            manifest += fmt::format("    <item id=\"img_{:04}\" href=\"images/{}\" media-type=\"image/jpeg\"/>\n", i,
                                    image_names[i - 1]);
        }
        spine += fmt::format("    <itemref idref=\"{}\"/>\n", page_id);
    }
    return join_lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="BookId">)",
        R"(  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)",
        fmt::format("    <dc:title>{}</dc:title>", text::xml_escaped(title)),
        fmt::format("{}    <dc:language>en</dc:language>", creator),
        fmt::format("    <dc:identifier id=\"BookId\">urn:uuid:{}</dc:identifier>", uid),
        fmt::format("    <meta property=\"dcterms:modified\">{:%Y-%m-%dT%H:%M:%SZ}</meta>", now),
        "  </metadata>",
        "  <manifest>",
        manifest + "  </manifest>",
        R"(  <spine toc="ncx">)",
        spine + "  </spine>",
        "</package>",
    });
}

// The NCX names the package by the same identifier as the OPF: readers match the two.
std::string build_ncx(std::string_view title, std::size_t pages, std::string_view uid) {
    // The file name uses the padded number and the label the plain one: page 7 is shown as "Page
    // 7" and links to page_0007.xhtml. The links must match the entry names chosen in
    // convert_cbx_to_epub.
    std::string points;
    for (std::size_t i = 1; i <= pages; ++i) {
        points += fmt::format(
            "    <navPoint id=\"navpoint-{0}\" playOrder=\"{0}\">\n"
            "      <navLabel><text>Page {0}</text></navLabel>\n"
            "      <content src=\"page_{0:04}.xhtml\"/>\n"
            "    </navPoint>\n",
            i);
    }
    return join_lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">)",
        "  <head>",
        fmt::format("    <meta name=\"dtb:uid\" content=\"urn:uuid:{}\"/>", uid),
        R"(    <meta name="dtb:depth" content="1"/>)",
        R"(    <meta name="dtb:totalPageCount" content="0"/>)",
        R"(    <meta name="dtb:maxPageNumber" content="0"/>)",
        "  </head>",
        fmt::format("  <docTitle><text>{}</text></docTitle>", text::xml_escaped(title)),
        "  <navMap>",
        points + "  </navMap>",
        "</ncx>",
    });
}

// The EPUB 3 table of contents, as the NCX is the one for older readers. Both list the same pages
// in the same order, including those without a picture.
std::string build_nav(std::size_t pages) {
    std::string items;
    for (std::size_t i = 1; i <= pages; ++i) {
        items += fmt::format("        <li><a href=\"page_{0:04}.xhtml\">Page {0}</a></li>\n", i);
    }
    return join_lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        "<!DOCTYPE html>",
        R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">)",
        "<head><title>Table of Contents</title></head>",
        "<body>",
        R"(  <nav epub:type="toc" id="toc">)",
        "    <h1>Table of Contents</h1>",
        "    <ol>",
        items + "    </ol>",
        "  </nav>",
        "</body>",
        "</html>",
    });
}

// The image name goes into the attribute without escaping, so it must be a generated one from
// page_image_name, not an entry name out of the archive.
std::string build_page(std::size_t page, std::string_view image_name) {
    return join_lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        "<!DOCTYPE html>",
        R"(<html xmlns="http://www.w3.org/1999/xhtml">)",
        "<head>",
        // An empty title is invalid XHTML: a checking reader refuses the page.
        fmt::format("  <title>Page {}</title>", page),
        R"(  <style type="text/css">)",
        "    body { margin: 0; padding: 0; }",
        "    img { max-width: 100%; max-height: 100%; display: block; margin: auto; }",
        "  </style>",
        "</head>",
        "<body>",
        fmt::format("  <div><img src=\"images/{}\" alt=\"\"/></div>", image_name),
        "</body>",
        "</html>",
    });
}

// The entry name comes from the archive and may hold any bytes. It is first made valid UTF-8 and
// then escaped, since either a broken sequence or a bare "<" would make the page unreadable as
// XML.
std::string build_unconverted_page(std::size_t page, std::string_view entry_name) {
    return join_lines({
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        "<!DOCTYPE html>",
        R"(<html xmlns="http://www.w3.org/1999/xhtml">)",
        "<head>",
        fmt::format("  <title>Page {}</title>", page),
        "</head>",
        "<body>",
        fmt::format("  <p>Page {} ({}) of this comic could not be converted for this device.</p>", page,
                    text::xml_escaped(text::utf8_lossy(entry_name))),
        "</body>",
        "</html>",
    });
}

// The content decides the archive kind, so a RAR file declared as CBZ is read as CBR. Returns a
// path inside `work_dir`, where the page JPEGs also remain; the caller has to take the result
// before it clears that directory.
fs::path convert_cbx_to_epub(const fs::path& source, const fs::path& work_dir, std::string_view declared_kind,
                             std::string_view title, const std::optional<std::string>& author, std::uint32_t quality) {
    std::string kind;
    switch (cbx::detect_archive_type(source)) {
        case cbx::ArchiveKind::Zip: kind = "CBZ"; break;
        case cbx::ArchiveKind::SevenZip: kind = "CB7"; break;
        case cbx::ArchiveKind::Rar: kind = "CBR"; break;
        case cbx::ArchiveKind::Unknown:
            // The declared kind counts only when the content is not recognised, and must then be
            // one of these three in capitals.
            if (declared_kind != "CBZ" && declared_kind != "CBR" && declared_kind != "CB7") {
                throw ConversionError(fmt::format("Unsupported CBX type: {}", declared_kind));
            }
            kind = declared_kind;
    }
    // Pages are taken in archive order (one pass, whatever the kind) and numbered once all are in.
    auto budget = cbx::archive_budget(source);
    // The spill may write as many bytes of JPEGs as the archive's budget allows to inflate, and
    // charges its decoding to that same budget.
    PageSpill spill(work_dir / "pages", quality, budget.limits().bytes, budget);
    if (kind == "CBZ") collect_cbz(source, budget, spill);
    else if (kind == "CBR") collect_cbr(source, budget, spill);
    else collect_cb7(source, budget, spill);
    auto& pages = spill.pages();
    // Compares the stored names byte by byte, path included: "p02" comes before "p10", and
    // capitals before small letters. Being stable, it keeps archive order among equal names.
    std::stable_sort(pages.begin(), pages.end(), [](const PageSpill::Page& a, const PageSpill::Page& b) {
        return std::string_view(a.name) < std::string_view(b.name);
    });
    if (pages.empty()) throw ConversionError("No images found in CBX archive");

    // A page that cannot be decoded becomes a page saying so: the device was told it gets an
    // EPUB, and one bad scan must not turn the whole comic into an archive it cannot open
    // under that name.
    std::vector<std::string> names;
    // Numbers follow the position, failed pages included: if the second of three pages failed, the
    // names are page_0001.jpg, an empty one and page_0003.jpg.
    for (std::size_t i = 0; i < pages.size(); ++i) names.push_back(pages[i].jpeg ? page_image_name(i + 1) : std::string());

    const fs::path target = work_dir / "converted.epub";
    // Made once and given to both documents, so that their identifiers agree. Each conversion gets
    // a new one, even of the same comic.
    const std::string uid = crypto::uuid_v4();
    const std::string opf = build_opf(title, author, names, uid);
    const std::string ncx = build_ncx(title, pages.size(), uid);
    const std::string nav = build_nav(pages.size());
    std::optional<media::writer::ZipRewriter> zip;
    try {
        // The size passed is the JPEGs, the three documents and 4096 bytes for each page plus
        // eight more: 20 pages add 28 times 4096, or 114688 bytes.
        zip.emplace(target.string(), spill.spilled() + opf.size() + ncx.size() + nav.size() + 4096 * (pages.size() + 8));
    } catch (const std::exception& e) {
        throw ConversionError(fmt::format("Failed to create EPUB file: {}", e.what()));
    }
    using media::writer::EntryCompression;
    const auto add = [&](const std::string& name, std::string content, EntryCompression method) {
        try {
            zip->add_bytes(name, std::move(content), method);
        } catch (const std::exception& e) {
            throw ConversionError(fmt::format("EPUB zip error: {}", e.what()));
        }
    };
    zip->set_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    // The EPUB container format wants this entry first and uncompressed, so that the file type can
    // be recognised at a fixed place. Nothing may be added before it.
    add("mimetype", "application/epub+zip", EntryCompression::Stored);
    add("META-INF/container.xml",
        join_lines({
            R"(<?xml version="1.0" encoding="UTF-8"?>)",
            R"(<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)",
            "  <rootfiles>",
            R"(    <rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)",
            "  </rootfiles>",
            "</container>",
        }),
        EntryCompression::Deflated);
    add("OEBPS/content.opf", opf, EntryCompression::Deflated);
    add("OEBPS/toc.ncx", ncx, EntryCompression::Deflated);
    add("OEBPS/nav.xhtml", nav, EntryCompression::Deflated);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string page = fmt::format("OEBPS/page_{:04}.xhtml", i + 1);
        if (!pages[i].jpeg) {
            // The page keeps its number and its links from the contents; it just shows text and
            // brings no image entry.
            add(page, build_unconverted_page(i + 1, pages[i].name), EntryCompression::Deflated);
            continue;
        }
        try {
            // JPEG data is already compressed, so deflating it again would cost time and save next
            // to nothing.
            zip->add_file("OEBPS/images/" + names[i], *pages[i].jpeg, EntryCompression::Stored);
        } catch (const std::exception& e) {
            throw ConversionError(fmt::format("EPUB zip error: {}", e.what()));
        }
        add(page, build_page(i + 1, names[i]), EntryCompression::Deflated);
    }
    try {
        // Has to run before the path is returned: a zip without its closing directory cannot be
        // opened.
        zip->finish();
    } catch (const std::exception& e) {
        throw ConversionError(fmt::format("EPUB finalize error: {}", e.what()));
    }
    return target;
}

// A set KEPUBIFY_PATH is binding: if no regular file is there, this fails and does not fall back
// to the default path, so a wrong setting shows up. Looked up afresh on each call.
fs::path converter_path() {
    const char* configured = std::getenv("KEPUBIFY_PATH");
    const fs::path path = configured ? fs::path(configured) : fs::path(kDefaultConverterPath);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (configured) {
            throw ConversionError(fmt::format(
                "KEPUBIFY_PATH is set to '{}' but no binary exists there. KEPUB conversion requires the kepubify binary.",
                configured));
        }
        throw ConversionError(fmt::format("kepubify binary not found (checked KEPUBIFY_PATH, {})", kDefaultConverterPath));
    }
    // Arguments are absolute paths, so none of them can be read as an option.
    return fs::absolute(path, ec);
}

namespace {
constexpr const char* kServerStopping = "The server is stopping";
}  // namespace

// Runs the program to its end or to the limit and returns what it printed. Taking a ChildSlot,
// though it is not read, makes callers hold one. A nonzero exit or a timeout is reported in the
// outcome; exceptions are for a failed start and a stopping server.
ProcessOutcome run_program(const runtime::ChildSlot&, const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
    // What we keep of each output: enough for a version line or an error report.
    constexpr std::size_t kOutputCap = 64 * 1024;
    // No conversion failed here: nothing may be kept as its outcome.
    if (runtime::children_stopped()) throw runtime::FileWorkBusy(kServerStopping);
    // Created close-on-exec, so that a child spawned by another thread meanwhile does not inherit
    // them and hold the pipes open.
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw ConversionError(fmt::format("Failed to run kepubify: {}", std::strerror(errno)));
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved because the two closes may overwrite errno.
        const int saved = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw ConversionError(fmt::format("Failed to run kepubify: {}", std::strerror(saved)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The file actions run in the order added: the pipe ends must be copied onto 1 and 2 before
    // everything from 3 up is closed.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // No descriptor of the server (sockets, the database) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and so does a blocked one. The child starts
    // with the default SIGPIPE action and an empty mask, whatever the server has set.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own, which a stop or the time limit kills whole, with whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    const std::string program_text = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), converter_environment());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The server's copies of the write ends must go, or the reads below would never see the end of
    // the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        // posix_spawn returns its error number directly, so rc is used here and not errno.
        throw ConversionError(fmt::format("Failed to run kepubify: {}", std::strerror(rc)));
    }
    runtime::child_started(pid);

    ProcessOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both outputs are watched together: reading one to its end first could leave the child stuck
    // on the other once that pipe is full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    char buffer[8192];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        // Waits a second at most, so that a child which has exited is noticed even while something
        // it started keeps the pipes open. With 250 ms left it waits 250 ms.
        const int ready = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            // Nothing more to read, and the child gone: what it started may hold its outputs
            // open, and is ended with its group below.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Output past the cap is still read but dropped, so the child does not block. With
                // 60000 bytes kept and 8192 read, the room is 5536 and the rest is lost.
                const std::size_t room = kOutputCap - std::min(kOutputCap, sinks[k]->size());
                sinks[k]->append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[k].fd);
                // poll skips negative descriptors, and the clean-up after the loop uses the same
                // mark to avoid closing one twice.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    // A child that closed its outputs may still run on: the time limit holds for it too. It is
    // waited for without being reaped, so that its group is still its own when it is killed.
    while (!outcome.timed_out) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped. With WNOHANG the call also succeeds when nothing has
        // ended, and then si_pid stays 0, hence the comparison with pid.
        const int waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((waited == 0 && info.si_pid == pid) || (waited < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.timed_out = true;
            break;
        }
        ::usleep(10'000);
    }
    // Whatever is left of its group (the child itself past the limit, what it started and left
    // running) ends with it.
    kill(-pid, SIGKILL);
    // Reported before waitpid frees the number: until then the pid cannot belong to another
    // process.
    runtime::child_reaped(pid);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Asked again, because a child killed by the stop would look like a failed conversion.
    if (runtime::children_stopped()) throw runtime::FileWorkBusy(kServerStopping);
    // Set only after a normal exit. A child ended by a signal or by the limit leaves the field at
    // its initial value.
    if (!outcome.timed_out && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    return outcome;
}

// Gives the first line of the program's version output, trimmed. A failed start, a nonzero exit, a
// timeout or a blank line all give nothing.
std::optional<std::string> probe_converter_version(const runtime::ChildSlot& slot, const fs::path& converter,
                                                   std::chrono::seconds timeout) {
    ProcessOutcome outcome;
    try {
        outcome = run_program(slot, converter, {"--version"}, timeout);
    } catch (const ConversionError&) {
        return std::nullopt;
    }
    if (outcome.exit_code != 0) return std::nullopt;
    const std::string text = text::utf8_lossy(outcome.out);
    // Without a newline, find returns npos and substr takes the whole text.
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Nothing means that no program was found, "unknown" that one exists but gave no version. The
// first is not cached, so a converter installed later is picked up; any other answer stays until
// the process ends.
runtime::Task<std::optional<std::string>> installed_converter() {
    static std::mutex guard;
    static std::optional<std::string> known;
    {
        // The mutex is held in short scopes that end before the next co_await, since a coroutine
        // may resume on another thread than the one that locked it.
        std::lock_guard lock(guard);
        if (known) co_return known;
    }
    auto find = []() -> std::optional<fs::path> {
        try {
            return converter_path();
        } catch (const ConversionError&) {
            return std::nullopt;
        }
    };
    const std::optional<fs::path> program = co_await runtime::blocking(std::move(find));
    if (!program) co_return std::nullopt;
    // One probe at a time, the others take its answer: a converter that hangs holds the syncs
    // that need its version once, for the probe's short limit, not each for its own.
    static runtime::Turn probing;
    auto turn = co_await probing.take();
    {
        // Checked again, because the turn may have come after another caller finished its probe.
        std::lock_guard lock(guard);
        if (known) co_return known;
    }
    // Named first: a temporary passed to a coroutine inside co_await is destroyed twice by g++ 12.
    const runtime::CancellationToken for_everyone;
    const runtime::ChildSlot slot = co_await runtime::take_child_slot(for_everyone);
    auto probe = [&slot, &program]() -> std::optional<std::string> {
        return probe_converter_version(slot, *program).value_or("unknown");
    };
    std::optional<std::string> found = co_await runtime::blocking(std::move(probe));
    if (!found) co_return std::nullopt;
    std::lock_guard lock(guard);
    if (!known) known = std::move(found);
    co_return known;
}

// A missing converter and one without a readable version both give "unknown" here; ask
// installed_converter where that difference counts.
runtime::Task<std::string> converter_version() { co_return (co_await installed_converter()).value_or("unknown"); }

// Can only switch the KEPUB conversion off: without a converter the stored wish is overruled, and
// with one the settings pass unchanged.
models::KoboSettings as_served(models::KoboSettings settings, bool converter_installed) {
    if (!converter_installed) settings.convert_to_kepub = false;
    return settings;
}

// With the conversion off the converter is not looked for at all, which spares the probe.
runtime::Task<models::KoboSettings> effective_settings(models::KoboSettings settings) {
    if (!settings.convert_to_kepub) co_return settings;
    const bool installed = (co_await installed_converter()).has_value();
    co_return as_served(std::move(settings), installed);
}

// Returns a path inside `work_dir`/kepub_out, so the caller must use the file before clearing it.
// The directory should be fresh for each run: an existing one is accepted, and a leftover result
// in it would match as well.
fs::path run_kepubify(const runtime::ChildSlot& slot, const fs::path& input, const fs::path& work_dir, bool hyphenate,
                      std::chrono::milliseconds timeout) {
    const fs::path program = converter_path();
    std::error_code ec;
    const fs::path out_dir = fs::absolute(work_dir / "kepub_out", ec);
    fs::create_directories(out_dir, ec);
    if (ec) throw ConversionError(fmt::format("Failed to create temp dir: {}", ec.message()));
    std::vector<std::string> args{fs::absolute(input).string(), "-o", out_dir.string()};
    if (hyphenate) args.emplace_back("--hyphenate");
    const ProcessOutcome outcome = run_program(slot, program, args, timeout);
    // Tested before the exit code, which is not set after a timeout and would give a misleading
    // message. The limit is shown in whole seconds: 1500 ms reads as 1 s.
    if (outcome.timed_out) {
        throw ConversionError(fmt::format("kepubify timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    if (outcome.exit_code != 0) {
        throw ConversionError(fmt::format("kepubify failed (exit {}): {}", outcome.exit_code, text::utf8_lossy(outcome.err)));
    }
    fs::directory_iterator it(out_dir, ec);
    if (ec) throw ConversionError(fmt::format("Failed to read kepub output dir: {}", ec.message()));
    for (const auto& entry : it) {
        const std::string name = text::utf8_lossy(entry.path().filename().string());
        // The program picks the output name, so the file is found by its ending. The first match
        // is taken, and directory order is unspecified.
        if (name.ends_with(".kepub.epub")) return entry.path();
    }
    throw ConversionError("kepubify produced no output file");
}

}  // namespace folioark::service::kobo::conversion
