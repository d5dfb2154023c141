/*
 * Builds a metadata record from an EPUB package document. read_package_metadata parses the XML and
 * hands the elements to a Reader, which picks a handler by local name and writes most values
 * straight into the record. Creators and titles that carry an id can be refined by meta elements
 * elsewhere in the document, so they are held back and settled in finish(), which has to run after
 * the last element. Identifiers are sorted into fields by their shape, then by scheme, then by
 * prefix. Calibre's JSON columns are found by text search rather than by a JSON parser, and fill
 * some of the same fields.
 */
#include "media/processor/epub_metadata.hpp"

#include "media/opf/opf.hpp"
#include "media/processor/media_error.hpp"
#include "media/processor/text_numbers.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "media/xml/xml_document.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

namespace folioark::media::processor::epub {

namespace {

// Counted in bytes of UTF-8, not characters. A longer subject is dropped whole, not cut.
constexpr std::size_t longest_subject = 100;
constexpr std::array<std::string_view, 5> content_ratings{"EVERYONE", "TEEN", "MATURE", "ADULT", "EXPLICIT"};
// An age outside this list is ignored, not moved to the nearest: 12 sets nothing.
constexpr std::array<std::int32_t, 7> age_ratings{0, 6, 10, 13, 16, 18, 21};

std::string remove_all(std::string_view text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char x : text) {
        if (x != c) out += x;
    }
    return out;
}

// True for empty text, so callers check the length first.
bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Element text: the first child's text when it is a text node, trimmed.
std::optional<std::string> element_text(const pugi::xml_node& node) {
    auto raw = xml::first_child_text(node);
    if (!raw) return std::nullopt;
    return std::string(text::trim(*raw));
}

// Drops everything from a '<' to the next '>', and stray '>' signs too. Tags leave no space
// behind: "<p>One</p><p>Two</p>" becomes "OneTwo". Without a closing '>' the rest of the text is
// dropped.
std::string strip_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_markup = false;
    for (char c : text) {
        if (c == '<') {
            in_markup = true;
        } else if (c == '>') {
            in_markup = false;
        } else if (!in_markup) {
            out += c;
        }
    }
    return std::string(text::trim(out));
}

// ISBN value of a known ISBN scheme: 10 or 13 bytes after removing hyphens, no digit test.
void set_isbn_by_length(ExtractedMetadata& m, std::string_view value) {
    // A value of any other length leaves both fields as they were.
    std::string n = remove_all(value, '-');
    if (n.size() == 10) m.isbn_10 = n;
    else if (n.size() == 13) m.isbn_13 = n;
}

// Expects the scheme in upper case, as the comparisons are exact. A known scheme overwrites what
// an earlier identifier set, and an unknown one is ignored.
void apply_scheme(ExtractedMetadata& m, std::string_view scheme, std::string_view value) {
    std::string v(value);
    if (scheme == "ISBN" || scheme == "ISBN10" || scheme == "ISBN13") set_isbn_by_length(m, value);
    else if (scheme == "ASIN" || scheme == "AMAZON" || scheme == "MOBI-ASIN") m.asin = v;
    else if (scheme == "GOOGLE") m.google_id = v;
    else if (scheme == "GOODREADS") m.goodreads_id = v;
    else if (scheme == "HARDCOVER") m.hardcover_id = v;
    else if (scheme == "HARDCOVERBOOK" || scheme == "HARDCOVER_BOOK" || scheme == "HARDCOVER_BOOK_ID") m.hardcover_book_id = v;
    else if (scheme == "COMICVINE") m.comicvine_id = v;
    else if (scheme == "LUBIMYCZYTAC") m.lubimyczytac_id = v;
    else if (scheme == "RANOBEDB") m.ranobedb_id = v;
}

// Expects the prefix in lower case. There is no ISBN branch because read_identifier has already
// turned "isbn:" into a scheme.
void apply_prefix(ExtractedMetadata& m, std::string_view prefix, std::string value) {
    if (prefix == "asin" || prefix == "amazon" || prefix == "mobi-asin") m.asin = std::move(value);
    else if (prefix == "google") m.google_id = std::move(value);
    else if (prefix == "goodreads") m.goodreads_id = std::move(value);
    else if (prefix == "hardcover") m.hardcover_id = std::move(value);
    else if (prefix == "hardcover_book") m.hardcover_book_id = std::move(value);
    else if (prefix == "comicvine") m.comicvine_id = std::move(value);
    else if (prefix == "lubimyczytac") m.lubimyczytac_id = std::move(value);
    else if (prefix == "ranobedb") m.ranobedb_id = std::move(value);
}

