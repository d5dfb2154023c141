/*
 * Turns a shelf's JSON rule tree into one SQL condition over books, plus the joins and bound
 * values it needs. Text is parsed into groups and rules, measured against size limits, then
 * compiled depth first through a shared CompileContext that gathers binds, joins, unread-rule
 * messages and a group count. Binds must stay in the order of their "?" marks, so code that moves
 * condition text moves its values too. Saving goes through validate_filter_json, which throws on
 * the first problem; running goes through compile_filter_json, which logs it and returns an empty
 * result or skips the rule.
 */
#include "core/query/magic_shelf_filter.hpp"

#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/query/sql_text.hpp"
#include "platform/json/codecs.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/text_util.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>

namespace folioark::core::query::magic_shelf_filter {

namespace {

// The patterns below are built with escape_like.
constexpr std::string_view kLikeEscaped = "LIKE ? COLLATE NOCASE ESCAPE '\\'";

using json = nlohmann::json;

// --- small text helpers ------------------------------------------------------------------

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The pattern is picked at run time, so fmt::runtime is needed to get past fmt's compile-time
// format check. It serves to put a column name into a subquery template, because SQL takes no
// bound value in place of a column name; the callers pass fixed names.
std::string fill(std::string_view pattern, std::string_view text) {
    return fmt::format(fmt::runtime(pattern), text);
}

void warn_rule(std::string_view message, std::string_view op, std::string_view column) {
    log::warn(log_target, message, {{"operator", op}, {"column", column}});
}

// Shortest round-trip decimal of a double: "0.5", "1.0", "1e20".
std::string shortest(double v) {
    std::string out;
    folioark::json::append_shortest(out, v);
    return out;
}

// A decimal floating-point text: optional sign, digits with an optional point and fraction,
// optional exponent; or inf, infinity, nan in any case. No hex, no blanks.
std::optional<double> parse_decimal(std::string_view s) {
    // Checks the whole grammar by hand before strtod sees the text, because strtod alone would
    // also take leading blanks, hex and a valid start followed by other characters.
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    // The sign is already consumed, so "-Inf" compares as "inf" with `negative` set. The word
    // forms are settled here, before the digit scan, which would refuse them.
    const std::string rest = text::ascii_lower(s.substr(i));
    if (rest == "inf" || rest == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+"
    // end with zero digits and are refused.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        // An "e" must be followed by at least one digit: "1e5" passes, "1e" and "1e+" do not.
        if (exp_digits == 0) return std::nullopt;
    }
    // Anything left over makes the whole text no number, as in "12 weeks". relative_date_modifier
    // relies on this to tell a bare amount from an amount written with its unit.
    if (i != s.size()) return std::nullopt;
    // strtod reads up to a NUL, which a string_view does not promise, so it gets a terminated
    // copy.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
}

// Reads a whole text as a signed 64-bit integer, or nothing. "42", "+42" and "-42" pass; "", "+",
// "4.0", "42a" and numbers past the range do not. Blanks are refused too, so callers trim first.
std::optional<std::int64_t> parse_i64_text(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    if (s[0] == '+') i = 1;
    if (i == s.size()) return std::nullopt;
    if (s[i] == '-' && i == 1) return std::nullopt;  // "+-5"
    std::int64_t v = 0;
    const auto* first = s.data() + i;
    const auto* last = s.data() + s.size();
    // from_chars takes a leading '-' itself; a '+' was skipped above.
    if (*first != '-' && (*first < '0' || *first > '9')) return std::nullopt;
    // A minus must have a digit after it; the test for the end of the text comes first so that
    // first[1] is not read past it in "-".
    if (*first == '-' && (first + 1 == last || first[1] < '0' || first[1] > '9')) return std::nullopt;
    const auto [end, ec] = std::from_chars(first, last, v);
    // `ec` reports a number too large for 64 bits, such as 9223372036854775808, and `end` stopping
    // early reports trailing characters, as in "12x".
    if (ec != std::errc{} || end != last) return std::nullopt;
    return v;
}

// Saturating conversion toward zero, for amounts already known to be finite and >= 0.
std::int64_t saturate(double v) {
    // The literal has no exact double and rounds up to 2^63, the first value that does not fit.
    // Comparing with >= therefore catches it, and the cast below never meets a value outside the
    // range, which would be undefined behaviour.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

// --- parsing ---------------------------------------------------------------------------

json read_value(std::string_view text) {
    // Reads one JSON value of any shape into a plain tree. A ReadError goes on to the caller:
    // validate_filter_json turns it into a bad request, try_read_value into "no value".
    folioark::json::TextReader reader(text);
    json value;
    folioark::json::AnyCodec{}.read(reader, value);
    reader.finish();
    return value;
}

// Used where text that is not JSON is an ordinary case, as when unwrap_filter_json probes for
// another layer of quoting. Only ReadError is taken as that answer; other exceptions pass through.
std::optional<json> try_read_value(std::string_view text) {
    try {
        return read_value(text);
    } catch (const folioark::json::ReadError&) {
        return std::nullopt;
    }
}

// Words for error messages. Signed, unsigned and floating numbers have separate nlohmann types and
// share the default branch.
std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "a number";
    }
}

// There is no conversion: a number or null under `key` is refused with a message naming both. A
// "join" that is present but null is therefore an error, while an absent one keeps the group's
// default.
std::string require_string(const json& v, std::string_view key) {
    if (!v.is_string()) throw FilterParseError(fmt::format("invalid type: {} for `{}`, expected a string", type_name(v), key));
    return v.get<std::string>();
}

// Declared ahead because groups and their rule arrays are read by mutual recursion:
// nodes_from_array calls this for an inner group, and this calls nodes_from_array for its "rules".
GroupRule group_from_value(const json& object);

// Decides which reader an element gets. Only an object whose "type" is the text "group", in any
// case, is a group; whatever else it is, a missing or different "type" included, goes to
// rule_from_value, which then reports what does not fit a rule.
bool is_group_value(const json& element) {
    if (!element.is_object()) return false;
    const auto t = element.find("type");
    if (t == element.end() || !t->is_string()) return false;
    return text::ascii_iequals(t->get_ref<const std::string&>(), "group");
}

// Accepts a rule in two spellings: an array by position, such as ["title", "equals", "Dune"], or
// an object with keys. Field and operator are required in both and must be texts; the three
// operands are optional and are copied as raw JSON, since their meaning depends on the field,
// which is looked up only when the rule is compiled.
Rule rule_from_value(const json& element) {
    Rule rule;
    if (element.is_array()) {
        if (element.size() > 5) throw FilterParseError("invalid length, expected a rule of at most 5 elements");
        if (element.size() < 2) throw FilterParseError(fmt::format("invalid length {}, expected a rule of 5 elements", element.size()));
        rule.field = require_string(element[0], "field");
        rule.op = require_string(element[1], "operator");
        // Elements after the operator fill value, valueStart and valueEnd in that order, and a
        // shorter array leaves the later ones at Rule's defaults. A range with no plain value thus
        // needs a null in third place: ["pageCount", "in_between", null, 100, 200].
        if (element.size() > 2) rule.value = element[2];
        if (element.size() > 3) rule.value_start = element[3];
        if (element.size() > 4) rule.value_end = element[4];
        return rule;
    }
    if (!element.is_object()) throw FilterParseError(fmt::format("invalid type: {}, expected a rule or a group", type_name(element)));
    const auto field = element.find("field");
    if (field == element.end()) {
        // The usual slip: an inner group written like the root, without its "type".
        if (element.contains("rules")) {
            throw FilterParseError("missing field `field` (a group inside \"rules\" needs \"type\": \"group\")");
        }
        throw FilterParseError("missing field `field`");
    }
    const auto op = element.find("operator");
    if (op == element.end()) throw FilterParseError("missing field `operator`");
    rule.field = require_string(*field, "field");
    rule.op = require_string(*op, "operator");
    // Absent operands are left alone. Later code tests them with is_null, so an absent key and an
    // explicit null come to the same.
    if (const auto v = element.find("value"); v != element.end()) rule.value = *v;
    if (const auto v = element.find("valueStart"); v != element.end()) rule.value_start = *v;
    if (const auto v = element.find("valueEnd"); v != element.end()) rule.value_end = *v;
    return rule;
}

// Builds one node per element, in the order written. That order decides which finding is reported
// first and, apart from the reordering in join_group, the order of the SQL conditions.
std::vector<RuleNode> nodes_from_array(const json& rules) {
    if (!rules.is_array()) throw FilterParseError(fmt::format("invalid type: {} for `rules`, expected an array", type_name(rules)));
    std::vector<RuleNode> out;
    out.reserve(rules.size());
    for (const auto& element : rules) {
        RuleNode node;
        if (is_group_value(element)) node.group = group_from_value(element);
        else node.rule = rule_from_value(element);
        out.push_back(std::move(node));
    }
    return out;
}

// Both keys are optional. Without "join" the group keeps GroupRule's default, and without "rules"
// it holds no nodes and compiles to no condition.
GroupRule group_from_value(const json& object) {
    GroupRule group;
    if (const auto j = object.find("join"); j != object.end()) group.join = require_string(*j, "join");
    if (const auto r = object.find("rules"); r != object.end()) group.rules = nodes_from_array(*r);
    return group;
}

// The root is read key by key, so "join" or "rules" given twice there is refused; inside
// "rules" every element is a plain value first (a repeated key keeps its last value).
GroupRule parse_root(std::string_view text) {
    folioark::json::TextReader reader(text);
    GroupRule group;
    // The first character picks the form of the root: an object with keys, or an array holding the
    // join and then the rules. A result of -1 is the end of the text.
    const int c = reader.peek();
    if (c == '{') {
        bool seen_join = false, seen_rules = false;
        // The value is read before the key is looked at, because the reader has to get past it to
        // reach the next entry. Keys other than "join" and "rules" are read and dropped.
        reader.read_entries([&](const std::string& key) {
            json value;
            folioark::json::AnyCodec{}.read(reader, value);
            if (key == "join") {
                if (seen_join) throw FilterParseError("duplicate field `join`");
                seen_join = true;
                group.join = require_string(value, "join");
            } else if (key == "rules") {
                if (seen_rules) throw FilterParseError("duplicate field `rules`");
                seen_rules = true;
                group.rules = nodes_from_array(value);
            }
        });
    } else if (c == '[') {
        json value;
        folioark::json::AnyCodec{}.read(reader, value);
        // The array form is [join, rules], and both may be left out: [] is an empty group and
        // ["or"] a group with a join and no rules.
        if (value.size() > 2) throw FilterParseError("invalid length, expected a group of at most 2 elements");
        if (!value.empty()) group.join = require_string(value[0], "join");
        if (value.size() > 1) group.rules = nodes_from_array(value[1]);
    } else if (c == -1) {
        throw FilterParseError("EOF while parsing a value");
    } else {
        json value;
        // The value is read in full only so that the message can name its type; if it is
        // malformed, the ReadError from here is reported instead.
        folioark::json::AnyCodec{}.read(reader, value);
        throw FilterParseError(fmt::format("invalid type: {}, expected a rule group", type_name(value)));
    }
    reader.finish();
    return group;
}

// --- bounds ------------------------------------------------------------------------------

struct TreeSize {
    // Counts groups, rules and the elements of list operands together, so that one limit covers
    // both many rules and one rule with a long list.
    std::size_t nodes = 0;
    // Levels of groups, the root being level 1.
    int depth = 0;
    // In bytes, over the operand texts of the rules; field and operator names are not measured.
    std::size_t longest_text = 0;
    // The longest text a rule looks for within a field (a LIKE pattern).
    std::size_t longest_pattern = 0;
    // A text holding U+0000: the database reads a pattern only up to it, so "contains" such a
    // value would match every book.
    bool holds_nul = false;
};

// Keeps running maxima in `size`, so one TreeSize can be passed through the whole walk.
void measure_text(const std::string& text, TreeSize& size) {
    size.longest_text = std::max(size.longest_text, text.size());
    size.holds_nul = size.holds_nul || text.find('\0') != std::string::npos;
}

// Measures one operand. `pattern` is set for a value that will become a LIKE pattern, whose length
// has a limit of its own besides the general one.
void measure_operand(const json& v, TreeSize& size, bool pattern = false) {
    const auto text = [&](const std::string& t) {
        measure_text(t, size);
        if (pattern) size.longest_pattern = std::max(size.longest_pattern, t.size());
    };
    if (v.is_string()) {
        text(v.get_ref<const std::string&>());
    } else if (v.is_array()) {
        // Each element adds a node, as each may become a placeholder or a condition of its own. A
        // list of three texts adds 3 to the rule's own 1.
        size.nodes += v.size();
        for (const auto& element : v) {
            if (element.is_string()) text(element.get_ref<const std::string&>());
        }
    }
}

// The operators that look for their text within a field, by a LIKE pattern.
bool looks_within(std::string_view op) {
    return op == "contains" || op == "does_not_contain" || op == "starts_with" || op == "ends_with";
}

// Walks the tree depth first. A root with one rule holding a list of three values measures 5 nodes
// (1 group, 1 rule, 3 elements) at depth 1. Only `value` is measured as a pattern, since the range
// operands are not used in a LIKE.
void measure(const GroupRule& group, int depth, TreeSize& size) {
    size.depth = std::max(size.depth, depth);
    ++size.nodes;
    for (const auto& node : group.rules) {
        if (node.is_group()) {
            measure(node.group, depth + 1, size);
            continue;
        }
        ++size.nodes;
        measure_operand(node.rule->value, size, looks_within(node.rule->op));
        measure_operand(node.rule->value_start, size);
        measure_operand(node.rule->value_end, size);
    }
}

// Measures the parsed tree before anything is compiled and returns the first limit broken, or
// nothing. Each limit is itself allowed. Saving throws the message and compiling a stored filter
// logs it, so both apply the same limits.
std::optional<std::string> bounds_problem(const GroupRule& root) {
    TreeSize size;
    measure(root, 1, size);
    if (size.depth > max_group_depth) {
        return fmt::format("Filter JSON nests groups too deeply (more than {} levels)", max_group_depth);
    }
    if (size.nodes > max_filter_nodes) {
        return fmt::format("Filter JSON has too many rules and values (more than {})", max_filter_nodes);
    }
    if (size.longest_text > max_value_bytes) {
        return fmt::format("Filter JSON has a value longer than {} bytes", max_value_bytes);
    }
    if (size.longest_pattern > max_pattern_bytes) {
        return fmt::format("Filter JSON looks for a text longer than {} bytes (contains, does_not_contain, starts_with, "
                           "ends_with)",
                           max_pattern_bytes);
    }
    if (size.holds_nul) return std::string("Filter JSON has a value holding a NUL character");
    return std::nullopt;
}

// These names must match the catalogue entries of kind Date. A date field left out here would not
// be checked by window_problem, and an out-of-range window on it would be found only while
// compiling, where it turns into a condition that matches nothing.
bool is_date_field(std::string_view field) {
    return field == "addedOn" || field == "publishedDate" || field == "dateFinished" || field == "lastReadTime";
}

// Finds the first relative window that reaches back too far, such as value 3000 with valueEnd
// "years" against the limit of 2000. Only OutOfRange is reported here; an amount that cannot be
// read is left to value_problem. check_filter_bounds calls this, compile_filter_json does not.
std::optional<std::string> window_problem(const GroupRule& group) {
    for (const auto& node : group.rules) {
        if (node.is_group()) {
            if (auto p = window_problem(node.group)) return p;
            continue;
        }
        const Rule& r = *node.rule;
        if (!is_date_field(r.field) || (r.op != "within_last" && r.op != "older_than")) continue;
        if (relative_date_modifier(r.value, r.value_end).kind == RelativeModifier::Kind::OutOfRange) {
            return fmt::format("Relative date window out of range: {}", value_text(r.value));
        }
    }
    return std::nullopt;
}

// --- field catalogue ---------------------------------------------------------------------

enum class FieldKind { Text, Number, Date, Boolean, Mapping, Shelf, Library, FileType, Series, MetadataPresence };

// One field a rule can name and how it becomes SQL. The kind picks the compiler; the other members
// are read only by the kinds that need them.
struct FieldEntry {
    // The name as written in the JSON, matched exactly, case included.
    std::string_view name;
    // Decides which compile function handles the rule, which checks value_problem makes and how
    // rule_steps weighs it.
    FieldKind kind;
    std::string_view expr;  // for Mapping: the mapping table
    // True when the expression reads the `ubp` alias. compile_kind_rule then adds the join that
    // defines it; without the flag the statement would name an unknown table.
    bool progress = false;
    // For Mapping: the column of the mapping table that points to the entity's id.
    std::string_view id_column{};
    // For Mapping: the table whose `name` column the rule's texts are compared with.
    std::string_view entity_table{};
    // Read for Boolean fields only: whether the expression can be NULL, so that "not equal" and
    // the emptiness operators must allow for it.
    bool nullable = false;
};

// A correlated subquery giving one column of the book's audiobook file with the lowest id. ORDER
// BY with LIMIT 1 makes every audio field read the same file when a book has several, and a book
// without one yields NULL, which the operators treat as a missing value.
constexpr std::string_view audiobook_file_subquery =
    "(SELECT af.{} FROM book_file af WHERE af.book_id = b.id AND af.is_book = 1 AND af.book_type = 'AUDIOBOOK' ORDER BY "
    "af.id LIMIT 1)";
// The same for the book's first file of any type. File size and file type both read it, so they
// describe the same file.
constexpr std::string_view first_file_subquery =
    "(SELECT pf.{} FROM book_file pf WHERE pf.book_id = b.id AND pf.is_book = 1 ORDER BY pf.id LIMIT 1)";

// Markers for the computed expressions; everything else is the expression itself.
constexpr std::string_view k_read_status = "<readStatus>";
// A marker must have its own branch in field_expression, which otherwise returns the entry's text
// as it stands and would put the marker into the SQL.
constexpr std::string_view k_progress = "<readingProgress>";
constexpr std::string_view k_audio_codec = "<audio:codec>";
constexpr std::string_view k_audio_bitrate = "<audio:bitrate>";
constexpr std::string_view k_audio_duration = "<audio:duration_seconds>";
constexpr std::string_view k_audio_chapters = "<audio:chapter_count>";
constexpr std::string_view k_file_size = "<file:file_size_kb>";

// The list of fields a rule may name. Kinds with an empty expression build their whole condition
// in their own compiler. "genre" and "categories" are two names for the same mapping. A new Date
// field also has to be named in is_date_field.
const std::vector<FieldEntry>& catalogue() {
    // Built on the first call and kept for the life of the program, so the pointers from
    // find_field and the views from field_names stay valid.
    static const std::vector<FieldEntry> entries{
        {"title", FieldKind::Text, "bm.title"},
        {"subtitle", FieldKind::Text, "bm.subtitle"},
        {"language", FieldKind::Text, "bm.language"},
        {"narrator", FieldKind::Text, "bm.narrator"},
        {"publisher", FieldKind::Text, "bm.publisher"},
        {"isbn13", FieldKind::Text, "bm.isbn_13"},
        {"isbn10", FieldKind::Text, "bm.isbn_10"},
        {"seriesName", FieldKind::Text, "bm.series_name"},
        {"description", FieldKind::Text, "bm.description"},
        {"contentRating", FieldKind::Text, "bm.content_rating"},
        {"audiobookCodec", FieldKind::Text, k_audio_codec},
        {"readStatus", FieldKind::Text, k_read_status, true},
        {"seriesNumber", FieldKind::Number, "bm.series_number"},
        {"seriesTotal", FieldKind::Number, "bm.series_total"},
        {"pageCount", FieldKind::Number, "bm.page_count"},
        {"ageRating", FieldKind::Number, "bm.age_rating"},
        {"amazonRating", FieldKind::Number, "bm.amazon_rating"},
        {"goodreadsRating", FieldKind::Number, "bm.goodreads_rating"},
        {"hardcoverRating", FieldKind::Number, "bm.hardcover_rating"},
        {"audibleRating", FieldKind::Number, "bm.audible_rating"},
        {"lubimyczytacRating", FieldKind::Number, "bm.lubimyczytac_rating"},
        {"ranobedbRating", FieldKind::Number, "bm.ranobedb_rating"},
        {"amazonReviewCount", FieldKind::Number, "bm.amazon_review_count"},
        {"goodreadsReviewCount", FieldKind::Number, "bm.goodreads_review_count"},
        {"hardcoverReviewCount", FieldKind::Number, "bm.hardcover_review_count"},
        {"audibleReviewCount", FieldKind::Number, "bm.audible_review_count"},
        {"metadataScore", FieldKind::Number, "b.metadata_match_score"},
        {"personalRating", FieldKind::Number, "ubp.personal_rating", true},
        {"readingProgress", FieldKind::Number, k_progress, true},
        {"fileSize", FieldKind::Number, k_file_size},
        {"audiobookBitrate", FieldKind::Number, k_audio_bitrate},
        {"audiobookDuration", FieldKind::Number, k_audio_duration},
        {"audiobookChapterCount", FieldKind::Number, k_audio_chapters},
        {"addedOn", FieldKind::Date, "b.added_on"},
        {"publishedDate", FieldKind::Date, "bm.published_date"},
        {"dateFinished", FieldKind::Date, "ubp.date_finished", true},
        {"lastReadTime", FieldKind::Date, "ubp.last_read_time", true},
        {"isPhysical", FieldKind::Boolean, "COALESCE(b.is_physical, 0)", false, {}, {}, false},
        {"abridged", FieldKind::Boolean, "bm.abridged", false, {}, {}, true},
        {"tags", FieldKind::Mapping, "book_metadata_tag_mapping", false, "tag_id", "tag"},
        {"genre", FieldKind::Mapping, "book_metadata_category_mapping", false, "category_id", "category"},
        {"categories", FieldKind::Mapping, "book_metadata_category_mapping", false, "category_id", "category"},
        {"moods", FieldKind::Mapping, "book_metadata_mood_mapping", false, "mood_id", "mood"},
        {"authors", FieldKind::Mapping, "book_metadata_author_mapping", false, "author_id", "author"},
        {"shelf", FieldKind::Shelf, ""},
        {"library", FieldKind::Library, ""},
        {"fileType", FieldKind::FileType, ""},
        {"seriesStatus", FieldKind::Series, ""},
        {"seriesGaps", FieldKind::Series, ""},
        {"seriesPosition", FieldKind::Series, ""},
        {"metadataPresence", FieldKind::MetadataPresence, ""},
    };
    return entries;
}

// Returns null for a name that is not in the catalogue. compile_rule reports that as an unread
// rule, and rule_steps counts it as costing nothing.
const FieldEntry* find_field(std::string_view name) {
    for (const auto& e : catalogue()) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::string audio_subquery(std::string_view column) { return fill(audiobook_file_subquery, column); }

// Gives the SQL a rule compares, resolving the markers. No expression holds a "?", which lets the
// operator compilers write it twice in one condition, as in "(x IS NULL OR x != ?)", without
// binding anything more.
std::string field_expression(const FieldEntry& e, std::string_view op, const CompileContext& ctx) {
    if (e.expr == k_read_status) {
        // A book without a progress row has a NULL status. Comparisons see it as 'UNSET', so
        // "equals UNSET" finds such books; the two emptiness operators need the bare column,
        // because the replaced one would never be empty.
        return op == "is_empty" || op == "is_not_empty" ? "ubp.read_status" : "COALESCE(ubp.read_status, 'UNSET')";
    }
    if (e.expr == k_progress) {
        // SQLite's MAX with several arguments is NULL as soon as one of them is, so each source
        // falls back to 0 by itself. With 40 percent in one source and nothing in the others the
        // result is 40. The user id is written into the text as a number, which keeps it out of
        // the bind order.
        return fmt::format(
            "MAX(COALESCE(ubp.koreader_progress_percent, 0), COALESCE(ubp.kobo_progress_percent, 0), "
            "COALESCE((SELECT MAX(fp.progress_percent) FROM user_book_file_progress fp JOIN book_file bf ON bf.id = "
            "fp.book_file_id WHERE fp.user_id = {} AND bf.book_id = b.id), 0))",
            ctx.user_id);
    }
    if (e.expr == k_audio_codec) return audio_subquery("codec");
    if (e.expr == k_audio_bitrate) return audio_subquery("bitrate");
    if (e.expr == k_audio_duration) return audio_subquery("duration_seconds");
    if (e.expr == k_audio_chapters) return audio_subquery("chapter_count");
    if (e.expr == k_file_size) return fill(first_file_subquery, "file_size_kb");
    return std::string(e.expr);
}

std::string compile_kind_rule(const FieldEntry* e, const Rule& rule, CompileContext& ctx);

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Operators that read no value.
bool takes_no_value(std::string_view op) { return op == "is_empty" || op == "is_not_empty"; }

// Decides what a boolean rule may hold when it is saved: true or false, the integers 0 and 1, or
// those words and digits as text in any case. It is stricter than value_truthy, which reads
// whatever it does not recognise as false; "yes" is reported here instead of silently meaning
// false.
bool is_boolean_value(const json& v) {
    if (v.is_boolean()) return true;
    if (v.is_number_integer() || v.is_number_unsigned()) return v == 0 || v == 1;
    if (!v.is_string()) return false;
    const std::string t = text::to_lower(text::trim(v.get_ref<const std::string&>()));
    return t == "true" || t == "false" || t == "1" || t == "0";
}

// JSON spelling for messages, so the text "5" shows its quotes and can be told from the number 5.
std::string shown(const json& v) { return folioark::json::write_json(v); }

// One text, number or true/false: what a rule compares a field with.
bool is_scalar_value(const json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// The operators that compare a text field with a list of values as well as with one.
bool takes_a_list(std::string_view op) {
    return op == "equals" || op == "not_equals" || op == "includes_any" || op == "excludes_all" || op == "includes_all";
}

// A date as the catalogue's date functions read it: YYYY-MM-DD (month 01-12, day 01-31), then
// nothing, or after a "T" or a space HH:MM, :SS and a fraction if wanted, and "Z" or an offset
// of at most 14 hours (+HH:MM) if wanted; spaces may follow. Anything else they read as no date at all, and a rule over it
// would match nothing.
bool is_date_value(const json& v) {
    if (!v.is_string()) return false;
    std::string_view t = v.get_ref<const std::string&>();
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // Checks that `n` digits stand at position `at` and that their value lies within low and high.
    // A text too short for them fails, so callers can ask about a position without testing the
    // length first.
    const auto number = [&t](std::size_t at, std::size_t n, int low, int high) {
        if (t.size() < at + n) return false;
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            value = value * 10 + (t[i] - '0');
        }
        return value >= low && value <= high;
    };
    // The length test comes first because t[4] and t[7] are read directly. The day is checked
    // against 31 whatever the month.
    if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !number(0, 4, 0, 9999) || !number(5, 2, 1, 12) ||
        !number(8, 2, 1, 31)) {
        return false;
    }
    if (t.size() == 10) return true;
    if (t[10] != 'T' && t[10] != ' ') return false;
    if (t.size() < 16 || t[13] != ':' || !number(11, 2, 0, 23) || !number(14, 2, 0, 59)) return false;
    // Position just after "YYYY-MM-DDTHH:MM". From here on, `at` marks how far the text has been
    // accepted.
    std::size_t at = 16;
    if (at < t.size() && t[at] == ':') {
        if (!number(at + 1, 2, 0, 59)) return false;
        // Steps over ":SS". A fraction is looked for only inside this branch, so "10:30.5" without
        // seconds is refused by the zone test below.
        at += 3;
        if (at < t.size() && t[at] == '.') {
            const std::size_t first = ++at;
            while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
            // A point needs at least one digit after it.
            if (at == first) return false;
        }
    }
    // Whatever remains must be a complete zone, so any stray trailing text ends up refused here.
    const std::string_view zone = t.substr(at);
    if (zone.empty() || zone == "Z" || zone == "z") return true;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !number(at + 1, 2, 0, 14) ||
        !number(at + 4, 2, 0, 59)) {
        return false;
    }
    // The offset moves the time to UTC: past the last day of year 9999 there is no date.
    const auto two = [&t](std::size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
    // Minutes east of UTC, negative for a "-" zone: "+02:30" gives 150 and "-01:00" gives -60. The
    // digits were checked just above, so `two` can read them without tests.
    const int offset = (two(at + 1) * 60 + two(at + 4)) * (zone[0] == '+' ? 1 : -1);
    // UTC is the local time minus the offset. For "9999-12-31T23:30-01:00" this is 1410 + 60 =
    // 1470, not below the 1440 minutes of a day, so the time falls into year 10000 and is refused.
    const int minutes = two(11) * 60 + two(14) - offset;
    const std::string_view day = t.substr(0, 10);
    return !(day == "9999-12-31" && minutes >= 24 * 60);
}

// Why a rule's value cannot be read as its field and operator need it: missing where the
// operator reads one, an object, a number field's non-number, a boolean field's non-boolean,
// an id field's non-integer, a word outside the field's words, an unknown period unit, a date
// that is not one, a list where one text is read or a list holding more than texts. None
// for a value the compiler reads as written (operators it does not know are its own finding).
std::optional<std::string> value_problem(const FieldEntry& e, const Rule& rule) {
    // Called by compile_rule after the condition is built, and only when the operator was known.
    // It writes no SQL; its message ends up in ctx.unread, which makes a save fail while a stored
    // filter still runs with the condition it got.
    const std::string_view op = rule.op;
    const std::string& field = rule.field;
    // Comes before the test for operators that take no value, so an object is refused even beside
    // is_empty.
    for (const json* v : {&rule.value, &rule.value_start, &rule.value_end}) {
        if (v->is_object()) return fmt::format("`{}` takes no object as its value", field);
    }
    if (takes_no_value(op)) return std::nullopt;
    const bool between = op == "in_between";
    // "this_period" without a period is the year.
    if (!between && rule.value.is_null() && !(e.kind == FieldKind::Date && op == "this_period")) {
        return fmt::format("`{}` `{}` needs a value", field, op);
    }
    // Applies a test to a single value or to every element of a list. An empty list passes, as the
    // compilers give it a meaning of their own: it matches nothing for "in" operators and
    // everything for the others.
    const auto each = [](const json& v, auto&& test) {
        if (!v.is_array()) return test(v);
        for (const auto& element : v) {
            if (!test(element)) return false;
        }
        return true;
    };
    switch (e.kind) {
        case FieldKind::Number: {
            const auto number = [](const json& v) { return value_number(v).has_value(); };
            if (between) {
                // A missing valueStart is replaced by value, as in compile_number_rule. One that
                // is present but not a number is reported here, even when value could have served.
                const json& low = rule.value_start.is_null() ? rule.value : rule.value_start;
                if (!number(low) || !number(rule.value_end)) {
                    return fmt::format("`{}` `in_between` needs two numbers (valueStart and valueEnd)", field);
                }
                return std::nullopt;
            }
            if (!number(rule.value)) return fmt::format("`{}` needs a number, not {}", field, shown(rule.value));
            return std::nullopt;
        }
        case FieldKind::Date: {
            if (between) {
                // The same fallback as compile_date_rule uses, so what is checked is the bound
                // that will be bound.
                const json& low = rule.value_start.is_null() ? rule.value : rule.value_start;
                if (!is_date_value(low) || !is_date_value(rule.value_end)) {
                    return fmt::format("`{}` `in_between` needs two dates (valueStart and valueEnd, YYYY-MM-DD)", field);
                }
                return std::nullopt;
            }
            if (op == "within_last" || op == "older_than") {
                // Uses the same function as the compiler, so both agree on what an amount and a
                // unit are. OutOfRange gets no message here, since window_problem handles it.
                const auto modifier = relative_date_modifier(rule.value, rule.value_end);
                if (modifier.kind == RelativeModifier::Kind::NoAmount) {
                    return fmt::format("`{}` `{}` needs an amount, not {}", field, op, shown(rule.value));
                }
                if (!modifier.known_unit) {
                    // Both operands are shown because the unit may come from either. Value 5 with
                    // valueEnd "fortnights" reads: unknown period unit in 5 "fortnights".
                    return fmt::format("`{}` `{}` has an unknown period unit in {}{}", field, op, shown(rule.value),
                                       rule.value_end.is_null() ? "" : " " + shown(rule.value_end));
                }
                return std::nullopt;
            }
            if (op == "this_period") {
                // compile_date_rule treats every word other than week and month as the year, so a
                // word like "decade" has to be caught here for a save to refuse it.
                const std::string period = text::to_lower(text::trim(value_text(rule.value)));
                if (!rule.value.is_null() && (!rule.value.is_string() || !is_one_of(period, {"week", "month", "year"}))) {
                    return fmt::format("`{}` `this_period` needs week, month or year, not {}", field, shown(rule.value));
                }
                return std::nullopt;
            }
            if (!is_date_value(rule.value)) return fmt::format("`{}` needs a date (YYYY-MM-DD), not {}", field, shown(rule.value));
            return std::nullopt;
        }
        case FieldKind::Boolean:
            if (!is_boolean_value(rule.value)) return fmt::format("`{}` needs true or false, not {}", field, shown(rule.value));
            return std::nullopt;
        case FieldKind::Shelf:
        case FieldKind::Library:
            // integer_id_list drops elements that are no ids without a word. [1, "2"] passes here;
            // [1, "x"] is reported, where the compiler alone would go on with shelf 1.
            if (!each(rule.value, [](const json& v) { return is_integer_value(v); })) {
                return fmt::format("`{}` needs ids (whole numbers), not {}", field, shown(rule.value));
            }
            return std::nullopt;
        case FieldKind::Series: {
            // These words must be kept in step with the branches of compile_series_rule, which
            // turns a word it does not know into "1 = 0".
            const std::string word = text::to_lower(text::trim(value_text(rule.value)));
            bool known = false;
            if (field == "seriesStatus") known = is_one_of(word, {"reading", "not_started", "fully_read", "completed", "ongoing"});
            else if (field == "seriesGaps") known = is_one_of(word, {"any_gap", "missing_first", "missing_latest", "duplicate_number"});
            else known = is_one_of(word, {"first_in_series", "last_in_series", "next_unread"});
            if (!known) return fmt::format("`{}` has no value {}", field, shown(rule.value));
            return std::nullopt;
        }
        case FieldKind::Text:
        case FieldKind::Mapping:
        case FieldKind::FileType:
            // Five operators read a list. The rest, such as contains and starts_with, take one
            // text; compile_text_rule would turn a list there into its JSON spelling and search
            // for that.
            if (takes_a_list(op)) {
                if (!each(rule.value, is_scalar_value)) {
                    return fmt::format("`{}` `{}` needs a text or a list of texts, not {}", field, op, shown(rule.value));
                }
            } else if (!is_scalar_value(rule.value)) {
                return fmt::format("`{}` `{}` needs one text, not {}", field, op, shown(rule.value));
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Compiles one rule and records in ctx.unread why it could not be read as written. The two results
// are independent: a rule may yield a condition and a message, and an empty text means it adds no
// condition at all. validate_filter_json refuses a tree with any message, while
// compile_filter_json does not look at them.
std::string compile_rule(const Rule& rule, CompileContext& ctx) {
    const FieldEntry* e = find_field(rule.field);
    if (!e) {
        log::warn(log_target, "Unsupported magic shelf rule field, skipping rule",
                  {{"field", rule.field}, {"operator", rule.op}});
        ctx.unread.push_back(fmt::format("unknown field `{}`", rule.field));
        return {};
    }
    // The flag belongs to the context shared by the whole tree, so it is cleared before and after
    // each rule; otherwise one unknown operator would be blamed on later rules too.
    ctx.unknown_operator = false;
    std::string text = compile_kind_rule(e, rule, ctx);
    // A boolean field's compiler has no context: an empty condition there is an unknown operator.
    if (ctx.unknown_operator || (text.empty() && e->kind == FieldKind::Boolean)) {
        ctx.unread.push_back(fmt::format("unknown operator `{}` for field `{}`", rule.op, rule.field));
    } else if (auto problem = value_problem(*e, rule)) {
        ctx.unread.push_back(std::move(*problem));
    }
    ctx.unknown_operator = false;
    return text;
}

// Hands the rule to the compiler for its kind. An empty result means the operator or the value
// could not be used.
std::string compile_kind_rule(const FieldEntry* e, const Rule& rule, CompileContext& ctx) {
    // The join goes in here for every expression that reads `ubp` through the catalogue.
    // next_unread and the personalRating presence test use the alias without this flag and add the
    // join themselves.
    if (e->progress) ensure_progress_join(ctx);
    switch (e->kind) {
        case FieldKind::Text: return compile_text_rule(field_expression(*e, rule.op, ctx), rule.op, rule.value, ctx);
        case FieldKind::Number:
            return compile_number_rule(field_expression(*e, rule.op, ctx), rule.op, rule.value, rule.value_start,
                                       rule.value_end, ctx);
        case FieldKind::Date:
            return compile_date_rule(field_expression(*e, rule.op, ctx), rule.op, rule.value, rule.value_start,
                                     rule.value_end, ctx);
        // Takes the catalogue expression directly, not through field_expression, so a Boolean
        // entry cannot use one of the markers.
        case FieldKind::Boolean: return compile_boolean_rule(e->expr, e->nullable, rule.op, rule.value);
        case FieldKind::Mapping:
            return compile_mapping_rule(e->expr, e->id_column, e->entity_table, rule.op, rule.value, ctx);
        case FieldKind::Shelf: return compile_shelf_rule(rule.op, rule.value, ctx);
        case FieldKind::Library: return compile_library_rule(rule.op, rule.value, ctx);
        case FieldKind::FileType: return compile_file_type_rule(rule.op, rule.value, ctx);
        case FieldKind::Series: return compile_series_rule(rule.field, rule.op, rule.value, ctx);
        case FieldKind::MetadataPresence: return metadata_presence_condition(rule.op, rule.value, ctx);
    }
    return {};
}

// Joins conditions that must all hold and keeps them enclosed. Callers turn an empty list into "1
// = 1" before they get here, so there is at least one part.
std::string wrap_and(const std::vector<std::string>& parts) {
    return parts.size() == 1 ? "(" + parts.front() + ")" : balanced_join(parts, " AND ");
}

}  // namespace

// --- reading and checking ------------------------------------------------------------------

std::string unwrap_filter_json(std::string_view text) {
    // A filter may arrive as JSON text that itself holds JSON text. Each turn removes one layer of
    // quoting and stops at the first text that is not a JSON string. Text that is no JSON at all
    // comes back as it is, for the parser to report.
    std::string current = trimmed(text);
    for (int i = 0; i < 3; ++i) {
        const auto value = try_read_value(current);
        if (!value || !value->is_string()) break;
        current = value->get<std::string>();
    }
    return current;
}

// Gives callers one exception type for both a malformed text and a tree of the wrong shape.
GroupRule parse_filter_json(std::string_view text) {
    const std::string unwrapped = unwrap_filter_json(text);
    try {
        return parse_root(unwrapped);
    } catch (const folioark::json::ReadError& e) {
        throw FilterParseError(e.what());
    }
}

// Runs the compiler only for its findings and throws the SQL away, so a default context is enough.
// The first finding comes from the first fault met in tree order, where a group's join is checked
// before its rules.
std::optional<std::string> unreadable_rule(const GroupRule& root) {
    CompileContext ctx;
    join_conditions(root, ctx);
    if (ctx.unread.empty()) return std::nullopt;
    return ctx.unread.front();
}

int parser_depth(std::string_view where) {
    // An entry for a parenthesis that opens the text or follows another, three for one after
    // an operator or a word ("x AND (", "b.id IN ("): what SQLite's parser keeps meanwhile.
    std::vector<int> open;
    // Traced: in "(x = 1 AND (y = 2))" the first parenthesis counts 1 and the second, after a
    // word, 3, so the depth is 4. Written "((y = 2) AND x = 1)", both count 1 and the depth is 2.
    // join_group uses this difference when it orders its parts.
    int depth = 0, deepest = 0;
    bool quoted = false;
    // Starts as if a parenthesis had just been read, so one that opens the text counts 1.
    char previous = '(';
    for (const char c : where) {
        // Parentheses inside a quoted literal are not syntax and must not count. A doubled quote
        // inside a literal switches the flag twice and so leaves it as it was.
        if (c == '\'') quoted = !quoted;
        if (quoted || c == '\'') {
            previous = '\'';
            continue;
        }
        if (c == '(') {
            open.push_back(previous == '(' ? 1 : 3);
            depth += open.back();
            deepest = std::max(deepest, depth);
        } else if (c == ')' && !open.empty()) {
            // Takes off exactly what the matching parenthesis added, which is why the weights are
            // kept on a stack.
            depth -= open.back();
            open.pop_back();
        }
        // Blanks are passed over, so "( (" is treated like "((".
        if (c != ' ') previous = c;
    }
    return deepest;
}

namespace {

// --- cost --------------------------------------------------------------------------------

// What reading a rule's field costs a book, in steps: a column of the book's rows, one of the
// reader's progress row, a file's column (a subquery for each book), the reading progress (the
// largest of three, one of them a subquery), a pattern over a long text (one step, but the
// time of many).
std::uint64_t field_steps(const FieldEntry& e, std::string_view op) {
    // Must come before the test of `progress` below: the reading progress entry has that flag too
    // and would otherwise be weighed as a plain column at 12.
    if (e.expr == k_progress) return 40;
    if (e.expr == k_audio_codec || e.expr == k_audio_bitrate || e.expr == k_audio_duration || e.expr == k_audio_chapters ||
        e.expr == k_file_size || e.kind == FieldKind::FileType) {
        return 18;
    }
    if (e.progress) return 12;
    const bool pattern = is_one_of(op, {"contains", "does_not_contain", "starts_with", "ends_with"});
    // Only this field is weighed as a long text, and only for the pattern operators; an equality
    // on it counts as an ordinary column.
    if (e.name == "description" && pattern) return 40;
    return 1;
}

// Each series question is one grouped subquery over every book in a series, read once a
// statement: about this much a book of the catalogue.
std::uint64_t series_steps(std::string_view field, std::string_view word) {
    // The dearer words are those built on the announced total, which needs a window function over
    // every series: completed, ongoing and, below, missing_latest.
    if (field == "seriesStatus") return word == "reading" ? 60 : word == "completed" || word == "ongoing" ? 130 : 75;
    if (field == "seriesGaps") return word == "missing_latest" ? 130 : 90;
    return word == "next_unread" ? 110 : 95;
}

// Estimates what one rule costs per book, in the same units as field_steps. `title equals "Dune"`
// is 1 for the column plus 5 for the test, 6 in all; not_equals writes the column twice and gives
// 7; includes_all with a list of three gives 3 * (1 + 5 + 6) = 36.
std::uint64_t rule_steps(const Rule& rule) {
    const FieldEntry* e = find_field(rule.field);
    // A rule the compiler skips adds no condition.
    if (!e) return 0;
    const std::string_view op = rule.op;
    // An empty list counts as one value, so a rule over it is not weighed at zero.
    const std::uint64_t values = rule.value.is_array() ? std::max<std::uint64_t>(rule.value.size(), 1) : 1;
    // The operators that write the field twice ("is null or is not"), those that look a list
    // up (once, whatever its length), and includes_all, a test for each value.
    const bool twice = is_one_of(op, {"not_equals", "does_not_contain", "excludes_all"});
    const bool list = rule.value.is_array() || is_one_of(op, {"includes_any", "excludes_all"});
    const std::uint64_t each = op == "includes_all" ? values : 1;
    constexpr std::uint64_t test = 5;
    constexpr std::uint64_t lookup = 6;
    switch (e->kind) {
        case FieldKind::Series: return series_steps(rule.field, text::to_lower(text::trim(value_text(rule.value))));
        // A flat figure whichever field is named: the dearest case, audiobookCodec, writes its
        // file subquery of 18 steps twice in one test.
        case FieldKind::MetadataPresence: return 2 * 18 + test;
        // A subquery over a mapping or shelf table, read once a statement (a few rows a book),
        // then looked up; a pattern is matched against the name of every row, once a value.
        case FieldKind::Mapping:
            // One pass over the mapping plus one pattern match per value: three texts give 25 + 30
            // = 55.
            if (is_one_of(op, {"contains", "does_not_contain", "starts_with", "ends_with"})) return 25 + 10 * values;
            // includes_all writes a subquery for each value, so three names cost 75; the other
            // operators use one subquery however long their list is.
            return each * 25;
        case FieldKind::Shelf: return each * 25;
        default: break;
    }
    // The whole bracket is repeated for includes_all, since compile writes a separate comparison
    // for each value.
    return each * ((twice ? 2 : 1) * field_steps(*e, op) + test + (list ? lookup : 0));
}

// Sums the rules and adds one step for each inner group. Group joins make no difference, and no
// saving is assumed from conditions that cut the evaluation short.
std::uint64_t tree_steps(const GroupRule& group) {
    std::uint64_t steps = 0;
    for (const auto& node : group.rules) steps += node.is_group() ? 1 + tree_steps(node.group) : rule_steps(*node.rule);
    return steps;
}

std::string nesting_problem() {
    return "Filter JSON nests its conditions too deeply to run (several deep groups side by side at many levels)";
}

// Why a compiled condition would not run: nested past the parser, or too many groups to plan.
std::optional<std::string> compiled_problem(const CompileContext& ctx, std::string_view where) {
    // Both figures exist only after compiling: ctx.groups is raised by join_group, and the depth
    // is read off the finished text. It must therefore be called after join_conditions, with the
    // same context.
    if (ctx.groups > max_filter_groups) {
        return fmt::format("Filter JSON holds too many groups (more than {} once groups of the same join are merged)",
                           max_filter_groups);
    }
    if (parser_depth(where) > max_parser_depth) return nesting_problem();
    return std::nullopt;
}

}  // namespace

// The scan's own cost is always included, so a filter without rules still has a cost above that of
// its tree.
std::uint64_t steps_per_book(const GroupRule& root) { return scan_steps_per_book + tree_steps(root); }

// The names in catalogue order. The views point at literals and outlive the returned vector.
std::vector<std::string_view> field_names() {
    std::vector<std::string_view> out;
    for (const auto& e : catalogue()) out.push_back(e.name);
    return out;
}

// The size limits come first, so the walk over date windows sees only a tree already known to be
// within them. Both failures are thrown as bad requests.
void check_filter_bounds(const GroupRule& root) {
    if (auto problem = bounds_problem(root)) throw ApiError::bad_request(*problem);
    if (auto problem = window_problem(root)) throw ApiError::bad_request(*problem);
}

// Checks a filter for saving and returns the text to store. It accepts an object or a text holding
// one, then goes through every step a later compile would: parse, measure, compile and check the
// result. What this accepts will therefore not be dropped later for its shape or its size.
std::string validate_filter_json(const nlohmann::json& value) {
    json object;
    if (value.is_object()) {
        object = value;
    } else if (value.is_string()) {
        // A text may be quoted more than once; the layers are taken off before it is read as an
        // object.
        const std::string text = unwrap_filter_json(value.get_ref<const std::string&>());
        try {
            object = read_value(text);
        } catch (const folioark::json::ReadError& e) {
            throw ApiError::bad_request(fmt::format("Invalid filter JSON: {}", e.what()));
        }
        if (!object.is_object()) throw ApiError::bad_request("Filter JSON must be a rule group object");
    } else {
        throw ApiError::bad_request("Filter JSON must be a rule group object");
    }
    // nlohmann keeps object keys sorted, so the written text has its keys in byte order.
    std::string normalised = folioark::json::write_json(object);
    // A tree the rule language cannot read would compile to no condition, and a shelf saved
    // with it would match nothing while its save said it succeeded.
    GroupRule root;
    try {
        // Reads the text that will be stored, not the one received, so what is checked is what
        // will be compiled later. parse_root is called directly, as there is no quoting left to
        // remove, and so both exception types have to be caught here.
        root = parse_root(normalised);
    } catch (const FilterParseError& e) {
        throw ApiError::bad_request(fmt::format("Filter JSON could not be read: {}", e.what()));
    } catch (const folioark::json::ReadError& e) {
        throw ApiError::bad_request(fmt::format("Filter JSON could not be read: {}", e.what()));
    }
    // Must come before join_conditions, whose recursion and output grow with the tree.
    check_filter_bounds(root);
    // Users are left at the context's defaults: the SQL serves only the checks below and is then
    // dropped.
    CompileContext ctx;
    const std::string where = join_conditions(root, ctx);
    if (!ctx.unread.empty()) {
        throw ApiError::bad_request(fmt::format("Filter JSON has a rule that could not be read: {}", ctx.unread.front()));
    }
    if (auto problem = compiled_problem(ctx, where)) throw ApiError::bad_request(*problem);
    return normalised;
}

// --- compiling -------------------------------------------------------------------------

CompiledFilter compile_filter_json(std::string_view filter_text, std::int64_t user_id,
                                   std::optional<std::int64_t> owner_id) {
    // Compiles a stored filter for a reader. A text that cannot be parsed, breaks a limit or
    // compiles to something too deep gives an empty CompiledFilter and a log entry, not an
    // exception, so one stored filter does not stop the statement that asked for it. Single rules
    // that cannot be compiled are skipped while the rest still apply.
    GroupRule root;
    try {
        root = parse_filter_json(filter_text);
    } catch (const FilterParseError& e) {
        log::warn(log_target, "Failed to parse magic shelf filter JSON", {{"e", e.what()}});
        return {};
    }
    // Date windows are not checked at this point; compile_date_rule turns one that is out of range
    // into "1 = 0".
    if (auto problem = bounds_problem(root)) {
        log::warn(log_target, "Magic shelf filter exceeds its bounds, skipping", {{"e", *problem}});
        return {};
    }
    CompileContext ctx;
    ctx.user_id = user_id;
    // The owner decides which named shelves count, the user whose progress and libraries are read.
    // Without a given owner they are the same person.
    ctx.owner_id = owner_id.value_or(user_id);
    std::string where = join_conditions(root, ctx);
    // Stored before the bounds, such a condition would fail (or take without end to plan) every
    // statement that reads it, the counts of every user who may see the shelf among them.
    if (auto problem = compiled_problem(ctx, where)) {
        log::warn(log_target, "Magic shelf filter exceeds its bounds, skipping", {{"e", *problem}});
        return {};
    }
    CompiledFilter out;
    out.joins = std::move(ctx.joins);
    out.binds = std::move(ctx.binds);
    // A tree without any usable condition leaves where_clause unset, so the caller can tell that
    // from a condition it must add.
    if (!where.empty()) out.where_clause = std::move(where);
    return out;
}

MagicShelfFilterSql magic_shelf_filter_sql(std::string_view filter_text, std::int64_t user_id,
                                           std::optional<std::int64_t> owner_id) {
    // The same result with the joins as one text. The joins carry no placeholders, so the binds
    // belong to the where clause alone.
    CompiledFilter compiled = compile_filter_json(filter_text, user_id, owner_id);
    return {join(compiled.joins, " "), std::move(compiled.binds), std::move(compiled.where_clause)};
}

namespace {

// A compiled part of a group and the range of `ctx.binds` its placeholders take, in order.
struct Part {
    std::string text;
    // Half open, as positions in ctx.binds: a part with two values starting at 4 has 4 and 6. A
    // part without placeholders has equal ends.
    std::size_t binds_begin = 0, binds_end = 0;
};

// The compiled parts of a group, an inner group of the same join spliced in: "a AND (b AND c)"
// is "a AND b AND c", and nests one level less.
// A join other than "and" or "or" (in any case, or none) is read as "and"; a save names it.
void check_join(const GroupRule& group, CompileContext& ctx) {
    if (!group.join.empty() && !text::ascii_iequals(group.join, "and") && !text::ascii_iequals(group.join, "or")) {
        ctx.unread.push_back(fmt::format("unknown join `{}` (expected \"and\" or \"or\")", group.join));
    }
}

// Gathers the conditions of a group into one flat list. An inner group is spliced in when its join
// means the same as the outer one; otherwise compile_node makes it a single part of its own.
// Flattening cannot change the answer, as AND and OR are associative.
void collect_parts(const GroupRule& group, bool is_or, CompileContext& ctx, std::vector<Part>& parts) {
    check_join(group, ctx);
    for (const auto& node : group.rules) {
        // An unknown or missing join compares as "not or", hence as AND, matching what join_group
        // does. Empty groups are not spliced but go through compile_node, which checks their join
        // and yields nothing.
        if (node.is_group() && !node.group.rules.empty() && text::ascii_iequals(node.group.join, "or") == is_or) {
            collect_parts(node.group, is_or, ctx, parts);
            continue;
        }
        // Taken before compiling, so whatever the node adds to ctx.binds falls within its range. A
        // compiler that returns no text must not have bound anything: the value would belong to no
        // part, and the later placeholders would read the wrong ones.
        const std::size_t begin = ctx.binds.size();
        if (auto text = compile_node(node, ctx)) parts.push_back({std::move(*text), begin, ctx.binds.size()});
    }
}

// The group's condition, and whether it is already enclosed in parentheses of its own.
std::string join_group(const GroupRule& group, CompileContext& ctx, bool& enclosed) {
    enclosed = false;
    if (group.rules.empty()) {
        check_join(group, ctx);
        return {};
    }
    const bool is_or = text::ascii_iequals(group.join, "or");
    const std::string_view separator = is_or ? " OR " : " AND ";
    // The group owns every bind from here to the end of the vector, which is what allows it to
    // rewrite that stretch below.
    const std::size_t binds_begin = ctx.binds.size();
    std::vector<Part> parts;
    collect_parts(group, is_or, ctx, parts);
    if (parts.empty()) return {};
    // One part needs no joining and its binds are already in place. It comes back without
    // parentheses of the group's own, so `enclosed` stays false and compile_node adds them.
    if (parts.size() == 1) return std::move(parts.front().text);
    // SQLite's parser keeps "x AND (" on its stack for every parenthesis opened after an
    // operator, but only the "(" of one that opens the text: the part nesting deepest goes
    // first, the rest after it, so a tree as deep as the bound costs about one entry a level.
    // AND and OR give the same answer in any order; the placeholders' values move with their
    // parts.
    std::size_t deepest = 0;
    int deepest_depth = -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only a part that opens with a parenthesis gains from standing first. If there is none,
        // `deepest` stays 0 and the rotation below changes nothing.
        if (parts[i].text.front() != '(') continue;
        const int depth = parser_depth(parts[i].text);
        if (depth > deepest_depth) {
            deepest_depth = depth;
            deepest = i;
        }
    }
    // Moves the chosen part to the front and shifts those before it by one, keeping their order:
    // of a, b, C, d with C deepest comes C, a, b, d.
    std::rotate(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(deepest),
                parts.begin() + static_cast<std::ptrdiff_t>(deepest) + 1);
    // Rebuilds the group's binds in the new order of the parts. If a holds value 0, b value 1 and
    // C values 2 and 3, the new order is 2, 3, 0, 1.
    std::vector<FilterBind> binds;
    binds.reserve(ctx.binds.size() - binds_begin);
    for (auto& part : parts) {
        for (std::size_t i = part.binds_begin; i < part.binds_end; ++i) binds.push_back(std::move(ctx.binds[i]));
    }
    // Cuts off the slots that were just moved from before the reordered values are appended,
    // leaving the binds of earlier conditions untouched.
    ctx.binds.resize(binds_begin);
    std::move(binds.begin(), binds.end(), std::back_inserter(ctx.binds));
    std::vector<std::string> rest;
    rest.reserve(parts.size() - 1);
    for (std::size_t i = 1; i < parts.size(); ++i) rest.push_back(std::move(parts[i].text));
    enclosed = true;
    // Counts groups with two parts or more that stayed separate; spliced groups and groups with a
    // single part do not count towards the limit.
    ++ctx.groups;
    // A group of the documented width (thousands of rules) must not become one chain as deep
    // as it is long; a short one stays one chain.
    const std::string tail = parts.size() <= 8 ? join(rest, separator) : balanced_join(rest, separator);
    // The parts are joined as they are, so a compiler whose condition holds an OR has to enclose
    // it itself, as the "(x IS NULL OR x != ?)" forms do.
    return "(" + parts.front().text + std::string(separator) + tail + ")";
}

}  // namespace

// Entry point for a whole tree. The caller gets the text as it is, perhaps empty and perhaps
// without enclosing parentheses, with its values appended to ctx.binds.
std::string join_conditions(const GroupRule& group, CompileContext& ctx) {
    bool enclosed = false;
    return join_group(group, ctx, enclosed);
}

// A node that yields no condition returns nothing, so the group leaves it out instead of writing
// an empty operand next to an AND.
std::optional<std::string> compile_node(const RuleNode& node, CompileContext& ctx) {
    if (node.is_group()) {
        bool enclosed = false;
        std::string text = join_group(node.group, ctx, enclosed);
        if (text.empty()) return std::nullopt;
        // Ensures that every group's text is enclosed exactly once before it is placed beside
        // others of a different join.
        return enclosed ? text : "(" + text + ")";
    }
    std::string text = compile_rule(*node.rule, ctx);
    if (text.empty()) return std::nullopt;
    return text;
}

void ensure_progress_join(CompileContext& ctx) {
    // Looks for the table with its alias, so several rules on progress fields share one join; a
    // second one would define `ubp` twice. It is a LEFT JOIN so that books without a progress row
    // stay in the result with NULLs, and the user id is written in so that no bind comes before
    // those of the condition.
    for (const auto& j : ctx.joins) {
        if (j.find("user_book_progress ubp") != std::string::npos) return;
    }
    ctx.joins.push_back(
        fmt::format("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {}", ctx.user_id));
}

// --- operand readings --------------------------------------------------------------------

std::string value_text(const nlohmann::json& value) {
    // Gives any operand as the text to compare: null is empty, true is "true", 5 is "5" and 1.0 is
    // "1.0". Lists and objects come out as JSON.
    switch (value.type()) {
        case json::value_t::null: return {};
        case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float: return shortest(value.get<double>());
        case json::value_t::string: return value.get<std::string>();
        default: {
            std::string text = folioark::json::write_json(value);
            const auto first = text.find_first_not_of('"');
            if (first == std::string::npos) return {};
            const auto last = text.find_last_not_of('"');
            return text.substr(first, last - first + 1);
        }
    }
}

// nlohmann also calls an unsigned number an integer, so the first test leaves those out and the
// second checks that they fit the signed range. 5.0 is a float and refused; " 42 " as a text is
// accepted.
bool is_integer_value(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return true;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!value.is_string()) return false;
    return parse_i64_text(text::trim(value.get_ref<const std::string&>())).has_value();
}

// The list form of any operand. A string is always one entry, even an empty one, while null gives
// an empty list. The difference matters: an empty list makes the list conditions constant, an
// empty text is compared.
std::vector<std::string> value_text_list(const nlohmann::json& value) {
    if (value.is_string()) return {value.get<std::string>()};
    if (value.is_array()) {
        std::vector<std::string> out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(value_text(element));
        return out;
    }
    std::string text = value_text(value);
    if (text.empty()) return {};
    return {std::move(text)};
}

// Takes numbers and texts that spell one, so 4.5 and "4.5" are equal. Null, true and lists are no
// numbers.
std::optional<double> value_number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_decimal(text::trim(value.get_ref<const std::string&>()));
    return std::nullopt;
}

