#pragma once
// KOReader sync accounts. `password_md5` is the key the KOReader plug-in sends: its protocol
// fixes MD5 of the password, so it is kept in that form.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::repository {

struct KoreaderUserRow {
    std::int64_t id = 0;
    std::string username;
    std::string password;
    std::string password_md5;
    std::string created_at;
    std::optional<std::string> updated_at;
    bool sync_enabled = false;
    bool sync_with_folioark_reader = false;
    std::optional<std::int64_t> folioark_user_id;  // cleared when the owner is deleted

    static constexpr auto columns() {
        using S = KoreaderUserRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("username", &S::username),
            fields::column("password", &S::password),
            fields::column("password_md5", &S::password_md5),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at),
            fields::column("sync_enabled", &S::sync_enabled),
            fields::column("sync_with_folioark_reader", &S::sync_with_folioark_reader),
            fields::column("folioark_user_id", &S::folioark_user_id));
    }
    static KoreaderUserRow from_row(const db::Row& r);
};

namespace koreader_user {
std::optional<KoreaderUserRow> find_by_username(db::Connection& c, std::string_view username);
std::optional<KoreaderUserRow> find_by_user_id(db::Connection& c, std::int64_t user_id);
// Creates the user's account, or renames it and replaces its key (stamping updated_at); the
// switches and created_at are never written here. `password` is kept empty by callers.
void upsert_for_user(db::Connection& c, std::int64_t user_id, std::string_view username, std::string_view password,
                     std::string_view password_md5);
// Each stamps updated_at; a user without an account changes nothing.
void set_sync_enabled(db::Connection& c, std::int64_t user_id, bool enabled);
void set_sync_with_folioark_reader(db::Connection& c, std::int64_t user_id, bool enabled);
// Removes the user's account, its key and switches with it.
void delete_for_user(db::Connection& c, std::int64_t user_id);
}  // namespace koreader_user

}  // namespace folioark::core::repository