// Keeps empty parts and gives at least one: "urn:isbn:" yields "urn", "isbn" and "". The parts
// point into `text`, which must outlive them.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Tries the surest sign first and stops at the first that applies: the shape of an ISBN, the
// scheme attribute, a scheme inside the text, then a "name:value" prefix. A number shaped like an
// ISBN is therefore taken as one whatever scheme it carries.
void read_identifier(ExtractedMetadata& m, const pugi::xml_node& node, const std::string& text) {
    const std::string n = remove_all(text, '-');
    // The tenth character is not tested, since the check digit of an ISBN-10 can be X:
    // "0-8044-2957-X" is stored as "080442957X".
    if (n.size() == 10 && all_ascii_digits(std::string_view(n).substr(0, 9))) {
        m.isbn_10 = n;
        return;
    }
    if (n.size() == 13 && n.starts_with("978") && all_ascii_digits(n)) {
        m.isbn_13 = n;
        return;
    }
    pugi::xml_attribute scheme_attr = xml::attribute_ns(node, opf_namespace, "scheme");
    const std::string scheme = scheme_attr ? text::to_upper(scheme_attr.value()) : std::string();

    std::optional<std::string> urn_scheme;
    std::string value = text;
    if (istarts_with_ascii(text, "urn:")) {
        auto parts = split_all(text, ':');
        // "urn:isbn:0306406152" gives the scheme ISBN and the value 0306406152. With fewer than
        // three parts the text is left whole and no scheme is set.
        if (parts.size() >= 3) {
            urn_scheme = text::to_upper(parts[1]);
            value = std::string(parts[2]);
        }
    } else if (istarts_with_ascii(text, "isbn:")) {
        urn_scheme = "ISBN";
        value = text.substr(5);
    }
    // The attribute outranks a scheme found in the text, but the value used has already lost its
    // "urn:" or "isbn:" lead. An unknown scheme also ends the search, so no prefix is tried after
    // it.
    if (!scheme.empty()) {
        apply_scheme(m, scheme, value);
        return;
    }
    if (urn_scheme) {
        apply_scheme(m, *urn_scheme, value);
        return;
    }
    auto colon = text.find(':');
    if (colon == std::string::npos) return;
    const std::string prefix = text::to_lower(std::string_view(text).substr(0, colon));
    std::string rest(text::trim(std::string_view(text).substr(colon + 1)));
    // The lengths are those of the shortest and longest names apply_prefix knows, "asin" with 4
    // and "hardcover_book" with 14. A name added there outside this range would never be reached.
    if (rest.empty() || prefix.size() < 4 || prefix.size() > 14) return;
    apply_prefix(m, prefix, std::move(rest));
}

bool is_page_count_property(std::string_view p) {
    return p == "pagecount" || p == "calibre:pages" || p == "media:pagecount" || p == "schema:pagecount" ||
           p == "folioark:page_count";
}

// The state of one read: the record plus what refinements resolve at the end.
struct Reader {
    explicit Reader(core::budget::WorkBudget& b) : budget(b) {}

    core::budget::WorkBudget& budget;
    ExtractedMetadata m;
    bool title_seen = false;
    std::vector<std::pair<std::string, std::string>> titles_by_id;  // document order, one per id
    std::unordered_map<std::string, std::size_t> title_index;      // id -> its place in titles_by_id
    std::map<std::string, std::string> title_types;
    // For each id refined with a role: whether one of its roles is "aut".
    std::unordered_map<std::string, bool> author_role;
    // Creators with an id whose roles are known only at the end: no more of them than the
    // authors list can read.
    std::vector<std::pair<std::string, std::string>> pending_creators;
    NameList authors, categories, moods, tags;

    // The first title with text becomes the title at once, and stays so unless finish() finds one
    // refined as "main".
    void title(const pugi::xml_node& node) {
        auto text = element_text(node);
        if (!text || text->empty()) return;
        pugi::xml_attribute id = xml::attribute(node, "id");
        if (id && !is_blank(id.value())) {
            // A new id records the place its title is about to take. A repeated id keeps its first
            // place and only has its text replaced, so the index and the list stay in step.
            auto [it, added] = title_index.try_emplace(id.value(), titles_by_id.size());
            if (added) titles_by_id.emplace_back(id.value(), *text);
            else titles_by_id[it->second].second = *text;
        }
        if (!title_seen) {
            m.title = *text;
            title_seen = true;
        }
    }