bool value_truthy(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Tested before the signed case, because is_number_integer is true for unsigned numbers as
    // well and the reading there is signed.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) {
        const std::string t = trimmed(value.get_ref<const std::string&>());
        return text::ascii_iequals(t, "true") || t == "1";
    }
    // Null, lists, floats and all other values count as false.
    return false;
}

// Collects what can be read as an id and leaves out the rest, keeping order and repeats: [3, "7",
// "x"] gives 3 and 7. An empty result does not mean that the rule held nothing, only that it held
// no ids.
std::vector<std::int64_t> integer_id_list(const nlohmann::json& value) {
    const auto one = [](const json& v) -> std::optional<std::int64_t> {
        if (!is_integer_value(v)) return std::nullopt;
        if (v.is_number()) return v.get<std::int64_t>();
        return parse_i64_text(text::trim(v.get_ref<const std::string&>()));
    };
    std::vector<std::int64_t> out;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (auto id = one(element)) out.push_back(*id);
        }
    } else if (auto id = one(value)) {
        out.push_back(*id);
    }
    return out;
}

// Brings what a rule names, an extension or a type, to the spelling stored in book_type. A text
// that is no known extension is taken as a type name and put in upper case.
std::vector<std::string> file_type_values(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        const std::string trim = trimmed(t);
        if (const auto type = models::enums::book_type_for_extension(trim)) out.emplace_back(models::enums::text(*type));
        else out.push_back(text::to_upper(trim));
    }
    return out;
}

