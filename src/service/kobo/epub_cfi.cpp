/*
 * Converts reading positions between EPUB CFIs and KOReader XPointers, and turns a CFI into a
 * chapter href with a percentage of that chapter. A request first parses the position string, then
 * load_spine_document reads the chapter out of the EPUB, parse_document builds a tolerant tree of
 * it, and the steps are walked from its <body>. The tree is the meeting point of both notations:
 * elements answer to even CFI steps, text runs to odd ones, and the nodes keep byte offsets into
 * the chapter source. Malformed positions are reported as bad requests and unreadable archives as
 * internal errors, while chapter_position_from_cfi logs standard exceptions and answers nothing.
 * No state is kept between calls, so each one reads the EPUB again.
 */
#include "service/kobo/epub_cfi.hpp"

#include "core/error/api_error.hpp"
#include "media/readers/epub_package.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <fstream>

namespace folioark::service::kobo::epub_cfi {

namespace {

using core::ApiError;

constexpr std::string_view log_target = "folioark_api::kobo::epub_cfi";

// One named character reference and the text it stands for. `name` has no leading "&" but does end
// in ";", because unescape_html appends the semicolon before it compares.
struct NamedReference {
    std::string_view name;
    std::string_view text;
};
// Must stay sorted by `name` in ascending byte order, since unescape_html looks names up with a
// binary search; an entry out of place could be missed.
constexpr NamedReference named_references[] = {
#include "service/kobo/html_entities.inc"
};

// Does not check the code point itself: unescape_html refuses surrogates and values above 0x10FFFF
// before calling. For example U+00E9 takes the second branch and gives the bytes C3 (0xC0 | 3) and
// A9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A decimal with an optional leading "+", nothing else, within the type's range.
template <class Int>
std::optional<Int> parse_unsigned(std::string_view text) {
    // std::from_chars takes no leading "+", so a single one is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: `ec` catches overflow, such as "4294967296" for a 32-bit type, and
    // `end` catches trailing characters, such as "12a", where from_chars stops early but reports
    // success.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Drops bracketed assertions ("[chap01]", "[;s=b]") and the brackets themselves.
std::string without_assertions(std::string_view text) {
    std::string out;
    // Nesting depth of the brackets. A stray "]" leaves it at zero instead of going negative, and
    // an unclosed "[" drops the rest of the text. "/6/4[chap01]" becomes "/6/4".
    int depth = 0;
    for (const char ch : text) {
        if (ch == '[') ++depth;
        else if (ch == ']') depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0) out.push_back(ch);
    }
    return out;
}

// The pieces between slashes, empty ones skipped (so doubled slashes are harmless).
std::vector<std::string_view> slash_pieces(std::string_view text) {
    // The pieces are views into `text`, so its storage must outlive them. "/4//2/" gives "4" and
    // "2".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        // After the last piece this becomes text.size() + 1, which is what ends the loop.
        start = end + 1;
    }
    return pieces;
}

// Splits at the commas outside brackets.
std::vector<std::string_view> top_level_parts(std::string_view text) {
    // There is at least one part even for empty text, and empty parts are kept, so "a,,b" counts
    // as three. parse_cfi relies on the count to tell a point from a range.
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') ++depth;
        else if (text[i] == ']') depth = depth > 0 ? depth - 1 : 0;
        else if (text[i] == ',' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// ---- the chapter document ---------------------------------------------------------------

constexpr std::string_view void_elements[] = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                              "input", "link", "meta", "param", "source", "track", "wbr"};

// A single pass from left to right: replaced text goes to `out` and is not searched again. `from`
// must not be empty, as an empty match would never move `pos` forward.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (auto found = text.find(from); found != std::string::npos; found = text.find(from, pos)) {
        out.append(text, pos, found - pos).append(to);
        pos = found + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

// One pass per entity, "&amp;" last, so "&amp;lt;" comes out as "&lt;" and stays so.
std::string decode_basic_entities(std::string_view slice) {
    std::string text(slice);
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&apos;", "'");
    replace_all(text, "&#39;", "'");
    replace_all(text, "&nbsp;", "\u00A0");
    replace_all(text, "&amp;", "&");
    return text;
}

// Turns each run of white space into one space. Runs at the ends are kept as a space too, not
// trimmed, so text made only of white space becomes " " rather than nothing.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool in_run = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const int cp = text::next_code_point(text, i);
        // A negative result is not a code point to classify; its bytes are copied unchanged as
        // ordinary text.
        if (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp))) {
            if (!in_run) out.push_back(' ');
            in_run = true;
            continue;
        }
        in_run = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

