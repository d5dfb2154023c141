#pragma once
// The last reading state a Kobo device reported for a book, per user; its three JSON parts
// are kept verbatim.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct KoboReadingStateRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string entitlement_id;
    std::optional<std::string> created;
    std::optional<std::string> last_modified;
    std::optional<std::string> priority_timestamp;
    std::optional<std::string> current_bookmark_json;
    std::optional<std::string> statistics_json;
    std::optional<std::string> status_info_json;
    std::optional<std::string> last_modified_string;
    static constexpr auto columns() {
        using S = KoboReadingStateRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("entitlement_id", &S::entitlement_id),
            fields::column("created", &S::created),
            fields::column("last_modified", &S::last_modified),
            fields::column("priority_timestamp", &S::priority_timestamp),
            fields::column("current_bookmark_json", &S::current_bookmark_json),
            fields::column("statistics_json", &S::statistics_json),
            fields::column("status_info_json", &S::status_info_json),
            fields::column("last_modified_string", &S::last_modified_string));
    }

    static KoboReadingStateRow from_row(const db::Row& r);
};

namespace kobo_reading_state {
std::optional<KoboReadingStateRow> find(db::Connection& c, std::int64_t user_id, std::string_view entitlement_id);
// The user's rows of several entitlements in one statement, in no particular order.
std::vector<KoboReadingStateRow> find_for_entitlements(db::Connection& c, std::int64_t user_id,
                                                       std::span<const std::string> entitlement_ids);
// The user's rows whose entitlement is no book number of this catalogue (the vendor store's ids).
std::int64_t count_foreign(db::Connection& c, std::int64_t user_id);
}

}  // namespace folioark::core::repository
