#include "core/repository/permissions.hpp"

#include <string>

namespace folioark::core::repository {
namespace {

std::string full_grant_sql() {
    std::string columns = "user_id";
    std::string values = "?";
    for (const auto& [column, field] : permission_flags) {
        columns += ", " + std::string(column);
        values += field == &UserPermissionsRow::permission_demo_user ? ", 0" : ", 1";
    }
    return "INSERT INTO user_permissions (" + columns + ") VALUES (" + values + ")";
}

std::string update_sql() {
    std::string sql = "UPDATE user_permissions SET ";
    bool first = true;
    for (const auto& flag : permission_flags) {
        if (!first) sql += ", ";
        first = false;
        sql += std::string(flag.first) + " = ?";
    }
    return sql + " WHERE user_id = ?";
}

}  // namespace

UserPermissionsRow UserPermissionsRow::from_row(const db::Row& r) {
    UserPermissionsRow row;
    row.id = r.get<std::int64_t>("id");
    row.user_id = r.get<std::int64_t>("user_id");
    for (const auto& [column, field] : permission_flags) row.*field = r.get<bool>(column);
    return row;
}

namespace permissions {

std::optional<UserPermissionsRow> find_by_user_id(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<UserPermissionsRow>("SELECT * FROM user_permissions WHERE user_id = ?", user_id);
}

void create_default(db::Connection& c, std::int64_t user_id) {
    c.execute("INSERT INTO user_permissions (user_id) VALUES (?)", user_id);
}

void create(db::Connection& c, std::int64_t user_id) {
    static const std::string sql = full_grant_sql();
    c.execute(sql, user_id);
}

void update(db::Connection& c, std::int64_t user_id, const UserPermissionsRow& flags) {
    static const std::string sql = update_sql();
    auto st = c.prepare(sql);
    int i = 0;
    for (const auto& flag : permission_flags) db::bind_value(*st, ++i, flags.*(flag.second));
    db::bind_value(*st, ++i, user_id);
    while (st->step()) {
    }
}

}  // namespace permissions
}  // namespace folioark::core::repository
