#include "core/repository/kobo_reading_state.hpp"

namespace folioark::core::repository {

KoboReadingStateRow KoboReadingStateRow::from_row(const db::Row& r) {
    using OptText = std::optional<std::string>;
    return {r.get<std::int64_t>("id"),
            r.get<std::optional<std::int64_t>>("user_id"),
            r.get<std::string>("entitlement_id"),
            r.get<OptText>("created"),
            r.get<OptText>("last_modified"),
            r.get<OptText>("priority_timestamp"),
            r.get<OptText>("current_bookmark_json"),
            r.get<OptText>("statistics_json"),
            r.get<OptText>("status_info_json"),
            r.get<OptText>("last_modified_string")};
}

std::optional<KoboReadingStateRow> kobo_reading_state::find(db::Connection& c, std::int64_t user_id,
                                                            std::string_view entitlement_id) {
    return c.fetch_optional<KoboReadingStateRow>(
        "SELECT * FROM kobo_reading_state WHERE user_id = ? AND entitlement_id = ?", user_id, entitlement_id);
}

}  // namespace folioark::core::repository