// Adds a text node holding two readings of the same slice: `text`, with basic entities decoded and
// white space collapsed, which character offsets are counted in, and a raw form that keeps its
// white space. "a &amp;  b" gives "a & b" and "a &  b". `offset` is the byte position of the slice
// in the chapter source.
void push_text(DocElement& parent, std::string_view slice, std::size_t offset) {
    if (slice.empty()) return;
    std::string basic = decode_basic_entities(slice);
    std::string text = collapse_white_space(basic);
    // White space between tags does not stop here, since it collapses to one space; such a run is
    // a node of its own and counts in the numbering of text nodes.
    if (text.empty()) return;
    std::string raw;
    if (slice.find('&') == std::string_view::npos) {
        raw.assign(slice);
    } else if (auto unescaped = unescape_html(slice)) {
        raw = std::move(*unescaped);
    } else {
        // unescape_html refuses the whole slice over one reference it does not know, so the basic
        // decoding serves instead. `basic` can be moved from because `text` was already made from
        // it.
        raw = std::move(basic);
    }
    parent.children.emplace_back(DocText{std::move(text), offset, std::move(raw)});
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The child elements in order, without the text nodes, so that index k is the element a CFI names
// with step 2k + 2. The pointers are borrowed from the tree and last only as long as it does.
std::vector<const DocElement*> element_children(const DocElement& element) {
    std::vector<const DocElement*> out;
    for (const auto& child : element.children) {
        if (const auto* e = std::get_if<std::unique_ptr<DocElement>>(&child)) out.push_back(e->get());
    }
    return out;
}

// ---- the EPUB archive -------------------------------------------------------------------

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Percent-decoded, or the raw text when the decoded bytes are not UTF-8.
std::string percent_decoded(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands: "a%20b" becomes "a b",
        // while "50%" is unchanged.
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
            hex_value(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
    // A lone "%E9" decodes to a byte that is not UTF-8, so that whole path keeps its written form.
    return text::is_valid_utf8(out) ? out : std::string(raw);
}

// Fragment dropped, backslashes as "/", percent-decoded, leading "/" removed.
std::string normalize_entry_path_impl(std::string_view href) {
    // The fragment goes before the decoding, so an encoded "%23" ends up as a "#" in the name and
    // is not taken for the start of a fragment.
    if (const auto hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
    std::string path(href);
    for (auto& ch : path) {
        if (ch == '\\') ch = '/';
    }
    path = percent_decoded(path);
    // Runs after the decoding, so a leading "%2F" is removed like a plain slash. A path of slashes
    // alone becomes empty.
    const auto first = path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : path.substr(first);
}

// "." segments dropped, ".." removing the one before.
std::string resolve_dots(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto segment = path.substr(start, end - start);
        if (segment == "..") {
            // A ".." with nothing before it is ignored, so the result never climbs above the
            // archive root. "OEBPS/../text//ch1.xhtml" gives "text/ch1.xhtml".
            if (!segments.empty()) segments.pop_back();
        } else if (segment != "." && !segment.empty()) {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto segment : segments) {
        if (!out.empty()) out.push_back('/');
        out.append(segment);
    }
    return out;
}

// The entry for an EPUB path: an exact match of the normalised name, else the shortest name
// that ends with "/" and the path.
std::optional<std::size_t> find_zip_entry(const media::zip::ZipArchive& archive, std::string_view path) {
    // Both sides go through the same normalisation, so differences in slashes or percent-encoding
    // between the package document and the archive do not prevent a match.
    const std::string wanted = normalize_entry_path_impl(path);
    std::optional<std::size_t> best;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        const auto entry = archive.entry(i);
        if (entry.is_directory()) continue;
        const std::string name = normalize_entry_path_impl(entry.name);
        // An exact match wins at once, even over a suffix match found earlier in the archive.
        if (name == wanted) return i;
        // The character before the suffix must be a slash: "text/ch1.xhtml" matches
        // "OEBPS/text/ch1.xhtml" but not "mytext/ch1.xhtml". Among names of equal length the first
        // one stays.
        if (name.size() > wanted.size() && name.ends_with(wanted) && name[name.size() - wanted.size() - 1] == '/' &&
            (!best || entry.name.size() < best_length)) {
            best = i;
            best_length = entry.name.size();
        }
    }
    return best;
}

// A chapter's source with its parsed tree. `body` points into the tree owned by `root`, so it is
// valid only while `root` lives; moving the struct keeps it valid, as the elements stay where they
// are on the heap.
struct Chapter {
    std::string text;
    std::unique_ptr<DocElement> root;
    const DocElement* body = nullptr;
};

// Loads and parses one chapter for the two converters, with `spine_index` counted from 0.
// `missing` is the message of the bad request thrown when load_spine_document finds no usable
// document. On return `body` is not null.
Chapter load_chapter(const std::filesystem::path& epub_path, std::uint32_t spine_index, std::string_view missing) {
    auto text = load_spine_document(epub_path, spine_index);
    if (!text) throw ApiError::bad_request(std::string(missing));
    Chapter chapter{std::move(*text), nullptr, nullptr};
    chapter.root = parse_document(chapter.text);
    chapter.body = find_body(*chapter.root);
    if (!chapter.body) throw ApiError::bad_request("Chapter has no <body> element");
    return chapter;
}

// The steps to walk inside <body>: a leading 4 (the body itself) is dropped once.
std::span<const std::uint32_t> steps_inside_body(const std::vector<std::uint32_t>& steps) {
    // The result is a view of the caller's vector, which must outlive it. Only one 4 is dropped,
    // so the steps 4, 4, 2 are walked as 4, 2: the second child element of the body, then its
    // first. An empty list means the body itself.
    std::span<const std::uint32_t> out(steps);
    if (!out.empty() && out.front() == 4) out = out.subspan(1);
    return out;
}

// ---- KOReader XPointers -----------------------------------------------------------------

struct XPointerStep {
    std::string name;  // empty for the text step
    // Counted from 1, and 1 when no bracket is given: among siblings of the same name for an
    // element, among the parent's text nodes for the text step.
    std::uint64_t index = 1;
    // Characters into the text node; stays 0 for element steps.
    std::uint64_t offset = 0;
};

// `fragment` is the chapter counted from 1, so it is one more than the spine index. No steps means
// the position is the body itself.
struct ParsedXPointer {
    std::uint64_t fragment = 0;
    std::vector<XPointerStep> steps;
};

// Zero is refused because XPointer indexes start at 1; callers can then subtract 1 without
// wrapping round.
std::optional<std::uint64_t> positive_index(std::string_view text) {
    const auto value = parse_unsigned<std::uint64_t>(text::trim_ascii_space(text));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

// Needs a piece that begins with "text()", which parse_xpointer checks. "text()[2].15" gives index
// 2 and offset 15. The name stays empty, and that is how later code recognises a text step.
std::optional<XPointerStep> parse_text_step(std::string_view piece) {
    XPointerStep step;
    std::string_view rest = piece.substr(6);  // after "text()"
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto index = positive_index(rest.substr(1, close - 1));
        if (!index) return std::nullopt;
        step.index = *index;
        rest.remove_prefix(close + 1);
    }
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        const auto dot = rest.find('.');
        // Reads up to a second dot, if there is one. An offset that cannot be read counts as 0,
        // the start of the text node, whereas a bad index fails the whole pointer.
        step.offset = parse_unsigned<std::uint64_t>(rest.substr(0, dot)).value_or(0);
    }
    return step;
}

std::optional<XPointerStep> parse_element_step(std::string_view piece) {
    // Whatever follows the first dot is cut off, so "p[3].0" is read as "p[3]".
    piece = piece.substr(0, piece.find('.'));
    XPointerStep step;
    std::string_view name = piece;
    if (const auto open = piece.find('['); open != std::string_view::npos) {
        if (!piece.ends_with(']')) return std::nullopt;
        // Takes off both brackets: for "p[3]" `open` is 1 and the size 4, which leaves one
        // character, "3".
        const auto index = positive_index(piece.substr(open + 1, piece.size() - open - 2));
        if (!index) return std::nullopt;
        step.index = *index;
        name = piece.substr(0, open);
    }
    if (name.empty()) return std::nullopt;
    // parse_document lower-cases tag names, so the name has to be lower-cased here for the two to
    // compare equal.
    step.name = text::ascii_lower(name);
    return step;
}

// Reads the whole pointer or nothing. "/body/DocFragment[12]/body/div[2]/text().15" gives fragment
// 12, then the steps div with index 2 and text with index 1 and offset 15.
std::optional<ParsedXPointer> parse_xpointer(std::string_view xpointer) {
    constexpr std::string_view prefix = "/body/DocFragment[";
    std::string_view text = text::trim(xpointer);
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ParsedXPointer parsed;
    const auto fragment = positive_index(text.substr(0, close));
    if (!fragment) return std::nullopt;
    parsed.fragment = *fragment;
    text.remove_prefix(close + 1);
    if (!text.starts_with("/body")) return std::nullopt;
    text.remove_prefix(5);
    bool after_text = false;
    for (const auto piece : slash_pieces(text)) {
        // A text node has no children, so nothing may follow a text step.
        if (after_text) return std::nullopt;
        auto step = piece.starts_with("text()") ? parse_text_step(piece) : parse_element_step(piece);
        if (!step) return std::nullopt;
        after_text = step->name.empty();
        parsed.steps.push_back(std::move(*step));
    }
    return parsed;
}

}  // namespace

