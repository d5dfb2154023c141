/*
 * Parses a packet into an XML tree, walks its elements in document order and fills one XmpMetadata
 * record. The namespace URI of an element, not its prefix, picks the reader, and the local name
 * then picks the field. The readers share that record, so whether an earlier value stands or a
 * later one replaces it depends on the field. Small helpers turn an element into text, a list or a
 * number and report blank or unusable content as absent. A record without an identifying value is
 * given up at the end.
 */
#include "media/xmp/xmp.hpp"
#include "media/processor/name_list.hpp"

#include "media/xml/xml_document.hpp"
#include "media/xmp/list_split.hpp"
#include "platform/json/text_util.hpp"

namespace folioark::media {
namespace {

// Dublin Core element set URI without scheme, version segment and surrounding slashes.
constexpr std::string_view dublin_core_stem = "purl.org/dc/elements";

using xml::local_name;

// Blank text counts as absent, so callers can fall back or leave a field open for a later element.
// The result is a copy, since the trimmed view points into a local string.
std::optional<std::string> element_text(const pugi::xml_node& element) {
    const auto first = xml::first_child_text(element);
    if (!first) return std::nullopt;
    const auto trimmed = json::trim_unicode_whitespace(*first);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Returns the first li with text inside an Alt or Bag, skipping blank ones. Without such an li the
// element's own leading text is used, which covers a plain value written without a container.
std::optional<std::string> single_value(const pugi::xml_node& element) {
    for (auto child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        const auto name = local_name(child);
        if (name != "Alt" && name != "Bag") continue;
        for (auto li : child.children()) {
            if (li.type() != pugi::node_element || local_name(li) != "li") continue;
            if (auto text = element_text(li)) return text;
        }
    }
    return element_text(element);
}

// Collects the li items of all Bag and Seq children into one list. Each li is added whole, so
// "Smith, John" in an li is one item, while the same text directly in the element goes through
// split_list and gives two.
std::vector<std::string> list_value(const pugi::xml_node& element) {
    processor::NameList items;
    for (auto child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        const auto name = local_name(child);
        if (name != "Bag" && name != "Seq") continue;
        for (auto li : child.children()) {
            // This leaves only the inner loop; a later list in the same element stops here at
            // once, since the items stay full.
            if (items.full()) break;
            if (li.type() != pugi::node_element || local_name(li) != "li") continue;
            auto text = element_text(li);
            if (text && text->size() <= max_list_item_bytes) items.add(*text);
        }
    }
    // Also reached when lists were present but each li was blank or too long.
    if (items.empty()) {
        if (auto own = element_text(element)) return split_list(*own);
    }
    return items.take();
}

std::optional<double> float_text(const pugi::xml_node& element) {
    auto text = element_text(element);
    double value = 0;
    if (!text || !json::parse_float_text(*text, value)) return std::nullopt;
    return value;
}

// The bounds given to the parser keep the value within 32 bits, so the cast cannot lose anything.
std::optional<std::int32_t> integer_text(const pugi::xml_node& element) {
    auto text = element_text(element);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    std::string_view error;
    if (!json::parse_decimal_integer(*text, INT32_MIN, INT32_MAX, value, error)) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The first value found wins; an absent value leaves the field open for a later element.
void set_if_absent(std::optional<std::string>& field, std::optional<std::string> value) {
    if (!field) field = std::move(value);
}

// The last list with items wins, and an empty one never erases what was read before.
void replace_if_items(std::vector<std::string>& field, std::vector<std::string> items) {
    if (!items.empty()) field = std::move(items);
}

// Single values keep the first element that has text, whereas creators and subjects take the last
// non-empty list.
void read_dublin_core(XmpMetadata& out, const pugi::xml_node& element, std::string_view name) {
    if (name == "title") set_if_absent(out.title, single_value(element));
    else if (name == "description") set_if_absent(out.description, single_value(element));
    else if (name == "publisher") set_if_absent(out.publisher, single_value(element));
    else if (name == "language") set_if_absent(out.language, single_value(element));
    else if (name == "date") set_if_absent(out.published_date, single_value(element));
    else if (name == "creator") replace_if_items(out.authors, list_value(element));
    else if (name == "subject") replace_if_items(out.categories, list_value(element));
}

void read_calibre(XmpMetadata& out, const pugi::xml_node& element, std::string_view name) {
    if (name == "series") {
        // calibre's series wins over ours in either order, when it has text.
        if (auto text = element_text(element)) out.series_name = std::move(text);
    } else if (name == "series_index") {
        // Shared with read_own: the first index that parses wins, whichever namespace it comes
        // from, and an unreadable one leaves the field open.
        if (!out.series_number) out.series_number = float_text(element);
    }
}

// Pairs an element name with a pointer to the member it fills, so a further identifier needs only
// a table row, not another branch.
struct OwnText {
    const char* name;
    std::optional<std::string> XmpMetadata::*field;
};
constexpr OwnText own_identifiers[] = {
    {"isbn13", &XmpMetadata::isbn_13},           {"isbn10", &XmpMetadata::isbn_10},
    {"asin", &XmpMetadata::asin},                {"googleId", &XmpMetadata::google_id},
    {"goodreadsId", &XmpMetadata::goodreads_id}, {"hardcoverId", &XmpMetadata::hardcover_id},
    {"hardcoverBookId", &XmpMetadata::hardcover_book_id}, {"comicvineId", &XmpMetadata::comicvine_id},
    {"lubimyczytacId", &XmpMetadata::lubimyczytac_id},     {"ranobedbId", &XmpMetadata::ranobedb_id},
};
struct OwnRating {
    const char* name;
    std::optional<double> XmpMetadata::*field;
};
constexpr OwnRating own_ratings[] = {
    {"amazonRating", &XmpMetadata::amazon_rating},
    {"goodreadsRating", &XmpMetadata::goodreads_rating},
    {"hardcoverRating", &XmpMetadata::hardcover_rating},
    {"lubimyczytacRating", &XmpMetadata::lubimyczytac_rating},
    {"ranobedbRating", &XmpMetadata::ranobedb_rating},
};

void read_own(XmpMetadata& out, const pugi::xml_node& element, std::string_view name) {
    if (name == "series") {
        // Keeps a series calibre has already set; if this element comes first, read_calibre
        // overwrites it later.
        set_if_absent(out.series_name, element_text(element));
    } else if (name == "subtitle") {
        set_if_absent(out.subtitle, element_text(element));
    } else if (name == "series_index" || name == "seriesNumber") {
        if (!out.series_number) out.series_number = float_text(element);
    } else if (name == "seriesTotal" || name == "series_total") {
        out.series_total = integer_text(element);
    } else if (name == "tags") {
        replace_if_items(out.tags, list_value(element));
    } else if (name == "moods") {
        replace_if_items(out.moods, list_value(element));
    } else {
        // Names found in neither table fall through both loops without effect.
        for (const auto& id : own_identifiers) {
            if (name == id.name) out.*id.field = element_text(element);
        }
        for (const auto& rating : own_ratings) {
            if (name == rating.name) out.*rating.field = float_text(element);
        }
    }
}

// Fields not tested here do not save a record: a packet with only a language and a date is
// reported as nothing.
bool carries_nothing(const XmpMetadata& m) {
    return !m.title && !m.description && !m.publisher && !m.series_name && !m.subtitle && !m.isbn_10 && !m.isbn_13 &&
           !m.asin && m.authors.empty() && m.moods.empty() && m.tags.empty() && !m.amazon_rating &&
           !m.goodreads_rating;
}

}  // namespace

std::optional<XmpMetadata> parse_xmp(std::string_view text, core::budget::WorkBudget& budget) {
    std::unique_ptr<pugi::xml_document> document;
    try {
        // Only ParseError becomes an empty result; an exceeded budget passes through to the
        // caller.
        document = xml::parse(text, budget);
    } catch (const xml::ParseError&) {
        return std::nullopt;
    }
    XmpMetadata out;
    xml::for_each_element(*document, [&](const pugi::xml_node& node) {
        const auto uri = xml::namespace_uri(node);
        // Elements in no namespace are skipped, whatever their local name.
        if (!uri || uri->empty()) return;
        const auto name = local_name(node);
        if (uri->find(dublin_core_stem) != std::string_view::npos) read_dublin_core(out, node, name);
        if (uri->find("calibre") != std::string_view::npos) read_calibre(out, node, name);
        if (uri->find(xmp_own_namespace_domain) != std::string_view::npos) read_own(out, node, name);
    });
    if (carries_nothing(out)) return std::nullopt;
    return out;
}

}  // namespace folioark::media