// Turns an amount and a unit into a SQLite date modifier. Two forms are read: a number with its
// unit in value_end, or both in one text. "3 weeks" is no number as a whole, so it is split into
// "3" and "weeks" and gives "-21 days"; 90 without a unit gives "-90 days".
RelativeModifier relative_date_modifier(const nlohmann::json& value, const nlohmann::json& value_end) {
    std::optional<double> amount;
    std::string unit;
    if (auto n = value_number(value)) {
        amount = n;
        unit = value_text(value_end);
    } else {
        const std::string source = trimmed(value_text(value));
        std::string amount_text;
        bool letter_seen = false;
        std::size_t i = 0;
        // Digits and points before the first letter form the amount, letters the unit, and other
        // characters are passed over, so "3 weeks" and "3weeks" read alike.
        while (i < source.size()) {
            const std::size_t start = i;
            const int cp = text::next_code_point(source, i);
            const bool digit_or_point = cp == '.' || (cp >= '0' && cp <= '9');
            const bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
            // Letters outside ASCII are kept in the unit, so a word in another script shows up as
            // an unknown unit instead of vanishing and leaving a plain number of days.
            const bool letter = ascii_letter || (cp > 0x7F && text::is_alphanumeric(static_cast<char32_t>(cp)));
            if (letter) {
                letter_seen = true;
                unit.append(source, start, i - start);
            } else if (digit_or_point && !letter_seen) {
                amount_text.push_back(static_cast<char>(cp));
            }
        }
        // Fails for an empty amount, as in "weeks", and for one like "1.2.3", which both end as
        // NoAmount.
        amount = parse_decimal(amount_text);
    }
    // parse_decimal also reads inf and nan; they and negative amounts are turned away here, which
    // gives saturate the finite, non-negative value it requires.
    if (!amount || !std::isfinite(*amount) || *amount < 0) return {RelativeModifier::Kind::NoAmount, {}};
    const std::string u = text::to_lower(text::trim(unit));
    // SQLite's dates start at the year 0: a window reaching back further gives a NULL bound and
    // silently selects nothing. The bound is fixed (compiling never reads the clock): 2,000
    // years in every unit, which stays inside the dates for the centuries to come.
    constexpr double max_years = 2000, max_months = max_years * 12, max_days = max_years * 365;
    const auto out_of_range = RelativeModifier{RelativeModifier::Kind::OutOfRange, {}};
    if (u == "y" || u == "year" || u == "years") {
        if (*amount > max_years) return out_of_range;
        // Years and months are written as whole numbers, cut toward zero: 1.5 years gives "-1
        // years".
        return {RelativeModifier::Kind::Modifier, fmt::format("-{} years", saturate(*amount))};
    }
    if (u == "m" || u == "month" || u == "months") {
        if (*amount > max_months) return out_of_range;
        return {RelativeModifier::Kind::Modifier, fmt::format("-{} months", saturate(*amount))};
    }
    // Everything else is counted in days. An unknown unit is read as days too, but with `known`
    // false, so value_problem can refuse it on a save.
    double days = *amount;
    const bool weeks = u == "w" || u == "week" || u == "weeks";
    const bool known = weeks || u.empty() || u == "d" || u == "day" || u == "days";
    // The limit is tested after this conversion, in days: 104285 weeks are 729995 days and pass,
    // 104286 are 730002 and exceed the 730000 allowed.
    if (weeks) days *= 7;
    if (days > max_days) return {RelativeModifier::Kind::OutOfRange, {}, known};
    if (days == std::floor(days)) return {RelativeModifier::Kind::Modifier, fmt::format("-{} days", saturate(days)), known};
    // The shortest form that reads back, written without an exponent.
    char buffer[400];
    // Reached only for fractions, such as 1.5 weeks as "10.5". Without an exponent a tiny amount
    // is long, 1e-300 taking about three hundred characters, hence the size of the buffer.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, days, std::chars_format::fixed);
    return {RelativeModifier::Kind::Modifier, fmt::format("-{} days", std::string_view(buffer, written.ptr)), known};
}