// All or nothing: an "&" with no ";" after it, an unknown name or an invalid number makes the
// whole text fail, and push_text then falls back to its simpler decoding.
std::optional<std::string> unescape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        const auto semi = text.find(';', amp + 1);
        if (semi == std::string_view::npos) return std::nullopt;
        const std::string_view body = text.substr(amp + 1, semi - amp - 1);
        if (body.starts_with('#')) {
            std::string_view digits = body.substr(1);
            int base = 10;
            if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
                base = 16;
                // std::from_chars does not accept an "x" prefix even in base 16, so it is removed
                // first: "&#x41;" is read as "41" and gives "A".
                digits.remove_prefix(1);
            }
            std::uint32_t cp = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
            // Refuses what is not a character: zero, values above 0x10FFFF and surrogates, which
            // append_utf8 would encode into invalid UTF-8.
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return std::nullopt;
            }
            append_utf8(out, cp);
        } else {
            // The names in the table include the semicolon, so it is put back before the search.
            const std::string name = std::string(body) + ";";
            const auto found = std::lower_bound(std::begin(named_references), std::end(named_references), name,
                                                [](const NamedReference& r, const std::string& n) { return r.name < n; });
            // lower_bound gives the first name not less than the one wanted, so equality still has
            // to be checked.
            if (found == std::end(named_references) || found->name != name) return std::nullopt;
            out.append(found->text);
        }
        i = semi + 1;
    }
    return out;
}

