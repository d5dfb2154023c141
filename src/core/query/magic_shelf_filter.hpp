#pragma once
// The magic shelf rule language: a stored tree of rules (groups joined by AND or OR, leaves
// naming a book field, an operator word and JSON operands) compiled into one SQL condition
// over the aliases b (book) and bm (book_metadata), an optional reading-progress join and the
// bind values of its "?" markers. The browse, OPDS, Kobo, mobile and statistics features and
// the magic shelves API all compile through `compile_filter_json`; nothing is cached.
//
// Safety: rule values only ever travel as binds. Field names, operators, presence names and
// mapping tables select fixed texts from the tables of this module; the only numbers written
// into the text are the program's own (user ids, 0/1 flags, relative-date amounts it parsed).
//
// What the language cannot read never fails a compilation: the rule (or, for an unreadable or
// oversized tree, the whole filter) contributes no condition and a WARN goes to the target
// "folioark_api::magic_shelf_filter", so a stored shelf written by an older version still
// lists. Saving or previewing a filter checks it first (`validate_filter_json`) and answers
// 400 for a tree that does not parse, a rule with an unknown field or operator, and what
// would be refused or cut off here.

#include "core/query/browse_model.hpp"
#include "core/query/sql_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query::magic_shelf_filter {

inline constexpr std::string_view log_target = "folioark_api::magic_shelf_filter";

// Bounds of a filter tree: groups nested deeper, more nodes (groups, rules and the elements of
// their list operands) or a longer text operand than this are refused when saved and compile
// to nothing. The depth keeps the statement within SQLite's parser stack, the text length
// within its LIKE pattern limit (50,000 bytes).
inline constexpr int max_group_depth = 24;
// What SQLite's parser stack (100 entries) may hold for a compiled condition, by
// `parser_depth`, leaving the statements around it the rest: the preview's and the counts'
// statements, the deepest, overflow from about 63 on a chain of the heaviest rules, and 52
// keeps a margin for what the estimate does not see. The compiler puts each group's deepest
// part first, so a tree within the depth and node bounds stays under this (24 levels of the
// heaviest rules are about 41) unless it branches into several deep groups at level after
// level; such a tree is refused when saved and compiles to nothing when read.
inline constexpr int max_parser_depth = 52;
// Groups left once those of their parent's join are spliced in. SQLite plans a condition of
// AND and OR groups nested in each other at a cost that grows much faster than the groups
// (a tree of 9 levels of two groups each did not finish planning); a flat list of groups, or a
// chain as deep as the depth bound, is far within it.
inline constexpr std::size_t max_filter_groups = 100;
inline constexpr std::size_t max_filter_nodes = 5000;
inline constexpr std::size_t max_value_bytes = 10000;
// The text a rule looks for within a field ("contains", "does_not_contain", "starts_with",
// "ends_with") is shorter: the database matches such a pattern against a text in time that grows
// with both lengths, on a text made to match nearly everywhere (a 64 KiB description of one
// letter) with their product, all within one step of the budget's count. 10,000 bytes over such
// a description took 0.35 s a book, past every bound before the budget could look; 256 bytes
// take at most a few milliseconds.
inline constexpr std::size_t max_pattern_bytes = 256;

struct Rule {
    std::string field;
    std::string op;
    nlohmann::json value;        // null when absent
    nlohmann::json value_start;  // null when absent
    nlohmann::json value_end;    // null when absent
};

struct RuleNode;

struct GroupRule {
    std::string join = "and";
    std::vector<RuleNode> rules;
};

// A child of a group: a rule, or (without one) an inner group.
struct RuleNode {
    std::optional<Rule> rule;
    GroupRule group;
    bool is_group() const { return !rule.has_value(); }
};

// Why a filter text could not be read (only ever logged, or put into a 400 text).
class FilterParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using FilterBind = SqlBind;

struct CompileContext {
    std::vector<std::string> joins;
    std::vector<FilterBind> binds;
    // The user the filter is compiled for: library visibility, reading state, series scope.
    std::int64_t user_id = 0;
    // The owner of the filter: shelf ids named in rules count only for shelves this user owns
    // or that are public, so a rule cannot reveal another user's private shelf.
    std::int64_t owner_id = 0;
    // The rules the compiler skipped for an unknown field or operator, in words for a 400.
    std::vector<std::string> unread;
    // Set by an operator compiler that did not know its operator.
    bool unknown_operator = false;
    // The groups compiled to a condition of more than one part.
    std::size_t groups = 0;
};

struct CompiledFilter {
    std::vector<std::string> joins;  // at most the one reading-progress join
    std::vector<FilterBind> binds;
    std::optional<std::string> where_clause;
};

// --- Reading and checking filter texts -------------------------------------------------

