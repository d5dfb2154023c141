#pragma once
// Free-form per-user settings: one text value per user and key.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct UserSettingRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string setting_key;
    std::string setting_value;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = UserSettingRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("setting_key", &S::setting_key),
            fields::column("setting_value", &S::setting_value),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static UserSettingRow from_row(const db::Row& r);
};

namespace user_settings {
// Every setting of the user, ordered by key.
std::vector<UserSettingRow> find_all_for_user(db::Connection& c, std::int64_t user_id);
// Keys compare exactly.
std::optional<UserSettingRow> find(db::Connection& c, std::int64_t user_id, std::string_view key);
// Creates the value or replaces it, stamping updated_at and keeping id and created_at.
void upsert(db::Connection& c, std::int64_t user_id, std::string_view key, std::string_view value);
// As upsert, for a token a user gives (the Hardcover token): bounded as given, kept as `stored`
// (its sealed form).
void upsert_token(db::Connection& c, std::int64_t user_id, std::string_view key, std::string_view given,
                  std::string_view stored);
}  // namespace user_settings

}  // namespace folioark::core::repository
