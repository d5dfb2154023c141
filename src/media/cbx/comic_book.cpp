/*
 * Tells the pages of a comic archive from its junk and metadata by name and leading bytes, puts
 * page names in reading order, and turns ComicInfo.xml text into a ComicInfo. is_page first needs
 * may_be_page, which rejects junk and metadata, and then takes an image extension or picture
 * bytes. compare_page_names puts cover-like names first and settles the rest by natural_sort_key,
 * and choose_cover takes the minimum of that order. parse_comic_info parses the text once and
 * looks up each field among the root's direct children.
 */
#include "media/cbx/comic_book.hpp"

#include "platform/text/ascii.hpp"



#include <algorithm>
#include <cstdio>

#include "media/image/image_decoder.hpp"
#include "media/xml/xml_document.hpp"
#include "media/xmp/list_split.hpp"
#include "platform/json/text_util.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::media::cbx {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Cuts at the last "/" and then at the last dot: "art/cover.v2.jpg" gives "cover.v2". A dot in
// first place is kept, so ".cover" stays whole and does not become an empty stem.
std::string_view file_stem(std::string_view name) {
    const auto slash = name.rfind('/');
    std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = component.rfind('.');
    if (dot != std::string_view::npos && dot != 0) component = component.substr(0, dot);
    return component;
}

std::size_t count_characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Unsigned 32-bit with an optional "+"; nothing otherwise.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit arithmetic cannot wrap, however long the text.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string two_digits(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02u", value);
    return buffer;
}

}  // namespace

bool is_image_entry(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    for (const char* ext : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"}) {
        if (lower.ends_with(ext)) return true;
    }
    return false;
}

bool is_junk_entry(std::string_view name) {
    return name.starts_with("__MACOSX/") || contains(name, "/__MACOSX/") || name.starts_with(".") ||
           contains(name, "/.") || name.ends_with(".DS_Store");
}

bool is_comic_info_entry(std::string_view name) {
    std::string lower = text::ascii_lower(name);
    // "Meta\ComicInfo.xml" now passes the same test as "Meta/ComicInfo.xml". The slash in that
    // test keeps out names such as "mycomicinfo.xml".
    std::replace(lower.begin(), lower.end(), '\\', '/');
    return lower == "comicinfo.xml" || lower.ends_with("/comicinfo.xml");
}

bool is_cover_like_name(std::string_view name) {
    const auto stem = file_stem(name);
    // The folder has no say: "cover/001.jpg" is not cover-like. A stem that is not valid UTF-8
    // goes no further, as the character count below relies on well-formed text.
    if (!json::is_valid_utf8(stem)) return false;
    const std::string lower = text::to_lower(stem);
    if (count_characters(lower) < 5) return false;
    return lower.starts_with("cover") || lower.starts_with("front") || lower == "folder";
}

bool is_page_candidate(std::string_view name, bool is_directory) {
    return !is_directory && is_image_entry(name) && !is_junk_entry(name);
}

bool may_be_page(std::string_view name, bool is_directory) {
    if (is_directory || name.empty() || name.back() == '/' || name.back() == '\\') return false;
    return !is_junk_entry(name) && !is_comic_info_entry(name);
}

bool is_page_content(std::string_view leading) {
    const auto head = leading.substr(0, image::picture_signature_bytes);
    return image::picture_format({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}).has_value();
}

bool is_page(std::string_view name, std::string_view leading) {
    // The name decides first: a damaged "01.jpg" is a page without a look at its bytes, and a
    // picture's signature is needed only under other names.
    return may_be_page(name, false) && (is_image_entry(name) || is_page_content(leading));
}

// Cuts the lower-cased name into alternating runs of text and digits: "Page 10b.jpg" gives "page
// ", 10, "b.jpg". Digit runs compare by value, so page 2 comes before page 10, and leading zeros
// have no weight: "p07.jpg" and "p7.jpg" have equal keys.
std::vector<SortChunk> natural_sort_key(std::string_view name) {
    const std::string lower = json::is_valid_utf8(name) ? text::to_lower(name) : text::ascii_lower(name);
    std::vector<SortChunk> chunks;
    std::size_t i = 0;
    while (i < lower.size()) {
        const bool digits = lower[i] >= '0' && lower[i] <= '9';
        std::size_t j = i;
        while (j < lower.size() && (lower[j] >= '0' && lower[j] <= '9') == digits) ++j;
        if (digits) {
            std::uint64_t value = 0;
            bool overflow = false;
            for (std::size_t k = i; k < j; ++k) {
                const unsigned digit = static_cast<unsigned>(lower[k] - '0');
                // Exact test for value * 10 + digit passing 64 bits, made before the step. The
                // flag stays set, so a wrapped value is never used and the whole run becomes 0.
                if (value > (UINT64_MAX - digit) / 10) overflow = true;
                value = value * 10 + digit;
            }
            chunks.emplace_back(overflow ? std::uint64_t{0} : value);
        } else {
            chunks.emplace_back(lower.substr(i, j - i));
        }
        i = j;
    }
    return chunks;
}