// The text trimmed, then unwrapped while it parses as a JSON string (at most three times), so
// a filter stored as a once, twice or three times encoded string literal reads as plain text.
std::string unwrap_filter_json(std::string_view text);
// Throws FilterParseError.
GroupRule parse_filter_json(std::string_view text);
// The check of a save or preview request's "filterJson": a rule-group object, or a string
// holding one, written back compact with sorted keys. BadRequest "Filter JSON must be a rule
// group object", "Invalid filter JSON: {}", "Filter JSON could not be read: {why}" for a tree
// the rule language cannot parse, "Filter JSON has a rule that could not be read: {what}" for
// an unknown field or operator, and for trees beyond the bounds or relative date windows out
// of range the texts of `check_filter_bounds`.
std::string validate_filter_json(const nlohmann::json& value);
// The first rule of the tree whose field or operator the compiler does not know, in words
// ("unknown field `x`", "unknown operator `y` for field `x`"); none when every rule is read.
std::optional<std::string> unreadable_rule(const GroupRule& root);
// About how many entries SQLite's parser stack holds at most while it reads the condition.
int parser_depth(std::string_view where);
// Throws BadRequest when the readable tree exceeds the bounds or holds a relative date window
// beyond the representable dates.
void check_filter_bounds(const GroupRule& root);

// What reading a rule costs for each book a read looks at, estimated from its shape, in
// database steps (the same on every machine): each rule at about what its field and operator
// were measured to cost over a catalogue of 100,000 books (bench/shelfcost), a pattern over a
// long text weighed by its time, and every rule counted as though it ran for every book (a
// group stops at its first deciding rule, so a read costs at most this). Within the bounds of
// check_filter_bounds.
inline constexpr std::uint64_t scan_steps_per_book = 8;
std::uint64_t steps_per_book(const GroupRule& root);
// The fields the rule language reads, in its own order.
std::vector<std::string_view> field_names();

// --- Compiling -------------------------------------------------------------------------

// Never fails. `owner_id` defaults to `user_id` (the preview: the caller's own filter).
CompiledFilter compile_filter_json(std::string_view filter_text, std::int64_t user_id,
                                   std::optional<std::int64_t> owner_id = std::nullopt);
// The browse form: the join texts joined with " ", the binds, the condition.
MagicShelfFilterSql magic_shelf_filter_sql(std::string_view filter_text, std::int64_t user_id,
                                           std::optional<std::int64_t> owner_id = std::nullopt);

std::string join_conditions(const GroupRule& group, CompileContext& ctx);
std::optional<std::string> compile_node(const RuleNode& node, CompileContext& ctx);
void ensure_progress_join(CompileContext& ctx);

// --- Operand readings ------------------------------------------------------------------

std::string value_text(const nlohmann::json& value);
bool is_integer_value(const nlohmann::json& value);
std::vector<std::string> value_text_list(const nlohmann::json& value);
std::optional<double> value_number(const nlohmann::json& value);
bool value_truthy(const nlohmann::json& value);
std::vector<std::int64_t> integer_id_list(const nlohmann::json& value);
std::vector<std::string> file_type_values(const std::vector<std::string>& texts);

// A relative window's modifier ("-14 days"), none (no usable amount), or out of range.
struct RelativeModifier {
    enum class Kind { Modifier, NoAmount, OutOfRange } kind = Kind::NoAmount;
    std::string text;
    // False for a unit other than years, months, weeks or days (y, m, w, d, singular or
    // plural; none is days), which is read as days.
    bool known_unit = true;
};
RelativeModifier relative_date_modifier(const nlohmann::json& value, const nlohmann::json& value_end);

// --- Condition builders shared by the operator compilers -----------------------------------

std::string text_in_list_condition(std::string_view expr, const std::vector<std::string>& values, CompileContext& ctx);
std::string text_not_in_list_condition(std::string_view expr, const std::vector<std::string>& values,
                                       CompileContext& ctx);
std::string text_all_of_condition(std::string_view expr, const std::vector<std::string>& values, CompileContext& ctx);
std::vector<std::string> library_conditions(const std::vector<std::int64_t>& ids, CompileContext& ctx);
std::vector<std::string> shelf_conditions(const std::vector<std::int64_t>& ids, CompileContext& ctx);
// The FROM clause of the series questions: every live book in a series that the user may see
// (all of them for an administrator, else those of the user's libraries), with the user's
// progress row when there is one. Uncorrelated: the questions group it by series name.
std::string series_books_scope(std::int64_t user_id);

// --- Operator compilers (the empty text: no condition) ---------------------------------

std::string compile_text_rule(std::string_view expr, std::string_view op, const nlohmann::json& value,
                              CompileContext& ctx);
std::string compile_number_rule(std::string_view expr, std::string_view op, const nlohmann::json& value,
                                const nlohmann::json& value_start, const nlohmann::json& value_end, CompileContext& ctx);
std::string compile_boolean_rule(std::string_view expr, bool nullable, std::string_view op, const nlohmann::json& value);
std::string compile_date_rule(std::string_view expr, std::string_view op, const nlohmann::json& value,
                              const nlohmann::json& value_start, const nlohmann::json& value_end, CompileContext& ctx);
std::string compile_library_rule(std::string_view op, const nlohmann::json& value, CompileContext& ctx);
std::string compile_shelf_rule(std::string_view op, const nlohmann::json& value, CompileContext& ctx);
std::string compile_file_type_rule(std::string_view op, const nlohmann::json& value, CompileContext& ctx);
std::string compile_mapping_rule(std::string_view mapping_table, std::string_view id_column,
                                 std::string_view entity_table, std::string_view op, const nlohmann::json& value,
                                 CompileContext& ctx);
std::string compile_series_rule(std::string_view field, std::string_view op, const nlohmann::json& value,
                                CompileContext& ctx);
std::string metadata_presence_condition(std::string_view op, const nlohmann::json& value, CompileContext& ctx);

}  // namespace folioark::core::query::magic_shelf_filter
