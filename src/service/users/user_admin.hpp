#pragma once
// User administration steps: updating and deleting users and changing passwords. Each runs
// its writes as one unit, so a failure part-way leaves the user as it was, and each leaves an
// audit entry afterwards (a failed audit write only logs "Audit log write failed").

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/permissions.hpp"
#include "service/auth/login_limiter.hpp"
#include "platform/runtime/runtime.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::users {

inline constexpr std::string_view USERS_LOG_TARGET = "folioark_api::users";

// Who acts (the signed-in caller): recorded in the audit log.
struct Actor {
    std::int64_t user_id = 0;
    std::string username;
    // When the caller's access token was issued: a step that sets a credential reads its account
    // again where it writes (session_end::require_accepted). None: not asked.
    std::optional<std::uint64_t> token_issued_at;
};

// One entry per right (indexed by repository::Permission); an empty entry keeps the stored flag.
using PermissionChanges = std::array<std::optional<bool>, repository::permission_count>;

struct UserUpdate {
    std::string name;
    // Absent keeps the stored address; present but empty clears it. A caller that sends only
    // what it changes (the Kobo setup sends the name and one permission) must not lose the rest.
    std::optional<std::optional<std::string>> email;
    std::optional<PermissionChanges> permissions;
    std::optional<std::vector<std::int64_t>> assigned_libraries;
};

// Writes the name and, when given, the e-mail, merges the given flags into the permission row (a user without a
// row gains none), replaces the library set (a library named twice counts once), all in one
// transaction: whatever refuses the update leaves the user as it was. Throws ApiError NotFound
// "User not found"; BadRequest "At least one library must be assigned." for an empty library
// set of a user who is not and does not become an administrator; BadRequest "Cannot remove the
// last administrator" when the change would leave no administrator; Conflict "A user with the
// e-mail address {} already exists"; NotFound "Library not found: {}" for an unknown library id.
runtime::Task<void> update_user(const db::Database& db, Actor actor, std::int64_t user_id, UserUpdate update);

// Throws BadRequest "Cannot delete yourself" (before any lookup), NotFound "User not found",
// BadRequest "Cannot remove the last administrator".
runtime::Task<void> delete_user(const db::Database& db, Actor actor, std::int64_t user_id);

// The caller's own change. Throws BadRequest "Password must be at least 8 bytes",
// NotFound "User not found", Forbidden "Demo users cannot change their password", BadRequest
// "Current password is incorrect", BadRequest "PASSWORD_SAME_AS_CURRENT". Ends the user's
// stored grants with the new hash (end_stored_grants, PasswordChanged), so a stolen session
// does not outlive the change; the caller then ends the live ones (end_live_grants).
// The current password is checked as a login's is, under a place of the login limiter for the
// client (`client`, its key) and the account: a wrong one counts against the password logins of
// the account, and a locked one throws TooManyRequests before any check, so a stolen access
// token does not make the password guessable.
runtime::Task<void> change_password(const db::Database& db, service::auth::LoginLimiter& limiter, std::string client,
                                    Actor actor, std::string current_password, std::string new_password);

// An administrator sets another user's password. Throws BadRequest (length), NotFound "User
// not found", Unauthorized when the administrator's account no longer accepts the actor's token.
// Ends the target's grants as above (PasswordReset).
runtime::Task<void> change_user_password(const db::Database& db, Actor actor, std::int64_t user_id,
                                         std::string new_password);

}  // namespace folioark::service::users
