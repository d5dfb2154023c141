#pragma once
// OPDS device accounts (HTTP Basic login of OPDS readers, bcrypt hash) and the switch that
// tells the OPDS feeds whether the catalogue is served.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct OpdsUserRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string username;
    std::string password_hash;
    std::optional<std::string> sort_order;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = OpdsUserRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("username", &S::username),
            fields::column("password_hash", &S::password_hash),
            fields::column("sort_order", &S::sort_order),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static OpdsUserRow from_row(const db::Row& r);
};

namespace opds_user {
// Ownership is the caller's check.
std::optional<OpdsUserRow> find_by_id(db::Connection& c, std::int64_t id);
// The user's accounts, ascending id.
std::vector<OpdsUserRow> find_all_for_user(db::Connection& c, std::int64_t user_id);
// Exact, case-sensitive match over every user's accounts.
std::optional<OpdsUserRow> find_by_username(db::Connection& c, std::string_view username);
// Sort order and times take their column defaults; returns the new id. A name in use fails
// on its unique constraint.
std::int64_t create(db::Connection& c, std::int64_t user_id, std::string_view username, std::string_view password_hash);
void delete_by_id(db::Connection& c, std::int64_t id);
void delete_all_for_user(db::Connection& c, std::int64_t user_id);
// Stamps updated_at.
void update_sort_order(db::Connection& c, std::int64_t id, std::string_view sort_order);
// True only for a stored text that is "true" in any letter case, untrimmed.
bool get_app_setting(db::Connection& c, std::string_view category, std::string_view name);
}  // namespace opds_user

}  // namespace folioark::core::repository