    // A role on the element itself decides at once, and any role but "aut" drops the creator.
    // Otherwise an id means a role may be given elsewhere, so the name waits for finish(); with
    // neither, it counts as an author.
    void creator(const pugi::xml_node& node) {
        auto text = element_text(node);
        if (!text || text->empty()) return;
        pugi::xml_attribute role = xml::attribute_ns(node, opf_namespace, "role");
        if (role && !is_blank(role.value())) {
            if (iequals_ascii(role.value(), "aut")) authors.add(*text);
            return;
        }
        pugi::xml_attribute id = xml::attribute(node, "id");
        if (id && !is_blank(id.value())) {
            if (pending_creators.size() < max_names_per_list) pending_creators.emplace_back(id.value(), *text);
            return;
        }
        authors.add(*text);
    }

    void meta(const pugi::xml_node& node) {
        auto text = element_text(node);
        // EPUB 3 puts the value in the element's text, EPUB 2 in the content attribute; the text
        // wins when it is not empty.
        auto text_or_content = [&]() -> std::string {
            if (text && !text->empty()) return *text;
            pugi::xml_attribute content = xml::attribute(node, "content");
            return content ? std::string(text::trim(content.value())) : std::string();
        };

        pugi::xml_attribute refines = xml::attribute(node, "refines");
        // Only references within the document count: "#creator01" refines the element whose id is
        // "creator01".
        if (refines && std::string_view(refines.value()).starts_with("#")) {
            const std::string id = std::string(refines.value()).substr(1);
            pugi::xml_attribute property_attr = xml::attribute(node, "property");
            const std::string property = property_attr ? std::string(text::trim(property_attr.value())) : "";
            const std::string value = text_or_content();
            if (!value.empty()) {
                // A new entry starts as false and |= keeps an earlier match, so the roles "edt"
                // and "aut" on one id give true in either order. An entry left false matters as
                // well: it tells finish() that a role was given and was not "aut".
                if (property == "role") author_role[id] |= text::to_lower(value) == "aut";
                else if (property == "title-type") title_types[id] = text::to_lower(value);
            }
        }

        // An element with a name attribute is settled in this branch and never reaches the
        // property checks below.
        if (pugi::xml_attribute name = xml::attribute(node, "name")) {
            pugi::xml_attribute content_attr = xml::attribute(node, "content");
            if (!content_attr || std::string_view(content_attr.value()).empty()) return;
            // Points into the parsed document, so whatever is kept must be copied, as the series
            // name is.
            const std::string_view content = content_attr.value();
            const std::string_view n = name.value();
            if (n == "calibre:series") {
                m.series_name = std::string(content);
            } else if (n == "calibre:series_index") {
                m.series_number = parse_f64(content);
            } else if (n == "calibre:user_metadata") {
                apply_calibre_user_metadata(content, m, moods, tags, budget);
            } else if (n == "calibre:user_metadata:#pagecount") {
                // Replaces a page count found earlier, whereas the property form below only fills
                // a gap.
                if (auto value = calibre_column_value(content)) m.page_count = parse_i32(*value);
            }
            return;
        }

        pugi::xml_attribute property_attr = xml::attribute(node, "property");
        if (!property_attr) return;
        const std::string value = text_or_content();
        if (value.empty()) return;
        const std::string_view p = property_attr.value();
        if (is_page_count_property(p)) {
            // The first page count stands, whichever of the accepted properties carried it.
            if (!m.page_count) m.page_count = parse_i32(value);
        } else if (p == "rendition:layout") {
            if (value == "pre-paginated") m.fixed_layout = true;
        } else if (p == "folioark:subtitle") {
            if (!m.subtitle) m.subtitle = value;
        } else if (p == "folioark:series_total") {
            m.series_total = parse_i32(value);
        } else if (p == "calibre:user_metadata") {
            apply_calibre_user_metadata(value, m, moods, tags, budget);
        }
    }

    // Matching on the local name makes the result independent of the prefix a package binds, so
    // "dc:title" and "title" are treated alike. Elements with other names are skipped.
    void element(const pugi::xml_node& node) {
        const std::string_view name = xml::local_name(node);
        if (name == "title") {
            title(node);
        } else if (name == "creator") {
            creator(node);
        } else if (name == "subject") {
            auto text = element_text(node);
            if (text && !text->empty() && text->size() <= longest_subject) categories.add(*text);
        } else if (name == "date") {
            pugi::xml_attribute event = xml::attribute_ns(node, opf_namespace, "event");
            // A date marked with another event, such as a modification, is passed over. One
            // without an event counts as the publication date.
            const bool accepted = !event || is_blank(event.value()) || iequals_ascii(event.value(), "publication");
            if (accepted && !m.published_date) m.published_date = element_text(node);
        } else if (name == "language") {
            if (!m.language) m.language = element_text(node);
        } else if (name == "publisher") {
            if (!m.publisher) m.publisher = element_text(node);
        } else if (name == "description") {
            if (!m.description) {
                if (auto text = element_text(node)) m.description = strip_markup(*text);
            }
        } else if (name == "identifier") {
            if (auto text = element_text(node)) read_identifier(m, node, *text);
        } else if (name == "meta") {
            meta(node);
        }
    }

