#pragma once
// User accounts, whether made locally, by OIDC single sign-on or by a trusted proxy header.
// The store never hashes or checks passwords; it keeps the hash the caller gives it.

#include "core/db/connection.hpp"
#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::repository {

struct UserRow {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    bool is_default_password = false;
    std::string name;
    std::optional<std::string> email;
    models::enums::ProvisioningMethod provisioning_method{};
    std::string created_at;
    std::optional<std::string> oidc_subject;
    std::optional<std::string> oidc_issuer;
    std::optional<std::string> avatar_url;
    std::optional<std::string> locale;
    std::string app_theme;

    static constexpr auto columns() {
        using S = UserRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("username", &S::username),
            fields::column("password_hash", &S::password_hash),
            fields::column("is_default_password", &S::is_default_password),
            fields::column("name", &S::name),
            fields::column("email", &S::email),
            fields::column("provisioning_method", &S::provisioning_method),
            fields::column("created_at", &S::created_at),
            fields::column("oidc_subject", &S::oidc_subject),
            fields::column("oidc_issuer", &S::oidc_issuer),
            fields::column("avatar_url", &S::avatar_url),
            fields::column("locale", &S::locale),
            fields::column("app_theme", &S::app_theme));
    }
    static UserRow from_row(const db::Row& r);
};

namespace user {

std::optional<UserRow> find_by_id(db::Connection& c, std::int64_t id);
// Exact, case-sensitive match.
std::optional<UserRow> find_by_username(db::Connection& c, std::string_view username);
// The one user whose e-mail equals `email` in any ASCII letter case; none when no user, or
// more than one, has it.
std::optional<UserRow> find_by_email(db::Connection& c, std::string_view email);
// Ascending id.
std::vector<UserRow> find_all(db::Connection& c);
// Whether any user exists.
bool count(db::Connection& c);
// Stores is_default_password = 1. A username or e-mail in use fails on its unique
// constraint. Throws ApiError::Internal "User not found after insert" when the new row
// cannot be read back.
UserRow create(db::Connection& c, std::string_view username, std::string_view password_hash, std::string_view name,
               const std::optional<std::string>& email, models::enums::ProvisioningMethod provisioning_method);
void update_password(db::Connection& c, std::int64_t user_id, std::string_view password_hash, bool is_default_password);

// The longest user name any road may store, in bytes.
inline constexpr std::size_t USERNAME_MAX_BYTES = 255;
// Why `name` cannot be a user name ("it is empty", "it holds a control character", ...), or
// nothing: the name is shown in lists and logs and typed at device logins. Every road that
// makes a user (setup, registration, the command line, OpenID, the remote header) holds to it;
// `create` refuses a name that breaks it.
std::optional<std::string> username_problem(std::string_view name);
// Whether an account other than `user_id` (0: any) holds `email` in any letter case: the
// lookup by address ignores case, so two accounts may not hold one address in other letters.
// `create` and `update_name_email` refuse such an address as the unique column would.
bool email_held_by_another(db::Connection& c, std::string_view email, std::int64_t user_id);
// Writes both columns: an absent e-mail clears the stored one. An e-mail another account holds
// in any letter case is refused (Conflict, as `taken_refusal` words it).
void update_name_email(db::Connection& c, std::int64_t user_id, std::string_view name,
                       const std::optional<std::string>& email);
void update_locale(db::Connection& c, std::int64_t user_id, std::string_view locale);
void update_app_theme(db::Connection& c, std::int64_t user_id, std::string_view app_theme);
// Dependent rows go with it through the schema's cascades. Returns the rows deleted (0 or 1).
std::uint64_t delete_by_id(db::Connection& c, std::int64_t user_id);
// Users whose permission row grants the administrator right.
std::int64_t count_admins(db::Connection& c);
// Writes all four columns: an absent avatar clears the stored one.
void link_oidc_identity(db::Connection& c, std::int64_t user_id, std::string_view subject, std::string_view issuer,
                        const std::optional<std::string>& avatar_url, models::enums::ProvisioningMethod provisioning_method);

// What a unique column of `users` that refused a write tells the caller, who chose a name or
// an address another account has: Conflict "A user with the e-mail address {} already exists"
// (filled with `email`) or "Username already exists".
ApiError taken_refusal(const DatabaseError& e, std::string_view email);

// Runs `write`, statements on `users` that may set `email`; a unique column they trip becomes
// taken_refusal's Conflict (409). Any other failure passes unchanged.
template <class Write>
decltype(auto) refuse_if_taken(Write&& write, std::string_view email) {
    try {
        return std::forward<Write>(write)();
    } catch (const DatabaseError& e) {
        if (!e.is_unique_violation()) throw;
        throw taken_refusal(e, email);
    }
}

}  // namespace user
}  // namespace folioark::core::repository
