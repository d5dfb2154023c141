#include "core/repository/kobo_device.hpp"

namespace folioark::core::repository::kobo_device {

std::optional<std::int64_t> find_user_id(db::Connection& c, std::string_view hardware_id) {
    return c.fetch_optional<std::int64_t>("SELECT user_id FROM kobo_device WHERE hardware_id = ?", hardware_id);
}

void bind(db::Connection& c, std::string_view hardware_id, std::int64_t user_id) {
    c.execute(
        "INSERT INTO kobo_device (hardware_id, user_id, last_seen_at) VALUES (?, ?, datetime('now')) "
        "ON CONFLICT(hardware_id) DO UPDATE SET user_id = excluded.user_id, last_seen_at = excluded.last_seen_at",
        hardware_id, user_id);
}

}  // namespace folioark::core::repository::kobo_device