std::string normalize_entry_path(std::string_view href) { return normalize_entry_path_impl(href); }

DocElement::~DocElement() {
    // Children are moved onto a heap stack before they die, so each destructor call below
    // meets an element whose own children are already gone.
    std::vector<std::unique_ptr<DocElement>> pending;
    const auto take_children = [&pending](DocElement& element) {
        for (auto& child : element.children) {
            if (auto* e = std::get_if<std::unique_ptr<DocElement>>(&child); e && *e) pending.push_back(std::move(*e));
        }
        element.children.clear();
    };
    take_children(*this);
    // Every element dies at the end of its own round with no children left, so destructor calls do
    // not nest with the depth of the chapter.
    while (!pending.empty()) {
        auto element = std::move(pending.back());
        pending.pop_back();
        take_children(*element);
    }
}

// Walks the tree in document order with its own stack instead of recursion and returns the first
// element named "body", which may be `element` itself. The pointer belongs to the tree; null means
// there is none.
const DocElement* find_body(const DocElement& element) {
    std::vector<const DocElement*> stack{&element};
    while (!stack.empty()) {
        const DocElement* current = stack.back();
        stack.pop_back();
        if (current->name == "body") return current;
        // Pushed in reverse so that the first child is popped first, which keeps the document
        // order.
        for (auto child = current->children.rbegin(); child != current->children.rend(); ++child) {
            if (const auto* e = std::get_if<std::unique_ptr<DocElement>>(&*child)) stack.push_back(e->get());
        }
    }
    return nullptr;
}

// Reads one path of a CFI: "/4[body]/2/1:15" gives the steps 4, 2, 1 and offset 15. An empty path
// is valid and gives no steps and no offset; any other must start with a slash.
CfiPath parse_cfi_path(std::string_view path) {
    // The pieces below are views into this string, so it has to stay alive until the function
    // returns.
    const std::string stripped = without_assertions(path);
    const std::string_view text = text::trim(stripped);
    CfiPath out;
    if (text.empty()) return out;
    if (text.front() != '/') throw ApiError::bad_request(fmt::format("Invalid CFI path segment: {}", path));
    const auto pieces = slash_pieces(text);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto piece = pieces[i];
        const auto colon = piece.find(':');
        const auto step = parse_unsigned<std::uint32_t>(text::trim(piece.substr(0, colon)));
        if (!step) throw ApiError::bad_request(fmt::format("Invalid CFI step '{}' in path {}", piece, path));
        out.steps.push_back(*step);
        if (colon == std::string_view::npos) continue;
        // A character offset points inside a text, so nothing can be stepped into after it; only
        // the last piece may carry one.
        if (i + 1 != pieces.size()) {
            throw ApiError::bad_request(fmt::format("CFI character offset must be terminal: {}", path));
        }
        const auto offset = parse_unsigned<std::uint64_t>(text::trim(piece.substr(colon + 1)));
        if (!offset) throw ApiError::bad_request(fmt::format("Invalid CFI offset '{}' in path {}", piece, path));
        out.offset = *offset;
    }
    return out;
}

