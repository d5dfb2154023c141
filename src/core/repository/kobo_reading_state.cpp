#include "core/repository/kobo_reading_state.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

KoboReadingStateRow KoboReadingStateRow::from_row(const db::Row& r) { return fields::decode_strict<KoboReadingStateRow>(r); }

std::optional<KoboReadingStateRow> kobo_reading_state::find(db::Connection& c, std::int64_t user_id,
                                                            std::string_view entitlement_id) {
    return c.fetch_optional<KoboReadingStateRow>(
        "SELECT * FROM kobo_reading_state WHERE user_id = ? AND entitlement_id = ?", user_id, entitlement_id);
}

}  // namespace folioark::core::repository