    // Runs once all elements have been read, because a refinement may stand before or after what
    // it refines.
    void finish() {
        for (const auto& [id, name] : pending_creators) {
            auto it = author_role.find(id);
            // No entry means that no role was given, and the creator counts as an author. An entry
            // that is false means only other roles were given, and the name is dropped.
            if (it == author_role.end() || it->second) authors.add(name);
        }
        for (const auto& [id, text] : titles_by_id) {
            auto type = title_types.find(id);
            if (type == title_types.end()) continue;
            // Titles are visited in document order, so the last one marked "main" or "subtitle"
            // wins. This also replaces a subtitle taken from a Calibre column.
            if (type->second == "main") m.title = text;
            else if (type->second == "subtitle") m.subtitle = text;
        }
        // The lists are taken only now, after the waiting creators have been added above.
        m.authors = authors.take();
        m.categories = categories.take();
        m.moods = moods.take();
        m.tags = tags.take();
    }
};

std::string_view skip_json_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return text.substr(i);
}

// The text of the object that starts at text[0] == '{', up to its matching '}'.
std::optional<std::string_view> balanced_object(std::string_view text) {
    // Braces inside strings do not count, so in {"a":"}"} the object ends at the second closing
    // brace, not the first. Text that runs out before the depth is back at zero gives nothing.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so that an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return text.substr(0, i + 1);
        }
    }
    return std::nullopt;
}

// Stores the value of one column; the caller has already trimmed it and ruled out empty and
// "null". Subtitle and page count only fill a gap, while the other single values replace what was
// there.
void apply_column(std::string_view key, const std::string& x, ExtractedMetadata& m, NameList& moods, NameList& tags,
                  core::budget::WorkBudget& budget) {
    if (key == "#subtitle") {
        if (!m.subtitle) m.subtitle = x;
    } else if (key == "#pagecount") {
        if (!m.page_count) m.page_count = parse_i32(x);
    } else if (key == "#series_total") {
        m.series_total = parse_i32(x);
    } else if (key == "#amazon_rating") {
        m.amazon_rating = parse_f64(x);
    } else if (key == "#goodreads_rating") {
        m.goodreads_rating = parse_f64(x);
    } else if (key == "#hardcover_rating") {
        m.hardcover_rating = parse_f64(x);
    } else if (key == "#lubimyczytac_rating") {
        m.lubimyczytac_rating = parse_f64(x);
    } else if (key == "#ranobedb_rating") {
        m.ranobedb_rating = parse_f64(x);
    } else if (key == "#amazon_review_count") {
        m.amazon_review_count = parse_i32(x);
    } else if (key == "#goodreads_review_count") {
        m.goodreads_review_count = parse_i32(x);
    } else if (key == "#hardcover_review_count") {
        m.hardcover_review_count = parse_i32(x);
    } else if (key == "#age_rating") {
        auto age = parse_i32(x);
        if (age && std::find(age_ratings.begin(), age_ratings.end(), *age) != age_ratings.end()) m.age_rating = age;
    } else if (key == "#content_rating") {
        // Compared and stored in upper case, so "Teen" is kept as "TEEN".
        std::string upper = text::to_upper(x);
        if (std::find(content_ratings.begin(), content_ratings.end(), upper) != content_ratings.end()) {
            m.content_rating = upper;
        }
    } else if (key == "#moods") {
        split_list_value(x, moods, budget);
    } else if (key == "#extra_tags") {
        split_list_value(x, tags, budget);
    }
}

}  // namespace