// Reads a point or a range into a spine index counted from 0 and the steps inside that chapter.
// "epubcfi(/6/4!/4/2,/1:0,/3:5)" gives spine index 1, steps 4, 2, range steps 4, 2, 3 and end
// offset 5.
ParsedCfi parse_cfi(std::string_view cfi) {
    const std::string_view text = text::trim(cfi);
    // Nine is the length of "epubcfi(" plus the closing bracket, so the substr below cannot wrap
    // round.
    if (text.size() < 9 || !text.starts_with("epubcfi(") || !text.ends_with(')')) {
        throw ApiError::bad_request(fmt::format("Not an epubcfi expression: {}", cfi));
    }
    const auto parts = top_level_parts(text.substr(8, text.size() - 9));
    // One part is a point; three are a range: the shared parent path, the start and the end.
    if (parts.size() != 1 && parts.size() != 3) {
        throw ApiError::bad_request(fmt::format("Invalid CFI range structure: {}", cfi));
    }
    const auto bang = parts[0].find('!');
    const auto package = parse_cfi_path(parts[0].substr(0, bang));
    if (package.steps.empty()) throw ApiError::bad_request(fmt::format("CFI has no spine step: {}", cfi));
    const std::uint32_t last = package.steps.back();
    // The chapter is chosen by the last step before the "!", which has to follow at least one
    // other step and be even, as elements are.
    if (package.steps.size() == 1 || last % 2 == 1) {
        throw ApiError::bad_request(fmt::format("Invalid CFI spine path: {}", cfi));
    }
    // Zero passes the test for even numbers, but would wrap round in the subtraction below.
    if (last == 0) throw ApiError::bad_request(fmt::format("Invalid CFI spine step: {}", cfi));

    ParsedCfi parsed;
    // Even steps number the elements from 2, so step 14 is the seventh spine item, index 6.
    parsed.spine_index = last / 2 - 1;
    if (bang != std::string_view::npos) {
        auto inside = parse_cfi_path(parts[0].substr(bang + 1));
        parsed.steps = std::move(inside.steps);
        parsed.offset = inside.offset;
    }
    // A range is represented by its end: the end path is appended to the parent path, and the
    // start part is not read. `steps` and `offset` keep the values of the parent path.
    if (parts.size() == 3) {
        const auto end = parse_cfi_path(parts[2]);
        parsed.is_range = true;
        parsed.range_steps = parsed.steps;
        parsed.range_steps->insert(parsed.range_steps->end(), end.steps.begin(), end.steps.end());
        parsed.end_offset = end.offset;
    }
    return parsed;
}