// --- shared condition builders -----------------------------------------------------------

std::string text_in_list_condition(std::string_view expr, const std::vector<std::string>& values, CompileContext& ctx) {
    // An empty list must not become "IN ()": nothing can be in it, so the condition is plainly
    // false. The negated form below is plainly true.
    if (values.empty()) return "1 = 0";
    for (const auto& v : values) ctx.binds.emplace_back(v);
    // SQLite takes the collation of an IN from its left side, so NOCASE stands on the expression
    // and holds for every value. It ignores case for ASCII letters only.
    return fmt::format("{} COLLATE NOCASE IN ({})", expr, placeholders(values.size()));
}

std::string text_not_in_list_condition(std::string_view expr, const std::vector<std::string>& values,
                                       CompileContext& ctx) {
    if (values.empty()) return "1 = 1";
    for (const auto& v : values) ctx.binds.emplace_back(v);
    // A NULL compared with NOT IN is neither true nor false and the book would drop out. The first
    // test keeps books without a value, which surely do not have any of those listed.
    return fmt::format("({} IS NULL OR {} COLLATE NOCASE NOT IN ({}))", expr, expr, placeholders(values.size()));
}

// The column must equal every value at once. As it holds a single value, ["en", "fr"] matches no
// book, while ["en", "EN"] can, since case is ignored.
std::string text_all_of_condition(std::string_view expr, const std::vector<std::string>& values, CompileContext& ctx) {
    if (values.empty()) return "1 = 1";
    std::vector<std::string> parts;
    for (const auto& v : values) {
        parts.push_back(fmt::format("{} = ? COLLATE NOCASE", expr));
        ctx.binds.emplace_back(v);
    }
    return wrap_and(parts);
}