int compare_page_names(std::string_view a, std::string_view b) {
    const bool cover_a = is_cover_like_name(a);
    const bool cover_b = is_cover_like_name(b);
    if (cover_a != cover_b) return cover_a ? -1 : 1;
    const auto ka = natural_sort_key(a);
    const auto kb = natural_sort_key(b);
    for (std::size_t i = 0; i < ka.size() && i < kb.size(); ++i) {
        const auto* ta = std::get_if<std::string>(&ka[i]);
        const auto* tb = std::get_if<std::string>(&kb[i]);
        if (ta && tb) {
            if (const int c = ta->compare(*tb); c != 0) return c < 0 ? -1 : 1;
        } else if (!ta && !tb) {
            const auto na = std::get<std::uint64_t>(ka[i]);
            const auto nb = std::get<std::uint64_t>(kb[i]);
            if (na != nb) return na < nb ? -1 : 1;
        } else {
            // Runs alternate within a key, so two keys that start with the same kind stay in step
            // and this case arises at the first chunk only: "a.jpg" comes before "1.jpg".
            return ta ? -1 : 1;  // text before number
        }
    }
    if (ka.size() != kb.size()) return ka.size() < kb.size() ? -1 : 1;
    return 0;
}

std::optional<std::size_t> choose_cover(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < names.size(); ++i) {
        // The strict comparison keeps the earlier index when two names are equal in the order, as
        // "p7.jpg" and "p07.jpg" are.
        if (compare_page_names(names[i], names[best]) < 0) best = i;
    }
    return best;
}

ComicInfo parse_comic_info(std::string_view text, core::budget::WorkBudget& budget) {
    std::unique_ptr<pugi::xml_document> document;
    try {
        document = xml::parse(text, budget);
    } catch (const xml::ParseError& e) {
        throw ComicInfoError(std::string("Invalid ComicInfo.xml: ") + e.what());
    }
    const pugi::xml_node root = document->document_element();
    if (!root) throw ComicInfoError("Invalid ComicInfo.xml: no root element");

    // The first direct child of that name (letter case and prefix ignored) with text.
    auto child_text = [&](std::string_view wanted) -> std::optional<std::string> {
        const std::string lower_wanted = text::ascii_lower(wanted);
        for (auto child : root.children()) {
            if (child.type() != pugi::node_element || text::ascii_lower(xml::local_name(child)) != lower_wanted) continue;
            const auto first = xml::first_child_text(child);
            if (!first) continue;
            const auto trimmed = json::trim_unicode_whitespace(*first);
            // Blank text does not end the search: after an empty Title element, a second one can
            // still give the value.
            if (!trimmed.empty()) return std::string(trimmed);
        }
        return std::nullopt;
    };

    ComicInfo info;
    info.title = child_text("Title");
    info.description = child_text("Summary");
    if (!info.description) info.description = child_text("Description");
    info.publisher = child_text("Publisher");
    info.language = child_text("LanguageISO");
    info.series_name = child_text("Series");
    if (auto number = child_text("Number")) {
        double value = 0;
        // The text is kept as issue_number even when it is not a number; series_number is then
        // left empty. The move comes last because the parse still reads the text.
        if (json::parse_float_text(*number, value)) info.series_number = value;
        info.issue_number = std::move(number);
    }
    if (auto writer = child_text("Writer")) info.authors = split_list(*writer);
    if (auto genre = child_text("Genre")) info.categories = split_list(*genre);
    if (auto tags = child_text("Tags")) info.tags = split_list(*tags);
    if (auto year = child_text("Year")) {
        // A date needs a year. A missing or unreadable month or day counts as 1: year 2019 with
        // month 3 and no day gives "2019-03-01".
        const auto month = parse_u32(child_text("Month").value_or("1")).value_or(1);
        const auto day = parse_u32(child_text("Day").value_or("1")).value_or(1);
        info.published_date = *year + "-" + two_digits(month) + "-" + two_digits(day);
    }
    if (auto pages = child_text("PageCount")) {
        std::int64_t value = 0;
        std::string_view error;
        if (json::parse_decimal_integer(*pages, INT32_MIN, INT32_MAX, value, error)) {
            info.page_count = static_cast<std::int32_t>(value);
        }
    }
    if (auto gtin = child_text("GTIN")) {
        std::string digits;
        for (char c : *gtin) {
            if (c != '-') digits += c;
        }
        // Hyphens are gone by now: "978-0-306-40615-7" passes as 9780306406157, while a 12-digit
        // code leaves isbn_13 empty.
        if (digits.size() == 13 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            info.isbn_13 = std::move(digits);
        }
    }
    info.volume = child_text("Volume");
    info.story_arc = child_text("StoryArc");
    if (auto manga = child_text("Manga")) {
        const auto lower = text::ascii_lower(*manga);
        // Other values, "No" among them, leave reading_direction empty; left to right is not
        // stated.
        if (lower == "yes" || lower == "true" || lower == "yesandrighttoleft") info.reading_direction = "rtl";
    }
    return info;
}

}  // namespace folioark::media::cbx