// Builds the tree in one pass without rejecting malformed markup. `open` owns the elements still
// waiting for their end tag, outermost first; each joins its parent's children when it closes, and
// so before any text that follows it.
std::unique_ptr<DocElement> parse_document(std::string_view text) {
    auto root = std::make_unique<DocElement>();
    root->name = "#root";
    std::vector<std::unique_ptr<DocElement>> open;
    // Start tags met while `open` was full: their end tags are dropped with them.
    std::size_t dropped = 0;
    const auto innermost = [&]() -> DocElement& { return open.empty() ? *root : *open.back(); };
    // The element has to leave `open` before innermost() is asked, otherwise it would be its own
    // parent.
    const auto close_top = [&] {
        auto element = std::move(open.back());
        open.pop_back();
        innermost().children.emplace_back(std::move(element));
    };

    std::size_t pos = 0;
    while (true) {
        const auto i = text.find('<', pos);
        if (i == std::string_view::npos) break;
        push_text(innermost(), text.substr(pos, i - pos), pos);
        pos = i;
        const auto rest = text.substr(i);
        std::size_t next = std::string_view::npos;
        // Comments, CDATA sections and declarations add no node, but they do split the text around
        // them: "a<!--x-->b" gives two text nodes. One without its end runs to the end of the
        // document.
        if (rest.size() >= 4 && rest.starts_with("<!--")) {
            const auto end = text.find("-->", i);
            next = end == std::string_view::npos ? text.size() : end + 3;
        } else if (rest.size() >= 9 && rest.starts_with("<![CDATA[")) {
            const auto end = text.find("]]>", i);
            next = end == std::string_view::npos ? text.size() : end + 3;
        } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
            const auto end = text.find('>', i);
            next = end == std::string_view::npos ? text.size() : end + 1;
        } else {
            char quote = 0;
            std::size_t close = std::string_view::npos;
            for (std::size_t j = i + 1; j < text.size(); ++j) {
                const char ch = text[j];
                // Quotes are tracked so that a ">" inside an attribute value, as in title="x>y",
                // does not end the tag.
                if (quote) {
                    if (ch == quote) quote = 0;
                } else if (ch == '"' || ch == '\'') {
                    quote = ch;
                } else if (ch == '>') {
                    close = j;
                    break;
                }
            }
            if (close == std::string_view::npos) break;  // the rest becomes one text run
            next = close + 1;
            const auto tag = text.substr(i + 1, close - i - 1);
            // While start tags beyond the depth limit are outstanding, an end tag of any name is
            // counted against them, so it does not close an element that is really open.
            if (tag.starts_with('/') && dropped > 0) {
                --dropped;
            } else if (tag.starts_with('/')) {
                const std::string name = text::ascii_lower(text::trim_ascii_space(tag.substr(1)));
                // Finds the nearest open element of that name. It is closed together with
                // everything opened inside it, so "<div><p>x</div>" closes the p, then the div. An
                // end tag that matches nothing is ignored.
                std::size_t depth = open.size();
                while (depth > 0 && open[depth - 1]->name != name) --depth;
                if (depth > 0) {
                    while (open.size() >= depth) close_top();
                }
            } else if (!tag.empty()) {
                std::size_t name_end = 0;
                while (name_end < tag.size() && !is_space(tag[name_end]) && tag[name_end] != '/') ++name_end;
                std::string name = text::ascii_lower(tag.substr(0, name_end));
                if (!name.empty()) {
                    auto element = std::make_unique<DocElement>();
                    // The byte position of the "<", which resolve_position returns when a CFI
                    // names the element without a character offset.
                    element->source_offset = i;
                    const bool self_closing = tag.back() == '/';
                    const bool is_void = std::find(std::begin(void_elements), std::end(void_elements), name) !=
                                         std::end(void_elements);
                    element->name = std::move(name);
                    if (open.size() >= max_document_depth) {
                        // Only tags that expect an end tag are counted. The element itself is left
                        // out of the tree, and its text goes to the innermost element kept.
                        if (!self_closing && !is_void) ++dropped;
                    } else if (self_closing || is_void) {
                        innermost().children.emplace_back(std::move(element));
                    } else {
                        open.push_back(std::move(element));
                    }
                }
            }
        }
        pos = next;
    }
    // The remaining text must be added before the open elements are closed, so that it lands in
    // the innermost one and not in the root.
    if (pos < text.size()) push_text(innermost(), text.substr(pos), pos);
    while (!open.empty()) close_top();
    return root;
}

// Returns the source of one chapter. Nothing is returned when the index is past the spine, no
// archive entry matches or the document is blank; a file that cannot be opened or read throws an
// internal error.
std::optional<std::string> load_spine_document(const std::filesystem::path& epub_path, std::uint32_t spine_index) {
    {
        // Tried before the archive reader, so that a file that cannot be opened is reported as
        // such and not as a broken archive.
        std::ifstream probe(epub_path, std::ios::binary);
        if (!probe) {
            throw ApiError::internal(
                fmt::format("Failed to open EPUB: {}", std::error_code(errno, std::system_category()).message()));
        }
    }
    std::optional<media::zip::ZipArchive> archive;
    try {
        archive.emplace(media::zip::ZipArchive::open(epub_path));
    } catch (const std::exception& e) {
        throw ApiError::internal(fmt::format("Failed to read EPUB archive: {}", e.what()));
    }
    media::readers::EpubInfo info;
    try {
        info = media::readers::parse_epub(epub_path);
    } catch (const std::exception& e) {
        throw ApiError::internal(e.what());
    }
    if (spine_index >= info.spine.size()) return std::nullopt;
    // Normalising comes first, as it turns backslashes and encoded dots into the plain form that
    // resolve_dots splits.
    const std::string path = resolve_dots(normalize_entry_path_impl(info.spine[spine_index].href));
    const auto entry = find_zip_entry(*archive, path);
    if (!entry) return std::nullopt;
    std::string text;
    try {
        const auto bytes = archive->read_entry(*entry);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        throw ApiError::internal(fmt::format("Failed to read zip entry {}: {}", path, e.what()));
    }
    if (text::trim(text).empty()) return std::nullopt;
    return text;
}

