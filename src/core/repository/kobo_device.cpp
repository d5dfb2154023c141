#include "core/repository/kobo_device.hpp"

#include "core/repository/kept.hpp"

#include <tuple>

namespace folioark::core::repository::kobo_device {

std::optional<std::int64_t> find_user_id(db::Connection& c, const auth::SecretCheckPlace& place,
                                         std::string_view hardware_id) {
    auth::require_place(place);
    return c.fetch_optional<std::int64_t>(
        "SELECT d.user_id FROM kobo_device d JOIN kobo_user_settings s ON s.user_id = d.user_id "
        "WHERE d.hardware_id = ? AND s.sync_enabled = 1",
        hardware_id);
}

std::optional<std::int64_t> find_owner(db::Connection& c, std::string_view hardware_id) {
    return c.fetch_optional<std::int64_t>("SELECT user_id FROM kobo_device WHERE hardware_id = ?", hardware_id);
}

std::optional<Binding> find_binding(db::Connection& c, std::string_view hardware_id) {
    const auto row = c.fetch_optional<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT user_id, last_seen_at >= datetime('now', ?) FROM kobo_device WHERE hardware_id = ?", kSeenStamp,
        hardware_id);
    if (!row) return std::nullopt;
    return Binding{std::get<0>(*row), std::get<1>(*row) != 0};
}

std::optional<std::int64_t> bind(db::Connection& c, std::string_view hardware_id, std::string_view token) {
    const auto holder = c.fetch_optional<std::int64_t>(
        "SELECT user_id FROM kobo_user_settings WHERE token = ?", token);
    if (!holder) return std::nullopt;
    const auto& kind = users::kind::kobo_devices;
    const bool known = find_owner(c, hardware_id).has_value();
    // Another user's binding stays: the device id signs that user's reading-services calls in,
    // and whoever else learnt it must not turn them towards an account of their own.
    try {
        kept::write(c, kind, *holder, {{users::size::kobo_device_id, hardware_id}}, [&](db::Connection& w) {
            // Device ids are the client's to make up, so their number is bounded; a reader the user
            // no longer uses gives its place to the new one, in the same transaction.
            if (!known && !kept::has_room(w, kind, *holder)) {
                w.execute(
                    "DELETE FROM kobo_device WHERE rowid = (SELECT rowid FROM kobo_device WHERE user_id = ? ORDER BY "
                    "last_seen_at, rowid LIMIT 1)",
                    *holder);
            }
            w.execute(
                "INSERT INTO kobo_device (hardware_id, user_id, last_seen_at) VALUES (?, ?, datetime('now')) "
                "ON CONFLICT(hardware_id) DO UPDATE SET last_seen_at = excluded.last_seen_at "
                "WHERE kobo_device.user_id = excluded.user_id",
                hardware_id, *holder);
        });
    } catch (const kept::Refused&) {
        return std::nullopt;
    }
    const auto owner = find_owner(c, hardware_id);
    if (owner && *owner != *holder) return owner;
    return std::nullopt;
}

std::int64_t count_for_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM kobo_device WHERE user_id = ?", user_id);
}

void unbind_user(db::Connection& c, std::int64_t user_id) {
    c.execute("DELETE FROM kobo_device WHERE user_id = ?", user_id);
}

}  // namespace folioark::core::repository::kobo_device
