/*
 * Reads and writes the user_permissions rows with SQL assembled from permission_flags, so a right
 * added to that list reaches the insert, the update and the single-flag queries together. The
 * assembled texts are built on first use and kept for the life of the process. Reading a single
 * flag goes through a range check before its statement is picked, and the update binds its values
 * by walking the same list that produced its text.
 */
#include "core/repository/permissions.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/row_fields.hpp"

#include <string>

namespace folioark::core::repository {
namespace {

// The flags are written as literals, giving "(user_id, permission_admin, ...) VALUES (?, 1, ...)",
// so the user id is the sole parameter to bind.
std::string full_grant_sql() {
    std::string columns = "user_id";
    std::string values = "?";
    for (const auto& [column, field] : permission_flags) {
        columns += ", " + std::string(column);
        // Comparing member pointers finds the demonstration column wherever it stands in the list.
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

// One statement per flag, made once from the fixed column names.
const std::string& flag_query(Permission permission) {
    // A column name cannot be a bound parameter, hence one text per flag. The static array also
    // keeps the returned reference valid after the call.
    static const auto statements = [] {
        std::array<std::string, permission_count> out;
        for (std::size_t i = 0; i < permission_count; ++i)
            out[i] = "SELECT " + std::string(permission_flags[i].first) + " FROM user_permissions WHERE user_id = ?";
        return out;
    }();
    // Must come before the lookup, because the array's operator[] does not check its index.
    column_name(permission);  // throws for a value outside the enumeration
    return statements[static_cast<std::size_t>(permission)];
}

}  // namespace

std::string_view column_name(Permission permission) {
    // The enumeration is unsigned, so one upper bound is enough: with 28 flags, 0 to 27 pass and a
    // cast value such as 200 throws.
    const auto index = static_cast<std::size_t>(permission);
    if (index >= permission_count) throw ApiError::internal("Unknown permission");
    return permission_flags[index].first;
}

UserPermissionsRow UserPermissionsRow::from_row(const db::Row& r) { return fields::decode_strict<UserPermissionsRow>(r); }

namespace permissions {

std::optional<UserPermissionsRow> find_by_user_id(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<UserPermissionsRow>("SELECT * FROM user_permissions WHERE user_id = ?", user_id);
}

std::optional<bool> find_flag(db::Connection& c, std::int64_t user_id, Permission permission) {
    return c.fetch_optional<bool>(flag_query(permission), user_id);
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
    // SQLite numbers parameters from 1, hence the increment before use. The 28 flags take 1 to 28
    // in the order update_sql() wrote them, and the user id takes 29.
    for (const auto& flag : permission_flags) db::bind_value(*st, ++i, flags.*(flag.second));
    db::bind_value(*st, ++i, user_id);
    // Preparing and binding change nothing; the update runs when the statement is stepped.
    while (st->step()) {
    }
}

}  // namespace permissions
}  // namespace folioark::core::repository