// One test per id. A book has one library_id, so two different ids joined with AND match nothing.
std::vector<std::string> library_conditions(const std::vector<std::int64_t>& ids, CompileContext& ctx) {
    std::vector<std::string> parts;
    for (const auto id : ids) {
        parts.emplace_back("b.library_id = ?");
        ctx.binds.emplace_back(id);
    }
    return parts;
}

namespace {
// The books on the named shelves, counting only shelves the filter's owner may see.
std::string shelf_books_subquery(std::string_view shelf_test, const CompileContext& ctx) {
    // `shelf_test` may hold placeholders and they are the only ones here; the owner's id is
    // written into the text. Someone else's shelf counts only when it is public.
    return fmt::format(
        "SELECT sm.book_id FROM book_shelf_mapping sm JOIN shelf s ON s.id = sm.shelf_id WHERE {} AND (s.user_id = {} OR "
        "COALESCE(s.is_public, 0) = 1)",
        shelf_test, ctx.owner_id);
}
}  // namespace

// A row of the mapping names one shelf, so being on several at once takes a separate subquery for
// each id.
std::vector<std::string> shelf_conditions(const std::vector<std::int64_t>& ids, CompileContext& ctx) {
    std::vector<std::string> parts;
    for (const auto id : ids) {
        parts.push_back(fmt::format("b.id IN ({})", shelf_books_subquery("sm.shelf_id = ?", ctx)));
        ctx.binds.emplace_back(id);
    }
    return parts;
}