// Walks the pointer's steps from the body and writes each as a CFI step. An element that is not
// there is a bad request.
std::string xpointer_to_cfi(const std::filesystem::path& epub_path, std::string_view xpointer) {
    const auto parsed = parse_xpointer(xpointer);
    if (!parsed) throw ApiError::bad_request(fmt::format("Not a KOReader XPointer: {}", xpointer));
    // Checked before the cast to 32 bits, which would otherwise cut a large number down to some
    // other chapter.
    if (parsed->fragment > std::numeric_limits<std::uint32_t>::max()) {
        throw ApiError::bad_request(fmt::format("XPointer spine index out of range: {}", xpointer));
    }
    const auto chapter = load_chapter(epub_path, static_cast<std::uint32_t>(parsed->fragment - 1),
                                      fmt::format("XPointer spine index out of range: {}", xpointer));

    // Spine item n is step 2n, so fragment 3 starts "epubcfi(/6/6!/4", which parse_cfi reads back
    // as spine index 2. The 4 after the "!" is the body.
    std::string cfi = fmt::format("epubcfi(/6/{}!/4", 2 * parsed->fragment);
    const DocElement* current = chapter.body;
    for (const auto& step : parsed->steps) {
        if (!step.name.empty()) {
            // An XPointer counts siblings of one name, a CFI counts all elements, so both counts
            // are kept. With the children h1, p, p, the step p[2] has two elements before it and
            // becomes 2 * 2 + 2 = 6.
            std::uint64_t elements_before = 0;
            std::uint64_t same_name = 0;
            const DocElement* found = nullptr;
            for (const auto* child : element_children(*current)) {
                if (child->name == step.name && ++same_name == step.index) {
                    found = child;
                    break;
                }
                ++elements_before;
            }
            if (!found) {
                throw ApiError::bad_request(
                    fmt::format("XPointer element not found: {}[{}] in {}", step.name, step.index, xpointer));
            }
            cfi += fmt::format("/{}", 2 * elements_before + 2);
            current = found;
            continue;
        }
        // A text run's step is odd and depends on the elements before it: in "a<b>x</b>c" the
        // second text node follows one element, so offset 3 in it gives "/3:3". If there is no
        // such text node, nothing is added and the CFI ends at the element.
        std::uint64_t elements_before = 0;
        std::uint64_t texts = 0;
        for (const auto& child : current->children) {
            if (std::holds_alternative<DocText>(child)) {
                if (++texts == step.index) {
                    cfi += fmt::format("/{}:{}", 2 * elements_before + 1, step.offset);
                    break;
                }
            } else {
                ++elements_before;
            }
        }
    }
    return cfi + ")";
}

// The reverse walk, stopping at an element: neither a text step nor a character offset is carried
// into the XPointer. A range is converted by its end.
std::string cfi_to_xpointer(const std::filesystem::path& epub_path, std::string_view cfi) {
    const auto parsed = parse_cfi(cfi);
    const auto chapter =
        load_chapter(epub_path, parsed.spine_index, fmt::format("CFI spine index out of range: {}", cfi));
    std::string xpointer = fmt::format("/body/DocFragment[{}]/body", std::uint64_t{parsed.spine_index} + 1);
    const auto& steps = parsed.is_range ? *parsed.range_steps : parsed.steps;
    const DocElement* current = chapter.body;
    for (const std::uint32_t step : steps_inside_body(steps)) {
        if (step % 2 == 1) break;
        // Zero is even, so it passes the test above, but it would wrap round in the line below.
        if (step == 0) throw ApiError::bad_request(fmt::format("Invalid CFI step in {}", cfi));
        const std::size_t k = step / 2 - 1;
        const auto children = element_children(*current);
        if (children.size() < k + 1) throw ApiError::bad_request(fmt::format("CFI step out of range in {}", cfi));
        const DocElement* chosen = children[k];
        // Counts the siblings of the same name up to and including the chosen one. With the
        // children h1, p, p, step 6 gives k = 2 and "p[2]".
        std::size_t n = 1;
        for (std::size_t j = 0; j < k; ++j) {
            if (children[j]->name == chosen->name) ++n;
        }
        xpointer += fmt::format("/{}[{}]", chosen->name, n);
        current = chosen;
    }
    return xpointer;
}

namespace {

// An element's direct text first, then each child element's list in order.
void collect_text(const DocElement& element, std::vector<const DocText*>& out) {
    // For "<p>a<b>x</b>c</p>" the order is a, c, x. The pointers are borrowed from the tree.
    std::vector<const DocElement*> stack{&element};
    while (!stack.empty()) {
        const DocElement* current = stack.back();
        stack.pop_back();
        for (const auto& child : current->children) {
            if (const auto* t = std::get_if<DocText>(&child)) out.push_back(t);
        }
        for (auto child = current->children.rbegin(); child != current->children.rend(); ++child) {
            if (const auto* e = std::get_if<std::unique_ptr<DocElement>>(&*child)) stack.push_back(e->get());
        }
    }
}

}  // namespace

