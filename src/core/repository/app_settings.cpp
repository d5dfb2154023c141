/*
 * Reads and upserts rows of `app_settings`, with keys and values bound as parameters. Both map
 * readers pass their SQL through collect, which builds the map row by row.
 */
#include "core/repository/app_settings.hpp"

#include <tuple>

namespace folioark::core::repository::app_settings {

std::optional<std::string> get(db::Connection& conn, std::string_view category, std::string_view name) {
    return conn.fetch_optional<std::string>("SELECT val FROM app_settings WHERE category = ? AND name = ?", category, name);
}

namespace {
SettingsMap collect(db::Connection& conn, std::string_view sql, const auto&... args) {
    SettingsMap out;
    // Column 0 becomes the key and column 1 the value, so a query given to collect must select
    // name before val.
    conn.for_each_row(sql, [&](const db::Row& r) { out.insert_or_assign(r.get<std::string>(0), r.get<std::string>(1)); },
                      args...);
    return out;
}
}  // namespace

SettingsMap get_category(db::Connection& conn, std::string_view category) {
    return collect(conn, "SELECT name, val FROM app_settings WHERE category = ?", category);
}

SettingsMap get_all(db::Connection& conn) { return collect(conn, "SELECT name, val FROM app_settings ORDER BY name"); }

void set(db::Connection& conn, std::string_view category, std::string_view name, std::string_view value) {
    // The conflict target needs a unique constraint on (category, name); an existing pair then
    // takes the UPDATE branch.
    conn.execute(
        "INSERT INTO app_settings (category, name, val) VALUES (?, ?, ?) "
        "ON CONFLICT(category, name) DO UPDATE SET val = excluded.val",
        category, name, value);
}

}  // namespace folioark::core::repository::app_settings