// Looks up each known column in the JSON and applies those that have a usable value. A column that
// is missing or malformed is skipped without affecting the others.
void apply_calibre_user_metadata(std::string_view json, ExtractedMetadata& m, NameList& moods, NameList& tags,
                                 core::budget::WorkBudget& budget) {
    json = text::trim(json);
    if (json.empty() || json.front() != '{') return;
    // A new column needs an entry here, a larger array size and a branch in apply_column. The
    // charge to the budget follows the size of this array.
    constexpr std::array<std::string_view, 15> keys{
        "#subtitle", "#pagecount", "#series_total", "#amazon_rating", "#amazon_review_count",
        "#goodreads_rating", "#goodreads_review_count", "#hardcover_rating", "#hardcover_review_count",
        "#lubimyczytac_rating", "#ranobedb_rating", "#age_rating", "#content_rating", "#moods", "#extra_tags"};
    // Each key is a search through the whole text: a package may carry many large copies.
    budget.work(json.size() * keys.size());
    for (std::string_view key : keys) {
        // With both quotes included, a key matches only as a complete string and not as part of a
        // longer name.
        const std::string quoted = "\"" + std::string(key) + "\"";
        auto pos = json.find(quoted);
        if (pos == std::string_view::npos) continue;
        std::string_view rest = skip_json_space(json.substr(pos + quoted.size()));
        // Only the first place where the key occurs is looked at; if no colon and object follow
        // it, the column is skipped.
        if (rest.empty() || rest.front() != ':') continue;
        rest = skip_json_space(rest.substr(1));
        if (rest.empty() || rest.front() != '{') continue;
        // Cutting out the column's own object keeps the value search from running on into the next
        // column.
        auto object = balanced_object(rest);
        if (!object) continue;
        auto value = calibre_column_value(*object);
        if (!value) continue;
        const std::string x(text::trim(*value));
        // A null written as a string, "null", gets past calibre_column_value and is caught here.
        if (x.empty() || x == "null") continue;
        apply_column(key, x, m, moods, tags, budget);
    }
}

// Reads the value that follows "#value#" in a column's object. Nothing is returned when the marker
// is missing or the value is null; an empty result means that the text ended right after the colon
// or the value itself was empty.
std::optional<std::string> calibre_column_value(std::string_view object) {
    object = text::trim(object);
    if (object.empty() || object.front() != '{') return std::nullopt;
    constexpr std::string_view marker = "\"#value#\"";
    auto pos = object.find(marker);
    if (pos == std::string_view::npos) return std::nullopt;
    std::string_view rest = skip_json_space(object.substr(pos + marker.size()));
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    rest = skip_json_space(rest.substr(1));
    if (rest.empty()) return std::string();
    if (rest.front() == '"') {
        auto close = rest.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(rest.substr(1, close - 1));
    }
    if (rest.front() == '[') {
        auto close = rest.find(']');
        // The list is returned as text with its brackets, which split_list_value later recognizes.
        // A list with no closing bracket is returned as far as it goes.
        return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
    }
    if (rest.starts_with("null")) return std::nullopt;
    // A bare value such as a number runs to the next blank, comma or brace: from 4.5, "x" the
    // token is 4.5. If none follows, it takes the rest of the text.
    auto end = rest.find_first_of(" \t\r\n,}");
    std::string_view token = rest.substr(0, end);
    if (token == "null") return std::nullopt;
    return std::string(token);
}

// Accepts both forms a column can have: ["dark", "slow"] and plain dark, slow each add the two
// names "dark" and "slow".
void split_list_value(std::string_view list, NameList& names, core::budget::WorkBudget& budget) {
    list = text::trim(list);
    if (list.empty()) return;
    const bool quoted_array = list.size() >= 2 && list.front() == '[' && list.back() == ']';
    if (quoted_array) list = text::trim(list.substr(1, list.size() - 2));
    // Piece by piece, so that the rest of a list past the bound is never split.
    while (!list.empty() && !names.full()) {
        const auto comma = list.find(',');
        std::string_view piece = text::trim(list.substr(0, comma));
        // After the last comma the list becomes empty, which ends the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Quotes are taken off only in the bracketed form; in a plain list they stay part of the
        // name.
        if (quoted_array && piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
            piece = text::trim(piece.substr(1, piece.size() - 2));
        }
        if (piece.empty()) continue;
        // Empty pieces have been skipped by now, so only names handed to the list are charged.
        budget.keep();
        names.add(piece);
    }
}

// Reads a whole package document into a record. Elements that are missing or not understood leave
// their fields unset; only XML that cannot be parsed is reported as a MediaError.
ExtractedMetadata read_package_metadata(std::string_view package_document, core::budget::WorkBudget& budget) {
    std::unique_ptr<pugi::xml_document> doc;
    try {
        doc = xml::parse(opf::strip_doctype(package_document), budget);
    } catch (const xml::ParseError& e) {
        throw MediaError::parse(std::string("Invalid OPF XML: ") + e.what());
    }
    Reader reader(budget);
    xml::for_each_element(*doc, [&](const pugi::xml_node& node) { reader.element(node); });
    reader.finish();
    // The explicit move is needed because a member of a local object is not moved by a plain
    // return, and the record would be copied.
    return std::move(reader.m);
}

}  // namespace folioark::media::processor::epub