// Gives the part of a query from FROM to the end of its WHERE, so callers put a SELECT in front
// and may append " AND ..." or a GROUP BY. It covers undeleted books with a series name in
// libraries the user may read, or in all of them for an admin, beside the user's progress. Leaving
// out NULL names matters to the NOT IN of not_started, which a NULL in the list would make
// unknown.
std::string series_books_scope(std::int64_t user_id) {
    return fmt::format(
        "FROM book sb JOIN book_metadata sbm ON sbm.book_id = sb.id LEFT JOIN user_book_progress sp ON sp.book_id = sb.id AND "
        "sp.user_id = {0} WHERE COALESCE(sb.deleted, 0) = 0 AND sbm.series_name IS NOT NULL AND (EXISTS (SELECT 1 FROM "
        "user_permissions up WHERE up.user_id = {0} AND up.permission_admin = 1) OR sb.library_id IN (SELECT ulm.library_id "
        "FROM user_library_mapping ulm WHERE ulm.user_id = {0}))",
        user_id);
}

// --- operator compilers ------------------------------------------------------------------

std::string compile_text_rule(std::string_view expr, std::string_view op, const nlohmann::json& value,
                              CompileContext& ctx) {
    const auto bind_text = [&](std::string text) { ctx.binds.emplace_back(std::move(text)); };
    if (op == "equals") {
        // A list turns equality into membership, so "equals" with ["en", "fr"] means either of
        // them. Without a list, null compares as an empty text.
        if (value.is_array()) return text_in_list_condition(expr, value_text_list(value), ctx);
        bind_text(value_text(value));
        return fmt::format("{} = ? COLLATE NOCASE", expr);
    }
    if (op == "not_equals") {
        if (value.is_array()) return text_not_in_list_condition(expr, value_text_list(value), ctx);
        bind_text(value_text(value));
        // Books without a value count as different. A plain != would give NULL for them and leave
        // them out.
        return fmt::format("({0} IS NULL OR {0} != ? COLLATE NOCASE)", expr);
    }
    // The rule's text is matched as written: a "%" or "_" in it is no wildcard.
    if (op == "contains") {
        // The outer signs are wildcards; those inside the text are escaped first. Escaping the
        // finished pattern instead would make the outer ones literal too.
        bind_text("%" + escape_like(value_text(value)) + "%");
        return fmt::format("{} {}", expr, kLikeEscaped);
    }
    if (op == "does_not_contain") {
        bind_text("%" + escape_like(value_text(value)) + "%");
        // The constant starts with LIKE, so putting NOT before it gives "x NOT LIKE ? ...". Books
        // without a value are kept, as in not_equals.
        return fmt::format("({0} IS NULL OR {0} NOT {1})", expr, kLikeEscaped);
    }
    if (op == "starts_with") {
        bind_text(escape_like(value_text(value)) + "%");
        return fmt::format("{} {}", expr, kLikeEscaped);
    }
    if (op == "ends_with") {
        bind_text("%" + escape_like(value_text(value)));
        return fmt::format("{} {}", expr, kLikeEscaped);
    }
    // Blank text counts as empty, so a value of spaces is treated like a missing one.
    if (op == "is_empty") return fmt::format("({0} IS NULL OR TRIM({0}) = '')", expr);
    if (op == "is_not_empty") return fmt::format("({0} IS NOT NULL AND TRIM({0}) != '')", expr);
    if (op == "includes_any") return text_in_list_condition(expr, value_text_list(value), ctx);
    if (op == "excludes_all") return text_not_in_list_condition(expr, value_text_list(value), ctx);
    if (op == "includes_all") return text_all_of_condition(expr, value_text_list(value), ctx);
    warn_rule("Unsupported text operator, skipping rule", op, expr);
    // Tells compile_rule that the empty text is due to the operator, not the value, so that the
    // message names the right one.
    ctx.unknown_operator = true;
    return {};
}

std::string compile_number_rule(std::string_view expr, std::string_view op, const nlohmann::json& value,
                                const nlohmann::json& value_start, const nlohmann::json& value_end, CompileContext& ctx) {
    // Stays empty for operators that are not a simple comparison; not_equals shares the reading of
    // the value below but needs its own form.
    std::string_view symbol;
    if (op == "equals") symbol = "=";
    else if (op == "less_than") symbol = "<";
    else if (op == "greater_than") symbol = ">";
    else if (op == "less_than_equal_to") symbol = "<=";
    else if (op == "greater_than_equal_to") symbol = ">=";
    if (!symbol.empty() || op == "not_equals") {
        const auto n = value_number(value);
        if (!n) {
            warn_rule("Numeric rule without a numeric value, skipping", op, expr);
            // Returns without setting unknown_operator, so compile_rule goes on to value_problem,
            // which describes the value. Nothing has been bound yet at this point.
            return {};
        }
        ctx.binds.emplace_back(*n);
        if (symbol.empty()) return fmt::format("({0} IS NULL OR {0} != ?)", expr);
        return fmt::format("{} {} ?", expr, symbol);
    }
    if (op == "in_between") {
        auto low = value_number(value_start);
        // Value stands in when valueStart is no number, so a range may be given as value and
        // valueEnd.
        if (!low) low = value_number(value);
        const auto high = value_number(value_end);
        if (!low || !high) {
            warn_rule("in_between without both bounds, skipping", op, expr);
            return {};
        }
        ctx.binds.emplace_back(*low);
        ctx.binds.emplace_back(*high);
        // Both ends are included. Bounds given the wrong way round are not swapped and match
        // nothing.
        return fmt::format("{} BETWEEN ? AND ?", expr);
    }
    if (op == "is_empty") return fmt::format("{} IS NULL", expr);
    if (op == "is_not_empty") return fmt::format("{} IS NOT NULL", expr);
    warn_rule("Unsupported numeric operator, skipping rule", op, expr);
    ctx.unknown_operator = true;
    return {};
}

