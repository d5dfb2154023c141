#pragma once
// Per-user content restrictions (`user_content_restriction`): rules that hide books by tag,
// mood, category or content rating, keep only books that carry one, or cap the age rating.
// They act in two forms that give the same answer for the same data:
//   - restriction_conditions: SQL conditions every book listing adds to its WHERE clause;
//   - filter_allowed_book_ids: a list of book ids cut down to those the user may see, for the
//     per-book access check and id lists.
//
// Types and modes compare exactly (case matters); a rule of an unknown type is skipped and an
// unknown mode changes nothing, so a stored rule the server does not understand never fails a
// request. Names and content ratings match without regard to ASCII case in both forms, every
// entity whose name differs only in case included. The rules are read afresh on every call.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/row_columns.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query::content_restriction {

struct ContentRestrictionRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string restriction_type;  // TAG, MOOD, CATEGORY, AGE_RATING, CONTENT_RATING
    std::string mode;              // EXCLUDE / BLACKLIST, WHITELIST / ALLOW_ONLY
    std::string value;
    std::string created_at;

    static constexpr auto columns() {
        namespace fields = repository::fields;
        using S = ContentRestrictionRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("restriction_type", &S::restriction_type),
            fields::column("mode", &S::mode),
            fields::column("value", &S::value),
            fields::column("created_at", &S::created_at));
    }
    static ContentRestrictionRow from_row(const db::Row& r);

    // The content restrictions API answers each stored rule as it is.
    static constexpr auto json_record() {
        using S = ContentRestrictionRow;
        using namespace json;
        return record("ContentRestrictionDto", required("id", &S::id), required("userId", &S::user_id),
                      required("restrictionType", &S::restriction_type), required("mode", &S::mode),
                      required("value", &S::value), required("createdAt", &S::created_at));
    }
};

// The named metadata values a rule can point at. Table and column names come from this closed
// set only, never from a stored rule or a request.
enum class NamedEntity { Tag, Mood, Category };

// Ascending id.
std::vector<ContentRestrictionRow> list_for_user(db::Connection& conn, std::int64_t user_id);

// One rule as given: the texts are stored unchecked (a type or mode the queries do not know
// restricts nothing).
struct NewContentRestriction {
    std::string restriction_type;
    std::string mode;
    std::string value;
};

// Stores a rule and reads it back. A type and value the user already holds, or a user id
// that names nobody, fails on the table's constraints.
ContentRestrictionRow add(db::Connection& writer, std::int64_t user_id, const NewContentRestriction& rule);
// Replaces all of the user's rules, in the given order, as one unit: a rule the table refuses
// leaves the previous rules in place.
void replace_for_user(db::Connection& writer, std::int64_t user_id, std::span<const NewContentRestriction> rules);
void delete_for_user(db::Connection& writer, std::int64_t user_id);
// By id alone, whoever the rule belongs to; no row is no error.
void delete_by_id(db::Connection& writer, std::int64_t restriction_id);

// The SQL form: one condition (with one bind) per effective rule, in rule order, over the
// aliases b and bm.
ContentRestrictionFilter restriction_conditions(db::Connection& conn, std::int64_t user_id);

// Appends the condition and bind of one tag, mood or category rule; nothing for another mode.
void mapping_condition(ContentRestrictionFilter& filter, std::string_view mode, std::string_view value,
                       NamedEntity entity);

// The ids of `book_ids`, in their order, that one rule on a named value lets through: for
// EXCLUDE/BLACKLIST those not linked to the value, for WHITELIST/ALLOW_ONLY those linked to it,
// for other modes all of them. An empty list is answered without a query.
std::vector<std::int64_t> books_with_named_value(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                                 std::string_view mode, std::string_view value, NamedEntity entity);

// The ids that survive all of the user's rules, applied in id order until nothing is left.
// Only membership in the result is meaningful: an AGE_RATING rule yields each book once, in
// the database's order. A user without rules gets the list back unchanged; an empty list is
// answered without a query. Any length of list is taken (statements work on pieces of it).
std::vector<std::int64_t> filter_allowed_book_ids(db::Connection& conn, std::int64_t user_id,
                                                  std::span<const std::int64_t> book_ids);

// The ceiling of an AGE_RATING rule: a signed 64-bit decimal with an optional sign; anything
// else (blanks, empty, a lone sign, overflow) reads as 0. Both forms read it the same way.
std::int64_t parse_age_rating(std::string_view value);

}  // namespace folioark::core::query::content_restriction
