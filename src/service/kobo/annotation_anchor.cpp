/*
 * Turns highlighted passages into EPUB CFI ranges by searching for their words in the book.
 * anchor_annotations opens the book once, matches each request to a spine entry and parses that
 * chapter at most once per call. A chapter becomes text runs with their CFI steps, then one stream
 * of characters with white space folded, in which the equally folded highlight is looked up. Where
 * the passage occurs more than once, a hint of how far into the chapter it lies picks the nearest.
 * The characters found lead back to their runs, from which the range is written. A book that
 * cannot be opened, or a passage that is not found, leaves its results empty.
 */
#include "service/kobo/annotation_anchor.hpp"

#include "media/xml/xml_document.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/kobo/epub_cfi.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>

namespace folioark::service::kobo::annotation_anchor {

namespace {

using epub_cfi::DocElement;
using epub_cfi::DocText;

constexpr std::string_view log_target = "folioark_api::kobo::reading_services";

// Elements whose start and end separate words even without white space between them:
// "<p>one</p><p>two</p>" has to match "one two", while "<b>o</b>ne" stays "one". Names are
// compared as written here, in lower case.
constexpr std::string_view block_elements[] = {
    "address", "article", "aside", "blockquote", "br",     "caption", "dd",    "div",   "dl",    "dt",
    "fieldset", "figcaption", "figure", "footer", "h1",   "h2",      "h3",    "h4",    "h5",    "h6",
    "header",  "hr",      "li",    "main",       "nav",    "ol",      "p",     "pre",   "section", "table",
    "tbody",   "td",      "tfoot", "th",         "thead",  "tr",      "ul"};

bool is_block(std::string_view name) {
    return std::find(std::begin(block_elements), std::end(block_elements), name) != std::end(block_elements);
}

// White space for matching: Unicode White_Space, and the zero-width space and BOM, which
// books use between words.
bool is_match_space(char32_t c) { return text::is_white_space(c) || c == 0x200B || c == 0xFEFF; }

// One chapter in reading order: `key` is its normalised path from the archive root, `step` its
// even CFI step within the spine element.
struct SpineEntry {
    std::string key;
    std::uint32_t step = 0;
};

// The text between two neighbouring element tags. `steps` leads from the chapter's root to this
// text and ends in an odd number; `source_offset` is where its first piece begins in the markup.
struct TextRun {
    std::vector<std::uint32_t> steps;
    std::string text;
    std::size_t source_offset = 0;
    bool starts_block = false;
};

// One character of the searchable text with its way back to the book. `start` and `end` are
// offsets within the run in UTF-16 units, as CFI counts them, with `end` exclusive. `position`
// serves to compare repeats with the hint. A synthetic one is a space put between blocks that
// stands for no character of the book.
struct StreamChar {
    std::size_t run = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t position = 0;
    char32_t ch = 0;
    bool synthetic = false;
};

// `length` is the divisor that turns a position into a fraction of the chapter, so it must not be
// 0.
struct ChapterText {
    std::string cfi_prefix;
    std::vector<TextRun> runs;
    std::vector<StreamChar> stream;
    std::size_t length = 1;
};

std::string last_segment(std::string_view key) {
    const auto slash = key.rfind('/');
    return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// The fragment dropped, backslashes as "/", percent-decoded.
std::string normalize_href(std::string_view href) {
    // Cut before the decoding, so that a "%23" in a file name is not mistaken for the start of a
    // fragment.
    if (const auto hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
    std::string out(href);
    for (auto& c : out) {
        if (c == '\\') c = '/';
    }
    // normalize_entry_path also strips leading slashes; keep one so the caller sees it.
    const bool rooted = !out.empty() && out.front() == '/';
    std::string decoded = epub_cfi::normalize_entry_path(out);
    return rooted ? "/" + decoded : decoded;
}

// Resolves a manifest href against the package file's folder. With the package at
// "OEBPS/content.opf", "./Text/ch1.xhtml#top" loses its fragment, starts from the segment "OEBPS"
// and becomes "OEBPS/Text/ch1.xhtml".
std::string spine_key(std::string_view href, std::string_view package_path) {
    std::string normalized = normalize_href(href);
    // A leading slash means the archive's root, so the package folder is left out.
    if (normalized.starts_with('/')) return epub_cfi::normalize_entry_path(normalized.substr(1));
    std::vector<std::string> segments;
    const auto folder_end = package_path.rfind('/');
    const std::string_view folder = folder_end == std::string_view::npos ? "" : package_path.substr(0, folder_end + 1);
    std::size_t start = 0;
    while (start < folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        if (end > start) segments.emplace_back(folder.substr(start, end - start));
        start = end + 1;
    }
    start = 0;
    while (start <= normalized.size()) {
        auto end = normalized.find('/', start);
        if (end == std::string::npos) end = normalized.size();
        const std::string segment = normalized.substr(start, end - start);
        if (segment == "..") {
            // A ".." with no folder left to drop is ignored, so the path cannot climb above the
            // archive's root.
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string joined;
    for (const auto& s : segments) {
        if (!joined.empty()) joined += '/';
        joined += s;
    }
    return epub_cfi::normalize_entry_path(joined);
}

// A missing entry gives no value, while an exception from reading it passes to the caller:
// build_chapter drops the chapter, and for open_book the whole book counts as not opened.
std::optional<std::string> read_entry_text(const media::zip::ZipArchive& archive, std::string_view name) {
    const auto index = archive.find(name);
    if (!index) return std::nullopt;
    const auto bytes = archive.read_entry(*index);
    return std::string(bytes.begin(), bytes.end());
}

// The entry for an EPUB path: exact after normalising, else the shortest name ending in "/path".
std::optional<std::string> find_zip_entry(const media::zip::ZipArchive& archive, std::string_view path) {
    const std::string wanted = epub_cfi::normalize_entry_path(path);
    std::optional<std::string> best;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        const auto entry = archive.entry(i);
        if (entry.is_directory()) continue;
        const std::string name = epub_cfi::normalize_entry_path(entry.name);
        // Returns the name as stored in the archive, not the normalised one, since read_entry_text
        // looks it up by that name.
        if (name == wanted) return entry.name;
        // The slash makes the match begin at a whole segment: "OEBPS/ch1.xhtml" fits "ch1.xhtml",
        // "OEBPS/xch1.xhtml" does not. The loop goes on after such a match because an exact one
        // may still follow; of equally short names the first stays.
        if (name.size() > wanted.size() && name.ends_with("/" + wanted) && (!best || entry.name.size() < best->size())) {
            best = entry.name;
        }
    }
    return best;
}

// Throws when the container is missing, cannot be parsed or names no package, because without the
// package file there is no spine to anchor in.
std::string find_opf_path(const media::zip::ZipArchive& archive) {
    const auto container = read_entry_text(archive, "META-INF/container.xml");
    if (!container) throw std::runtime_error("No META-INF/container.xml in archive");
    std::unique_ptr<pugi::xml_document> doc;
    try {
        auto budget = core::budget::WorkBudget::for_size(container->size(), "EPUB");
        doc = media::xml::parse(*container, budget);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Failed to parse container.xml: {}", e.what()));
    }
    // Matched by local name, so a namespace or prefix makes no difference. Just the first node
    // found is looked at: if it has no path, the search ends in the error below.
    for (const auto& node : doc->select_nodes("//*[local-name()='rootfile']")) {
        const auto path = media::xml::attribute(node.node(), "full-path");
        if (path && *path.value()) return path.value();
        break;
    }
    throw std::runtime_error("No rootfile full-path in container.xml");
}

struct Book {
    std::unique_ptr<media::zip::ZipArchive> archive;
    std::string package_path;
    std::uint32_t spine_step = 0;
    std::vector<SpineEntry> spine;
};

// Reads everything the requests share: the archive, the package path and the spine with its CFI
// steps. Every failure is thrown, and anchor_annotations turns it into empty results.
Book open_book(const std::filesystem::path& epub_path) {
    {
        // Opened once beforehand so that a missing or unreadable file is reported with the
        // system's reason, apart from an archive that is damaged.
        std::ifstream probe(epub_path, std::ios::binary);
        if (!probe) {
            throw std::runtime_error(
                fmt::format("Failed to open EPUB: {}", std::error_code(errno, std::system_category()).message()));
        }
    }
    Book book;
    try {
        book.archive = std::make_unique<media::zip::ZipArchive>(media::zip::ZipArchive::open(epub_path));
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Failed to read EPUB archive: {}", e.what()));
    }
    book.package_path = find_opf_path(*book.archive);
    const auto opf = read_entry_text(*book.archive, book.package_path);
    if (!opf) throw std::runtime_error(fmt::format("OPF entry missing: {}", book.package_path));
    std::unique_ptr<pugi::xml_document> doc;
    try {
        auto budget = core::budget::WorkBudget::for_size(opf->size(), "EPUB");
        doc = media::xml::parse_allowing_plain_doctype(*opf, budget);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Failed to parse OPF: {}", e.what()));
    }
    std::map<std::string, std::string> manifest;
    for (const auto& found : doc->select_nodes("//*[local-name()='item']")) {
        const auto item = found.node();
        const std::string id = media::xml::attribute(item, "id").value();
        const std::string href = media::xml::attribute(item, "href").value();
        if (text::trim(id).empty() || text::trim(href).empty()) continue;
        // With a repeated id the later item wins.
        manifest[id] = href;
    }
    const auto root = doc->document_element();
    pugi::xml_node spine;
    // Counts the element siblings in front of the spine, whatever they are, since CFI numbers
    // elements by position: 2, 4, 6 and so on. After metadata and manifest `before` is 2 and the
    // spine's step is 6.
    std::uint32_t before = 0;
    for (auto child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (media::xml::local_name(child) == "spine") {
            spine = child;
            break;
        }
        ++before;
    }
    if (!spine) throw std::runtime_error("OPF has no <spine>");
    book.spine_step = 2 * before + 2;
    // Advances for every element child, including an itemref whose idref is not in the manifest.
    // The third child thus keeps step 6 even if the second was left out; counting the kept ones
    // alone would shift all later CFIs.
    std::uint32_t i = 0;
    for (auto child = spine.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (media::xml::local_name(child) == "itemref") {
            const auto found = manifest.find(media::xml::attribute(child, "idref").value());
            if (found != manifest.end()) book.spine.push_back({spine_key(found->second, book.package_path), 2 * i + 2});
        }
        ++i;
    }
    return book;
}

// Closes the text gathered so far, if there is any, and gives it its steps. The block flag is
// handed to this run and cleared, so the first text after a boundary carries it and the following
// inline text does not.
void push_run(ChapterText& chapter, const std::vector<std::uint32_t>& stack, std::optional<TextRun>& pending,
              std::uint32_t step, bool& block) {
    if (!pending) return;
    pending->steps = stack;
    pending->steps.push_back(step);
    pending->starts_block = block;
    block = false;
    chapter.runs.push_back(std::move(*pending));
    pending.reset();
}

// The text runs below `body` in document order, each with its CFI steps from the chapter root
// (`stack` starts with body's step). The walk keeps its own stack of open elements.
void collect_text_runs(ChapterText& chapter, const DocElement& body, std::vector<std::uint32_t>& stack, bool& block) {
    // One open element of the walk. `pending` gathers its text until the next child element or its
    // end; being kept per frame, it is not mixed with the text of a child.
    struct Frame {
        const DocElement* element;
        std::size_t next_child = 0;
        std::uint32_t a = 0;  // element children passed so far
        std::optional<TextRun> pending{};
        bool entered_block = false;  // the element itself is a block, seen from its parent
    };
    std::vector<Frame> frames;
    frames.push_back({&body});
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next_child == frame.element->children.size()) {
            // Text after `a` child elements has step 2a + 1: in "<p>one<b>two</b>three</p>", "one"
            // is at 1, the b element at 2 and "three" at 3.
            push_run(chapter, stack, frame.pending, 2 * frame.a + 1, block);
            const bool was_block = frame.entered_block;
            frames.pop_back();
            // The body's own step was put on the stack by the caller, so it is not popped here.
            if (frames.empty()) break;
            stack.pop_back();
            // The end of a block separates words as its start does, so text that follows in the
            // parent begins a new block too.
            if (was_block) block = true;
            continue;
        }
        const auto& child = frame.element->children[frame.next_child++];
        if (const auto* t = std::get_if<DocText>(&child)) {
            // Neighbouring text pieces join into one run, because CFI counts all the text between
            // two elements as a single step. The offset is that of the first piece.
            if (!frame.pending) frame.pending = TextRun{{}, {}, t->source_offset, false};
            frame.pending->text += t->raw_text;
            continue;
        }
        const auto& e = *std::get<std::unique_ptr<DocElement>>(child);
        // Must come before the flag is set and `a` is raised: this text lies in front of the
        // child, so it takes the lower odd step and not the child's block start.
        push_run(chapter, stack, frame.pending, 2 * frame.a + 1, block);
        const bool child_is_block = is_block(e.name);
        if (child_is_block) block = true;
        ++frame.a;
        stack.push_back(2 * frame.a);
        frames.push_back({&e, 0, 0, std::nullopt, child_is_block});  // invalidates `frame`
    }
}

// Folds each stretch of white space into one space, across runs as well, so that line breaks and
// indentation in the markup do not matter. "<p>Hi  all</p><p>Go</p>" becomes "Hi all Go", the
// second space being synthetic.
void build_stream(ChapterText& chapter) {
    // Starts as if a space had just been written, which drops white space at the chapter's
    // beginning.
    bool space = true;
    for (std::size_t r = 0; r < chapter.runs.size(); ++r) {
        const auto& run = chapter.runs[r];
        if (run.starts_block && !space) {
            chapter.stream.push_back({r, 0, 0, run.source_offset, U' ', true});
            space = true;
        }
        std::size_t i = 0;
        std::size_t u = 0;
        while (i < run.text.size()) {
            // Moves `i` on by the bytes it read. Bytes that are not valid become U+FFFD here and
            // in needle_of alike, so they can still match each other.
            int cp = text::next_code_point(run.text, i);
            if (cp < 0) cp = 0xFFFD;
            // A code point above U+FFFF takes two UTF-16 units, so after an emoji the next offset
            // is 2 higher. White space that is folded away still counts in `u`, which keeps the
            // offsets true to the book's text.
            const std::size_t w = cp >= 0x10000 ? 2 : 1;
            if (is_match_space(static_cast<char32_t>(cp))) {
                if (!space) {
                    chapter.stream.push_back({r, u, u + w, run.source_offset + u, U' ', false});
                    space = true;
                }
            } else {
                chapter.stream.push_back({r, u, u + w, run.source_offset + u, static_cast<char32_t>(cp), false});
                space = false;
            }
            u += w;
        }
    }
}

// Gives no value for a chapter that is missing, unreadable, blank or without a body; its requests
// then stay without an anchor while other chapters are still tried.
std::optional<ChapterText> build_chapter(const Book& book, const SpineEntry& entry) {
    const auto name = find_zip_entry(*book.archive, entry.key);
    if (!name) return std::nullopt;
    std::optional<std::string> markup;
    try {
        markup = read_entry_text(*book.archive, *name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!markup || text::trim(*markup).empty()) return std::nullopt;
    ChapterText chapter;
    // The part in front of the "!": with the spine at step 6 and the second itemref, it is "/6/4".
    chapter.cfi_prefix = fmt::format("/{}/{}", book.spine_step, entry.step);
    const auto root = epub_cfi::parse_document(*markup);
    const DocElement* html = nullptr;
    for (const auto& child : root->children) {
        if (const auto* e = std::get_if<std::unique_ptr<DocElement>>(&child); e && (*e)->name == "html") {
            html = e->get();
            break;
        }
    }
    // Without an html element the body is looked for directly below the document root.
    const DocElement& container = html ? *html : *root;
    const DocElement* body = nullptr;
    std::uint32_t before = 0;
    for (const auto& child : container.children) {
        if (const auto* e = std::get_if<std::unique_ptr<DocElement>>(&child)) {
            if ((*e)->name == "body") {
                body = e->get();
                break;
            }
            ++before;
        }
    }
    if (!body) return std::nullopt;
    // The body's step counts from its parent: after a head `before` is 1, which makes it 4.
    std::vector<std::uint32_t> stack{2 * before + 2};
    bool block = false;
    collect_text_runs(chapter, *body, stack, block);
    build_stream(chapter);
    chapter.length = std::max<std::size_t>(markup->size(), 1);
    return chapter;
}

// Folds the highlight as build_stream folds the chapter, since the two are compared character by
// character. A space is written when a further character follows, so none is left at either end; a
// highlight of nothing but white space gives an empty result.
std::vector<char32_t> needle_of(std::string_view highlighted) {
    std::vector<char32_t> out;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < highlighted.size()) {
        int cp = text::next_code_point(highlighted, i);
        if (cp < 0) cp = 0xFFFD;
        if (is_match_space(static_cast<char32_t>(cp))) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(U' ');
        pending_space = false;
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

using Match = std::pair<std::size_t, std::size_t>;

// Gives every occurrence, overlapping ones too, in reading order as the indexes of its first and
// last character, both inclusive.
std::vector<Match> find_text_matches(const std::vector<StreamChar>& stream, const std::vector<char32_t>& needle) {
    std::vector<Match> out;
    const std::size_t n = needle.size();
    if (n == 0 || stream.size() < n) return out;
    for (std::size_t i = 0; i + n <= stream.size(); ++i) {
        // A synthetic space has no place in the book and so cannot be an end of a range. It may
        // lie inside a match. The whole needle has no space at its ends, but the 24-character
        // pieces cut in anchor_one can.
        if (stream[i].synthetic || stream[i + n - 1].synthetic) continue;
        bool equal = true;
        for (std::size_t k = 0; k < n && equal; ++k) equal = stream[i + k].ch == needle[k];
        if (equal) out.emplace_back(i, i + n - 1);
    }
    return out;
}

// How far into the chapter the highlight should lie, from 0 to 1. The marker of the request's span
// is preferred; the chapter progress is used when there is no map, no span id or no such marker.
std::optional<double> hint_for(const AnchorRequest& request, const SpineEntry& entry,
                               const bookmark_location::SpanMap* span_map) {
    if (span_map && request.span_id) {
        for (const auto& chapter : span_map->chapters) {
            const std::string href = epub_cfi::normalize_entry_path(chapter.normalized_href);
            // Either path may carry a leading folder that the other lacks, so a match at a whole
            // segment counts in both directions.
            const bool fits = href == entry.key || href.ends_with("/" + entry.key) || entry.key.ends_with("/" + href);
            if (!fits) continue;
            for (const auto& marker : chapter.spans) {
                if (marker.id == *request.span_id) return std::clamp(marker.progression, 0.0, 1.0);
            }
            // The first chapter that fits is the only one searched; if the span is not in it, the
            // chapter progress below is tried.
            break;
        }
    }
    if (request.chapter_progress) {
        double value = *request.chapter_progress;
        // Values above 1 are read as percent: 45 becomes 0.45, while 1 stays the chapter's end.
        // 250 gives 2.5 and is then held at 1.
        if (value > 1.0) value /= 100.0;
        return std::clamp(value, 0.0, 1.0);
    }
    return std::nullopt;
}

std::optional<std::string> anchor_one(const ChapterText& chapter, const AnchorRequest& request,
                                      std::optional<double> hint) {
    const auto needle = needle_of(request.text);
    if (needle.empty()) return std::nullopt;
    auto candidates = find_text_matches(chapter.stream, needle);
    const std::size_t n = needle.size();
    // A long highlight may differ from the chapter somewhere in its middle, so its first and last
    // 24 characters are searched for on their own. From 48 characters on the two pieces do not
    // overlap.
    if (candidates.empty() && n >= 48) {
        const std::vector<char32_t> head(needle.begin(), needle.begin() + 24);
        const std::vector<char32_t> tail(needle.end() - 24, needle.end());
        const auto heads = find_text_matches(chapter.stream, head);
        const auto tails = find_text_matches(chapter.stream, tail);
        for (const auto& p : heads) {
            for (const auto& s : tails) {
                // The tail must begin after the head and at most twice the highlight's length
                // later: for 60 characters, up to 120 further on. Tails come in reading order, so
                // the nearest one ends the candidate, and each head gives at most one.
                if (s.first > p.first && s.first - p.first <= 2 * n) {
                    candidates.emplace_back(p.first, s.second);
                    break;
                }
            }
        }
    }
    if (candidates.empty()) return std::nullopt;
    // The first occurrence stands when there is no hint, and also on a tie, since a later one must
    // be strictly nearer.
    Match chosen = candidates.front();
    if (candidates.size() > 1 && hint) {
        // Distance between a candidate's share of the chapter and the hint. At positions 2,000 and
        // 8,000 of 10,000 with a hint of 0.75, the distances are 0.55 and 0.05, so the second is
        // chosen.
        double best = std::abs(static_cast<double>(chapter.stream[chosen.first].position) /
                                   static_cast<double>(chapter.length) - *hint);
        for (const auto& c : candidates) {
            const double d =
                std::abs(static_cast<double>(chapter.stream[c.first].position) / static_cast<double>(chapter.length) - *hint);
            if (d < best) {
                best = d;
                chosen = c;
            }
        }
    }
    const auto& first = chapter.stream[chosen.first];
    const auto& last = chapter.stream[chosen.second];
    const auto& s = chapter.runs[first.run].steps;
    const auto& e = chapter.runs[last.run].steps;
    // Counts the steps both ends have in common; they become the range's shared parent path.
    std::size_t c = 0;
    while (c < s.size() && c < e.size() && s[c] == e[c]) ++c;
    // Leaves at least one step for each end. If both lie in the same run, all steps agree, and
    // without this the text step would move into the parent and the offsets would stand alone.
    c = std::min({c, s.size() - 1, e.size() - 1});
    const std::vector<std::uint32_t> parent(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(c));
    const std::vector<std::uint32_t> start(s.begin() + static_cast<std::ptrdiff_t>(c), s.end());
    const std::vector<std::uint32_t> end(e.begin() + static_cast<std::ptrdiff_t>(c), e.end());
    // For steps 4, 2, 1 at both ends, offsets 0 to 5 and prefix "/6/4", this gives
    // "epubcfi(/6/4!/4/2,/1:0,/1:5)". If the end has steps 4, 4, 1 instead, it is
    // "epubcfi(/6/4!/4,/2/1:0,/4/1:5)".
    return fmt::format("epubcfi({}!{},{}:{},{}:{})", chapter.cfi_prefix, format_steps(parent), format_steps(start),
                       first.start, format_steps(end), last.end);
}

}  // namespace

// Steps 4, 2, 1 give "/4/2/1"; no steps give an empty string.
std::string format_steps(const std::vector<std::uint32_t>& steps) {
    std::string out;
    for (const auto step : steps) out += fmt::format("/{}", step);
    return out;
}

std::vector<std::optional<std::string>> anchor_annotations(const std::filesystem::path& epub_path,
                                                           const bookmark_location::SpanMap* span_map,
                                                           const std::vector<AnchorRequest>& requests) {
    // One place per request in the same order, empty from the start, so each `continue` below
    // leaves its request without an anchor and the others keep their index.
    std::vector<std::optional<std::string>> results(requests.size());
    if (requests.empty()) return results;
    Book book;
    try {
        book = open_book(epub_path);
    } catch (const std::exception& e) {
        log::debug(log_target, "kobo annotation anchoring: cannot open EPUB", {{"error", e.what()}});
        return results;
    }
    // Keyed by spine index. A chapter that could not be built is stored as an empty value, so
    // further requests for it do not read and parse it again.
    std::map<std::size_t, std::optional<ChapterText>> chapters;
    for (std::size_t r = 0; r < requests.size(); ++r) {
        const auto& request = requests[r];
        std::string key = epub_cfi::normalize_entry_path(request.chapter_filename);
        // What follows the last "!!" is taken as the chapter's path: "a!!OEBPS/ch1.xhtml" is
        // looked up as "OEBPS/ch1.xhtml".
        if (const auto bang = key.rfind("!!"); bang != std::string::npos) key = key.substr(bang + 2);
        if (key.empty()) continue;
        std::optional<std::size_t> match;
        // The strictest comparison goes first: the exact path, then a spine path ending in it at a
        // whole segment. An exact match late in the spine therefore beats an earlier one by
        // ending.
        for (std::size_t i = 0; i < book.spine.size() && !match; ++i) {
            if (book.spine[i].key == key) match = i;
        }
        for (std::size_t i = 0; i < book.spine.size() && !match; ++i) {
            if (book.spine[i].key.ends_with("/" + key)) match = i;
        }
        if (!match) {
            const std::string segment = last_segment(key);
            std::optional<std::size_t> only;
            std::size_t count = 0;
            for (std::size_t i = 0; i < book.spine.size(); ++i) {
                if (last_segment(book.spine[i].key) == segment) {
                    only = i;
                    ++count;
                }
            }
            // The bare file name decides when a single spine entry has it. With "a/ch1.xhtml" and
            // "b/ch1.xhtml" the count is 2, and the request is skipped, as a guess could put the
            // highlight in the wrong chapter.
            if (count == 1) match = only;
        }
        if (!match) continue;
        auto found = chapters.find(*match);
        if (found == chapters.end()) found = chapters.emplace(*match, build_chapter(book, book.spine[*match])).first;
        if (!found->second) continue;
        results[r] = anchor_one(*found->second, request, hint_for(request, book.spine[*match], span_map));
    }
    return results;
}

// Takes the id after the last "#", up to the first white space or one of "/", ":", ">" and "[",
// with backslashes removed: "ch1.xhtml#kobo\.12\.3:5" gives "kobo.12.3".
std::optional<std::string> span_id_from_path(std::string_view path) {
    const auto hash = path.rfind('#');
    if (hash == std::string_view::npos) return std::nullopt;
    std::string_view rest = text::trim(path.substr(hash + 1));
    std::size_t i = 0;
    std::size_t cut = rest.size();
    while (i < rest.size()) {
        // next_code_point moves `i` past the character, so its start is kept here to leave the
        // delimiter out of the id.
        const std::size_t at = i;
        const int cp = text::next_code_point(rest, i);
        if ((cp >= 0 && text::is_white_space(static_cast<char32_t>(cp))) || cp == '/' || cp == ':' || cp == '>' ||
            cp == '[') {
            cut = at;
            break;
        }
    }
    if (cut == 0) return std::nullopt;
    std::string out;
    for (const char c : rest.substr(0, cut)) {
        if (c != '\\') out.push_back(c);
    }
    // An id made up of backslashes alone is empty by now and counts as absent.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace folioark::service::kobo::annotation_anchor