// Returns the byte offset in the chapter source that the CFI points to, or nothing when a step
// names no element. An odd step ends the walk, and the offset is then counted over all the text
// within the element reached.
std::optional<std::size_t> resolve_position(const DocElement& body, const ParsedCfi& cfi) {
    const auto& steps = cfi.is_range ? *cfi.range_steps : cfi.steps;
    // For a range the end's offset comes first, and the parent path's own offset is used only when
    // the end has none.
    const auto offset = cfi.is_range ? (cfi.end_offset ? cfi.end_offset : cfi.offset) : cfi.offset;
    const DocElement* current = &body;
    for (const std::uint32_t step : steps_inside_body(steps)) {
        if (step % 2 == 1) break;
        if (step == 0) return std::nullopt;
        const std::size_t k = step / 2 - 1;
        const auto children = element_children(*current);
        if (k >= children.size()) return std::nullopt;
        current = children[k];
    }
    // Without a character offset the position is the element's start tag.
    if (!offset) return current->source_offset;
    std::vector<const DocText*> texts;
    collect_text(*current, texts);
    std::uint64_t before = 0;
    for (const auto* node : texts) {
        std::uint64_t count = 0;
        std::size_t i = 0;
        while (i < node->text.size()) {
            text::next_code_point(node->text, i);
            ++count;
        }
        // With ">=", an offset exactly at the end of a node stays in that node instead of moving
        // to the next.
        if (before + count >= *offset) {
            // CFI offsets count characters, source offsets bytes. With nodes "abc" and "défg" and
            // offset 5, `before` is 3 and 2 characters are wanted in the second node; "dé" is 3
            // bytes, so 3 is added to that node's offset.
            std::uint64_t wanted = *offset - before;
            std::size_t bytes = 0;
            while (wanted > 0 && bytes < node->text.size()) {
                text::next_code_point(node->text, bytes);
                --wanted;
            }
            return node->source_offset + bytes;
        }
        before += count;
    }
    // The offset lies beyond all the text, so the start of the element is used.
    return current->source_offset;
}

// Gives the chapter's href and how far into its source the position lies. There are three
// outcomes: nothing when the chapter cannot be determined or read, the href alone when the place
// inside it cannot be found, or both.
std::optional<ChapterPosition> chapter_position_from_cfi(const std::filesystem::path& epub_path, std::string_view cfi) {
    if (text::trim(cfi).empty()) return std::nullopt;
    try {
        const auto parsed = parse_cfi(cfi);
        media::readers::EpubInfo info;
        {
            std::ifstream probe(epub_path, std::ios::binary);
            if (!probe) {
                throw ApiError::internal(fmt::format("Failed to open EPUB: {}",
                                                     std::error_code(errno, std::system_category()).message()));
            }
        }
        try {
            info = media::readers::parse_epub(epub_path);
        } catch (const std::exception& e) {
            throw ApiError::internal(fmt::format("Failed to read EPUB archive: {}", e.what()));
        }
        if (parsed.spine_index >= info.spine.size() || text::trim(info.spine[parsed.spine_index].href).empty()) {
            return std::nullopt;
        }
        const std::string href = info.spine[parsed.spine_index].href;
        const auto document = load_spine_document(epub_path, parsed.spine_index);
        if (!document) return std::nullopt;
        const auto root = parse_document(*document);
        const auto* body = find_body(*root);
        if (!body) return ChapterPosition{href, std::nullopt};
        const auto position = resolve_position(*body, parsed);
        if (!position) return ChapterPosition{href, std::nullopt};
        // At least 1, so the division below never has a zero divisor.
        const double length = static_cast<double>(std::max<std::size_t>(document->size(), 1));
        // Measured in bytes of the source, markup included: position 2500 of 10000 gives 25.
        const double percent = std::clamp(static_cast<double>(*position) / length * 100.0, 0.0, 100.0);
        return ChapterPosition{href, percent};
    } catch (const std::exception& e) {
        // The caller gets the same empty answer as for a blank CFI, so this debug line is the only
        // trace of the cause.
        log::debug(log_target, "Failed to resolve chapter position from CFI", {{"error", e.what()}});
        return std::nullopt;
    }
}

}  // namespace folioark::service::kobo::epub_cfi