std::string compile_boolean_rule(std::string_view expr, bool nullable, std::string_view op, const nlohmann::json& value) {
    // The answer is written into the SQL as 0 or 1, so this compiler binds nothing and needs no
    // context.
    const int n = value_truthy(value) ? 1 : 0;
    if (op == "equals") return fmt::format("{} = {}", expr, n);
    if (op == "not_equals") {
        // For a nullable column, "not true" includes the books where it is unknown, while "equals
        // false" finds only those stored as 0.
        if (nullable) return fmt::format("({0} IS NULL OR {0} != {1})", expr, n);
        return fmt::format("{} != {}", expr, n);
    }
    // A column that cannot be NULL is never empty, so the two operators become constants.
    if (op == "is_empty") return nullable ? fmt::format("{} IS NULL", expr) : "1 = 0";
    if (op == "is_not_empty") return nullable ? fmt::format("{} IS NOT NULL", expr) : "1 = 1";
    warn_rule("Unsupported boolean operator, skipping rule", op, expr);
    return {};
}

std::string compile_date_rule(std::string_view expr, std::string_view op, const nlohmann::json& value,
                              const nlohmann::json& value_start, const nlohmann::json& value_end, CompileContext& ctx) {
    std::string_view symbol;
    if (op == "equals") symbol = "=";
    else if (op == "less_than") symbol = "<";
    else if (op == "greater_than") symbol = ">";
    else if (op == "less_than_equal_to") symbol = "<=";
    else if (op == "greater_than_equal_to") symbol = ">=";
    if (!symbol.empty()) {
        ctx.binds.emplace_back(value_text(value));
        // date() on both sides drops the time of day, so a book added on 2024-05-01 at 18:30
        // equals "2024-05-01". A text SQLite cannot read as a date becomes NULL and matches
        // nothing.
        return fmt::format("date({}) {} date(?)", expr, symbol);
    }
    if (op == "not_equals") {
        ctx.binds.emplace_back(value_text(value));
        return fmt::format("({0} IS NULL OR date({0}) != date(?))", expr);
    }
    if (op == "in_between") {
        const json& low = value_start.is_null() ? value : value_start;
        // Only a missing bound is skipped here. Whether the texts are dates is checked by
        // value_problem when the filter is saved.
        if (low.is_null() || value_end.is_null()) {
            warn_rule("in_between without both bounds, skipping", op, expr);
            return {};
        }
        ctx.binds.emplace_back(value_text(low));
        ctx.binds.emplace_back(value_text(value_end));
        // Whole days, both ends included.
        return fmt::format("date({}) BETWEEN date(?) AND date(?)", expr);
    }
    if (op == "is_empty") return fmt::format("{} IS NULL", expr);
    if (op == "is_not_empty") return fmt::format("{} IS NOT NULL", expr);
    if (op == "within_last" || op == "older_than") {
        const auto modifier = relative_date_modifier(value, value_end);
        if (modifier.kind == RelativeModifier::Kind::NoAmount) {
            warn_rule("Relative date rule without an amount, skipping", op, expr);
            return {};
        }
        if (modifier.kind == RelativeModifier::Kind::OutOfRange) {
            // Refused when saved; a stored one matches nothing rather than a wrong window.
            warn_rule("Relative date window out of range, matching nothing", op, expr);
            return "1 = 0";
        }
        // Compared to the second against the current UTC time when the statement runs, so the
        // compiled text does not age. 7 days give "datetime(x) >= datetime('now', '-7 days')". The
        // modifier can stand inside quotes because it is built from a number and a fixed unit
        // word. A NULL date satisfies neither operator.
        return fmt::format("datetime({}) {} datetime('now', '{}')", expr, op == "within_last" ? ">=" : "<",
                           modifier.text);
    }
    if (op == "this_period") {
        const std::string period = text::to_lower(text::trim(value_text(value)));
        std::string_view anchor = "date('now', 'start of year')";
        // Gives the Monday of the current week: six days back, then forward to the next Monday
        // unless already on one. From a Wednesday that goes to last Thursday and on to this
        // Monday; from a Sunday it lands on Monday at once; on a Monday it ends on the same day.
        if (period == "week") anchor = "date('now', '-6 days', 'weekday 1')";
        else if (period == "month") anchor = "date('now', 'start of month')";
        return fmt::format("date({}) >= {}", expr, anchor);
    }
    warn_rule("Unsupported date operator, skipping rule", op, expr);
    ctx.unknown_operator = true;
    return {};
}

std::string compile_library_rule(std::string_view op, const nlohmann::json& value, CompileContext& ctx) {
    // Every book is taken to belong to a library, so the emptiness operators are constants.
    if (op == "is_empty") return "1 = 0";
    if (op == "is_not_empty") return "1 = 1";
    const bool in = op == "equals" || op == "includes_any";
    const bool not_in = op == "not_equals" || op == "excludes_all";
    if (!in && !not_in && op != "includes_all") {
        log::warn(log_target, "Unsupported library operator, skipping rule", {{"operator", op}});
        ctx.unknown_operator = true;
        return {};
    }
    const auto ids = integer_id_list(value);
    // Without a usable id the "in" operators match nothing and the others, includes_all among
    // them, everything.
    if (ids.empty()) return in ? "1 = 0" : "1 = 1";
    if (op == "includes_all") return wrap_and(library_conditions(ids, ctx));
    // Bound only after includes_all has returned, since library_conditions binds the ids itself;
    // doing both would leave twice as many values as placeholders.
    for (const auto id : ids) ctx.binds.emplace_back(id);
    if (ids.size() == 1) return in ? "b.library_id = ?" : "b.library_id != ?";
    return fmt::format("b.library_id {} ({})", in ? "IN" : "NOT IN", placeholders(ids.size()));
}

std::string compile_shelf_rule(std::string_view op, const nlohmann::json& value, CompileContext& ctx) {
    // The emptiness operators ask about any shelf the reader can see, hence user_id, while rules
    // naming shelves go by owner_id in shelf_books_subquery.
    const std::string visible = fmt::format(
        "SELECT vsm.book_id FROM book_shelf_mapping vsm JOIN shelf vs ON vs.id = vsm.shelf_id WHERE vs.user_id = {} OR "
        "COALESCE(vs.is_public, 0) = 1",
        ctx.user_id);
    if (op == "is_empty") return fmt::format("b.id NOT IN ({})", visible);
    if (op == "is_not_empty") return fmt::format("b.id IN ({})", visible);
    const bool in = op == "equals" || op == "includes_any";
    const bool not_in = op == "not_equals" || op == "excludes_all";
    if (!in && !not_in && op != "includes_all") {
        log::warn(log_target, "Unsupported shelf operator, skipping rule", {{"operator", op}});
        ctx.unknown_operator = true;
        return {};
    }
    const auto ids = integer_id_list(value);
    if (ids.empty()) return in ? "1 = 0" : "1 = 1";
    if (op == "includes_all") return wrap_and(shelf_conditions(ids, ctx));
    // The ids are the only placeholders in the subquery, so binding them before the text is built
    // keeps the order.
    for (const auto id : ids) ctx.binds.emplace_back(id);
    const std::string subquery =
        shelf_books_subquery(fmt::format("sm.shelf_id IN ({})", placeholders(ids.size())), ctx);
    // The visibility test is inside the subquery, so with NOT IN a shelf the owner may not see
    // excludes no books.
    return fmt::format("b.id {} ({})", in ? "IN" : "NOT IN", subquery);
}

std::string compile_file_type_rule(std::string_view op, const nlohmann::json& value, CompileContext& ctx) {
    // Goes by the book's first file alone; a book without a book file has NULL here, which makes
    // is_empty true and also satisfies the negated operators.
    const std::string expr = fill(first_file_subquery, "book_type");
    if (op == "equals" || op == "includes_any") return text_in_list_condition(expr, file_type_values(value_text_list(value)), ctx);
    if (op == "not_equals" || op == "excludes_all") {
        return text_not_in_list_condition(expr, file_type_values(value_text_list(value)), ctx);
    }
    if (op == "includes_all") return text_all_of_condition(expr, file_type_values(value_text_list(value)), ctx);
    if (op == "is_empty") return expr + " IS NULL";
    if (op == "is_not_empty") return expr + " IS NOT NULL";
    log::warn(log_target, "Unsupported fileType operator, skipping rule", {{"operator", op}});
    ctx.unknown_operator = true;
    return {};
}

namespace {
std::string mapping_like_condition(std::string_view name_column, std::string_view subquery,
                                   const std::vector<std::string>& patterns, bool negated, CompileContext& ctx) {
    // No patterns means the value was null or an empty list: nothing contains it, and every book
    // passes the negated form.
    if (patterns.empty()) return negated ? "1 = 1" : "1 = 0";
    std::vector<std::string> parts;
    for (const auto& p : patterns) {
        ctx.binds.emplace_back(p);
        parts.push_back(fmt::format("{} {}", name_column, kLikeEscaped));
    }
    // One subquery finds the books with a name matching any of the patterns. Negating the
    // membership, not the LIKE, means that none of a book's names matches, and books without any
    // names pass too.
    return fmt::format("b.id {} ({} WHERE {})", negated ? "NOT IN" : "IN", subquery, balanced_join(parts, " OR "));
}
}  // namespace

std::string compile_mapping_rule(std::string_view m, std::string_view id_column, std::string_view e, std::string_view op,
                                 const nlohmann::json& value, CompileContext& ctx) {
    // For tags this joins book_metadata_tag_mapping to tag on tag_id and lists the books. Each
    // operator appends its own WHERE, so the text must end with the join.
    const std::string subquery = fmt::format("SELECT {0}.book_id FROM {0} JOIN {1} ON {0}.{2} = {1}.id", m, e, id_column);
    const std::string name_column = fmt::format("{}.name", e);
    const auto list = [&] { return value_text_list(value); };
    const auto patterns = [&](std::string_view before, std::string_view after) {
        std::vector<std::string> out;
        for (const auto& v : list()) out.push_back(fmt::format("{}{}{}", before, escape_like(v), after));
        return out;
    };
    if (op == "equals" || op == "includes_any" || op == "not_equals" || op == "excludes_all") {
        const bool in = op == "equals" || op == "includes_any";
        const auto values = list();
        if (values.empty()) return in ? "1 = 0" : "1 = 1";
        for (const auto& v : values) ctx.binds.emplace_back(v);
        // For the negated operators the NOT is on the book. Testing "name != ?" row by row would
        // let through a book tagged both "a" and "b" when "a" is excluded, because of its row for
        // "b".
        return fmt::format("b.id {} ({} WHERE {} COLLATE NOCASE IN ({}))", in ? "IN" : "NOT IN", subquery, name_column,
                           placeholders(values.size()));
    }
    if (op == "includes_all") {
        const auto values = list();
        if (values.empty()) return "1 = 1";
        std::vector<std::string> parts;
        for (const auto& v : values) {
            ctx.binds.emplace_back(v);
            // A mapping row holds one name, so each value needs its own subquery; a single one
            // asking for two names would find no row.
            parts.push_back(fmt::format("b.id IN ({} WHERE {} = ? COLLATE NOCASE)", subquery, name_column));
        }
        return wrap_and(parts);
    }
    if (op == "contains") return mapping_like_condition(name_column, subquery, patterns("%", "%"), false, ctx);
    if (op == "starts_with") return mapping_like_condition(name_column, subquery, patterns("", "%"), false, ctx);
    if (op == "ends_with") return mapping_like_condition(name_column, subquery, patterns("%", ""), false, ctx);
    if (op == "does_not_contain") return mapping_like_condition(name_column, subquery, patterns("%", "%"), true, ctx);
    // Asks the mapping table alone, since having any entry is enough and no name is compared.
    if (op == "is_empty") return fmt::format("b.id NOT IN (SELECT book_id FROM {})", m);
    if (op == "is_not_empty") return fmt::format("b.id IN (SELECT book_id FROM {})", m);
    log::warn(log_target, "Unsupported multi-value operator, skipping rule", {{"operator", op}, {"entity_table", e}});
    ctx.unknown_operator = true;
    return {};
}

