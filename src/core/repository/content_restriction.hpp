#pragma once
// Per-user content restrictions (`user_content_restriction`): rules that hide books by tag,
// mood, category, content rating or an age-rating ceiling. The access checks of every
// non-administrator request run the filter, so it reads the rules afresh each time.
//
// Types and modes compare exactly (case matters); a rule of an unknown type is skipped and
// an unknown mode changes nothing, so a stored rule the server does not understand never
// fails a request.

#include "core/db/database.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::content_restriction {

struct ContentRestrictionRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string restriction_type;  // TAG, MOOD, CATEGORY, AGE_RATING, CONTENT_RATING
    std::string mode;              // EXCLUDE / BLACKLIST, WHITELIST / ALLOW_ONLY
    std::string value;
    std::string created_at;

    static constexpr auto columns() {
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
};

// The named metadata values a rule can point at. The table and column names come from this
// closed set only, never from a stored rule or a request.
enum class NamedEntity { Tag, Mood, Category };

// Ascending id.
std::vector<ContentRestrictionRow> list_for_user(db::Connection& conn, std::int64_t user_id);

// The ids of `book_ids`, in their order, that one rule on a named value lets through: for
// EXCLUDE/BLACKLIST those not linked to the value, for WHITELIST/ALLOW_ONLY those linked to
// it (none when no entity has that name, matched without regard to case), for other modes
// all of them. An empty list is answered without a query.
std::vector<std::int64_t> books_with_named_value(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                                 std::string_view mode, std::string_view value, NamedEntity entity);

// The ids that survive all of the user's rules, applied in id order until nothing is left.
// Only membership in the result is meaningful: an AGE_RATING rule yields its rows in the
// database's order, each book once. A user without rules gets the list back unchanged; an
// empty list is answered without a query.
std::vector<std::int64_t> filter_allowed_book_ids(db::Connection& conn, std::int64_t user_id,
                                                  std::span<const std::int64_t> book_ids);

// The stored ceiling of an AGE_RATING rule: a signed 32-bit decimal with an optional sign;
// anything else (blanks, empty, a lone sign, overflow) reads as 0.
std::int32_t parse_age_rating(std::string_view value);


}  // namespace folioark::core::repository::content_restriction