// Each question is answered once per series, by one uncorrelated subquery over the visible
// books of every series (SQLite runs it once per statement and keeps its answer as a lookup
// table), never again for each candidate book: asked per book, a rule over a large catalogue
// read its series' books (without a usable index) once for every book it looked at. A series
// is its exact name, as the "=" of the names compares. The answers, unknowns included, are
// those of asking the other books of the book's series one by one: a candidate need not be
// visible itself, so the position rules compare its own number against its series' figures.
std::string compile_series_rule(std::string_view field, std::string_view op, const nlohmann::json& value,
                                CompileContext& ctx) {
    const std::string word = text::to_lower(text::trim(value_text(value)));
    const std::string v = series_books_scope(ctx.user_id);
    // Can be appended because the scope ends inside its WHERE clause. Used where volumes without a
    // number would say nothing.
    const std::string numbered = v + " AND sbm.series_number IS NOT NULL";
    // The series (by name) whose visible books, grouped, satisfy `having`.
    const auto series_where = [](std::string_view scope, std::string_view having) {
        return fmt::format("bm.series_name IN (SELECT sbm.series_name {} GROUP BY sbm.series_name HAVING {})", scope, having);
    };
    // The visible books of every series beside their series' largest announced total.
    const std::string with_total = fmt::format(
        "(SELECT sbm.series_name AS name, sbm.series_number AS number, CAST(sbm.series_number AS INTEGER) AS whole, "
        "MAX(sbm.series_total) OVER (PARTITION BY sbm.series_name) AS total {})",
        v);
    const auto total_where = [&](std::string_view having) {
        // Series with no announced total are left out, so such a series is neither completed nor
        // ongoing.
        return fmt::format("bm.series_name IN (SELECT name FROM {} GROUP BY name HAVING MAX(total) IS NOT NULL AND {})",
                           with_total, having);
    };
    // 1 if some visible numbered volume reaches the announced total, else 0. With a total of 3,
    // volumes 1, 2 and 3 give 1, volumes 1 and 2 give 0. Numbers are cut to whole ones first, so
    // 3.5 counts as 3.
    constexpr std::string_view reaches_total = "MAX(number IS NOT NULL AND whole = total)";
    // Unknown, as the comparison with a missing lowest or highest number is, for a series
    // without a visible numbered book. The series' extremes are one grouped subquery, looked up
    // by name through the index SQLite builds on it once: a pair of columns looked for IN a
    // grouped subquery under a CASE or a NOT was searched through the whole list for each book.
    const auto position = [&](std::string_view extreme) {
        return fmt::format(
            "bm.series_number IS NOT NULL AND bm.series_number = (SELECT g.extreme FROM (SELECT sbm.series_name AS name, "
            "{1}(sbm.series_number) AS extreme {0} GROUP BY sbm.series_name) g WHERE g.name = bm.series_name)",
            numbered, extreme);
    };
    // Still empty after the branches below when the word is not one of the field's.
    std::string c;
    // fully_read sums a 1 for every visible book that is not READ and wants 0; a book without a
    // progress row counts as unread. not_started wants no visible book in any of the started
    // states.
    if (field == "seriesStatus") {
        if (word == "reading")
            c = fmt::format("bm.series_name IN (SELECT sbm.series_name {} AND sp.read_status IN ('READING', 'RE_READING'))", v);
        else if (word == "not_started")
            c = fmt::format(
                "bm.series_name NOT IN (SELECT sbm.series_name {} AND sp.read_status IN ('READ', 'READING', 'RE_READING', "
                "'PARTIALLY_READ'))",
                v);
        else if (word == "fully_read") c = series_where(v, "SUM(COALESCE(sp.read_status, '') != 'READ') = 0");
        else if (word == "completed") c = total_where(fmt::format("{} = 1", reaches_total));
        else if (word == "ongoing") c = total_where(fmt::format("{} = 0", reaches_total));
    } else if (field == "seriesGaps") {
        // Whole numbers decide about gaps, so 1, 1.5 and 2 give two distinct values with a maximum
        // of 2 and no gap, while 1, 2 and 4 give three with a maximum of 4. duplicate_number
        // compares the exact numbers, so 1 and 1.5 are no duplicates but 2 and 2 are.
        constexpr std::string_view k = "CAST(sbm.series_number AS INTEGER)";
        if (word == "any_gap") c = series_where(numbered, fmt::format("COUNT(DISTINCT {0}) < MAX({0})", k));
        else if (word == "missing_first") c = series_where(numbered, fmt::format("MAX({} = 1) = 0", k));
        else if (word == "missing_latest") c = total_where(fmt::format("COUNT(number) > 0 AND {} = 0", reaches_total));
        else if (word == "duplicate_number")
            c = series_where(v, "COUNT(sbm.series_number) > COUNT(DISTINCT sbm.series_number)");
    } else if (field == "seriesPosition") {
        // Books sharing the extreme number all match, so a series can have more than one first or
        // last.
        if (word == "first_in_series") c = position("MIN");
        else if (word == "last_in_series") c = position("MAX");
        else if (word == "next_unread") {
            // Every earlier visible volume read and at least one: the book's number lies above
            // the series' lowest read number and at most at its lowest unread one. The series'
            // two numbers are one grouped subquery looked up by name, as the positions above are
            // (never a pair of columns looked for in a list, which NOT searched book by book).
            ensure_progress_join(ctx);
            // With volumes 1 and 2 read and 3 and 4 not, first_read is 1 and first_unread 3:
            // volume 3 passes (3 > 1 and 3 <= 3), volume 4 does not. If only volume 2 is read,
            // first_read is 2 and first_unread 1, and no volume fits both limits.
            c = fmt::format(
                "bm.series_number IS NOT NULL AND COALESCE(ubp.read_status, '') != 'READ' AND EXISTS (SELECT 1 FROM (SELECT "
                "sbm.series_name AS name, MIN(CASE WHEN sp.read_status = 'READ' THEN sbm.series_number END) AS first_read, "
                "MIN(CASE WHEN COALESCE(sp.read_status, '') != 'READ' THEN sbm.series_number END) AS first_unread {} GROUP BY "
                "sbm.series_name) g WHERE g.name = bm.series_name AND bm.series_number > g.first_read AND (g.first_unread IS "
                "NULL OR bm.series_number <= g.first_unread))",
                numbered);
        }
    }
    if (c.empty()) {
        log::warn(log_target, "Unknown series rule value", {{"field", field}, {"value", word}});
        c = "1 = 0";
    }
    // Applied beside the condition and outside the NOT, so books without a series match neither
    // the question nor its negation.
    constexpr std::string_view b = "bm.series_name IS NOT NULL AND bm.series_name != ''";
    if (op == "not_equals") return fmt::format("({} AND NOT ({}))", b, c);
    return fmt::format("({} AND ({}))", b, c);
}

// Answers whether a book has a given piece of metadata, where the value names the piece and the
// operator says present or missing. The names are looked up in four tables that differ in what
// "present" means: a text that is not blank, a value that is not NULL, a row in a mapping table,
// or a creator with a given role.
std::string metadata_presence_condition(std::string_view op, const nlohmann::json& value, CompileContext& ctx) {
    static const std::vector<std::pair<std::string_view, std::string_view>> text_presence{
        {"title", "bm.title"},           {"subtitle", "bm.subtitle"},         {"description", "bm.description"},
        {"publisher", "bm.publisher"},   {"language", "bm.language"},         {"narrator", "bm.narrator"},
        {"seriesName", "bm.series_name"}, {"isbn10", "bm.isbn_10"},           {"isbn13", "bm.isbn_13"},
        {"asin", "bm.asin"},             {"googleId", "bm.google_id"},        {"goodreadsId", "bm.goodreads_id"},
        {"hardcoverId", "bm.hardcover_id"}, {"comicvineId", "bm.comicvine_id"}, {"ranobedbId", "bm.ranobedb_id"},
        {"lubimyczytacId", "bm.lubimyczytac_id"}, {"audibleId", "bm.audible_id"}, {"publishedDate", "bm.published_date"},
        {"contentRating", "bm.content_rating"}, {"audiobookCodec", k_audio_codec},
    };
    // Numbers and flags count as present once stored, so a count of 0 or a false flag is present.
    static const std::vector<std::pair<std::string_view, std::string_view>> value_presence{
        {"abridged", "bm.abridged"},
        {"pageCount", "bm.page_count"},
        {"ageRating", "bm.age_rating"},
        {"seriesNumber", "bm.series_number"},
        {"seriesTotal", "bm.series_total"},
        {"thumbnailUrl", "bm.cover_updated_on"},
        {"amazonRating", "bm.amazon_rating"},
        {"goodreadsRating", "bm.goodreads_rating"},
        {"hardcoverRating", "bm.hardcover_rating"},
        {"audibleRating", "bm.audible_rating"},
        {"lubimyczytacRating", "bm.lubimyczytac_rating"},
        {"ranobedbRating", "bm.ranobedb_rating"},
        {"amazonReviewCount", "bm.amazon_review_count"},
        {"goodreadsReviewCount", "bm.goodreads_review_count"},
        {"hardcoverReviewCount", "bm.hardcover_review_count"},
        {"audibleReviewCount", "bm.audible_review_count"},
        {"personalRating", "ubp.personal_rating"},
        {"audiobookBitrate", k_audio_bitrate},
        {"audiobookDuration", k_audio_duration},
        {"audiobookChapterCount", k_audio_chapters},
    };
    static const std::vector<std::pair<std::string_view, std::string_view>> mapping_presence{
        {"tags", "book_metadata_tag_mapping"},
        {"categories", "book_metadata_category_mapping"},
        {"moods", "book_metadata_mood_mapping"},
        {"authors", "book_metadata_author_mapping"},
        {"comicCharacters", "comic_metadata_character_mapping"},
        {"comicTeams", "comic_metadata_team_mapping"},
        {"comicLocations", "comic_metadata_location_mapping"},
    };
    // The tests are fixed SQL put into the condition as they stand, which lets one name cover two
    // spellings of a role.
    static const std::vector<std::pair<std::string_view, std::string_view>> creator_presence{
        {"comicPencillers", "role = 'PENCILLER'"},  {"comicInkers", "role = 'INKER'"},
        {"comicColorists", "role = 'COLORIST'"},    {"comicLetterers", "role = 'LETTERER'"},
        {"comicEditors", "role = 'EDITOR'"},        {"comicCoverArtists", "role IN ('COVER_ARTIST', 'COVERARTIST')"},
    };
    // Resolves the audio markers the tables above use; any other marker added there would need a
    // branch here.
    const auto expression = [&](std::string_view e) -> std::string {
        if (e == k_audio_codec) return audio_subquery("codec");
        if (e == k_audio_bitrate) return audio_subquery("bitrate");
        if (e == k_audio_duration) return audio_subquery("duration_seconds");
        if (e == k_audio_chapters) return audio_subquery("chapter_count");
        return std::string(e);
    };
    // The untrimmed text is kept for the log message; lookups use the trimmed one and are
    // case-sensitive.
    const std::string raw = value_text(value);
    const std::string name = trimmed(raw);
    std::string present;
    // No name occurs in more than one table, so at most one of the four loops sets `present`.
    for (const auto& [n, e] : text_presence) {
        if (n == name) present = fmt::format("({0} IS NOT NULL AND TRIM({0}) != '')", expression(e));
    }
    for (const auto& [n, e] : value_presence) {
        if (n == name) {
            // The only entry here that reads `ubp`; the catalogue cannot ask for the join, as it
            // does not know which name the value holds.
            if (n == "personalRating") ensure_progress_join(ctx);
            present = fmt::format("{} IS NOT NULL", expression(e));
        }
    }
    for (const auto& [n, table] : mapping_presence) {
        if (n == name) present = fmt::format("b.id IN (SELECT book_id FROM {})", table);
    }
    for (const auto& [n, test] : creator_presence) {
        if (n == name) present = fmt::format("b.id IN (SELECT book_id FROM comic_creator_mapping WHERE {})", test);
    }
    if (present.empty()) {
        log::warn(log_target, "Unknown metadataPresence field, treating as absent", {{"field", raw}});
        // An unknown name counts as something no book has: "equals" matches nothing, any other
        // operator everything.
        return op == "equals" ? "1 = 0" : "1 = 1";
    }
    if (op == "equals") return present;
    // Every operator but "equals" asks for what is missing. The tests above give true or false
    // even for a NULL column, because each checks for NULL itself, so NOT turns them round without
    // losing books.
    return fmt::format("NOT ({})", present);
}

}  // namespace folioark::core::query::magic_shelf_filter
