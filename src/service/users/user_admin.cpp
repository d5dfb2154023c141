/*
 * Updates and deletes accounts and sets passwords. In each step the checks that guard a write run
 * in the same db.transaction callback as the write, so an ApiError thrown there gives up the whole
 * step. Stored grants are ended inside that transaction too, while the audit entry follows once it
 * has returned. The password steps read first, hash outside any transaction, and then look the
 * account up again before they write, because it may have changed in between.
 */
#include "service/users/user_admin.hpp"

#include "core/auth/password.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/session_end.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "service/auth/credential_end.hpp"
#include "service/auth/password_login.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace folioark::service::users {

namespace {

namespace repo = core::repository;
using repo::Permission;

constexpr std::string_view kLastAdmin = "Cannot remove the last administrator";
constexpr std::size_t kMinPasswordBytes = 8;

runtime::Task<void> audit(const db::Database& db, repo::AuditEntry entry) {
    return repo::audit_log::record(db, std::move(entry), USERS_LOG_TARGET);
}

// A user without a permission row counts as no administrator.
bool is_admin(const std::optional<repo::UserPermissionsRow>& row) { return row && row->permission_admin; }

void check_password_length(std::string_view password) {
    // size() counts bytes, not characters: four letters of two bytes each pass, seven ASCII
    // letters do not.
    if (password.size() < kMinPasswordBytes) throw ApiError::bad_request("Password must be at least 8 bytes");
    core::auth::require_password_within_hash_limit(password);
}

// Inside the writer's transaction: the count cannot change under it.
void refuse_last_admin(db::Connection& c) {
    // The callers ask before their own write, so the count still includes the user about to lose
    // the flag: with 2 administrators one may go, with 1 the change is refused.
    if (repo::user::count_admins(c) <= 1) throw ApiError::bad_request(std::string(kLastAdmin));
}

runtime::Task<std::string> hash(std::string password) {
    // The job refers to the parameter, which this coroutine's frame keeps alive until the awaited
    // job is done.
    auto job = [&password] { return core::auth::hash_password(password); };
    co_return co_await runtime::blocking(std::move(job));
}

}  // namespace

runtime::Task<void> update_user(const db::Database& db, Actor actor, std::int64_t user_id, UserUpdate update) {
    auto apply = [&](db::Connection& c) {
        const auto user = repo::user::find_by_id(c, user_id);
        if (!user) throw ApiError::not_found("User not found");
        const auto stored = repo::permissions::find_by_user_id(c, user_id);
        // Only a set that is given and empty is checked; an absent one leaves the libraries alone.
        // For a stored administrator, an empty set passes when the update says nothing of the
        // Admin flag, and is refused when the same update sets that flag to false.
        if (update.assigned_libraries && update.assigned_libraries->empty()) {
            // The administrator flag the update gives, else the stored one.
            const std::optional<bool>* admin_given =
                update.permissions ? &(*update.permissions)[static_cast<std::size_t>(Permission::Admin)] : nullptr;
            const bool admin_after = admin_given && admin_given->has_value() ? **admin_given : is_admin(stored);
            if (!admin_after) throw ApiError::bad_request("At least one library must be assigned.");
        }
        // The outer optional says whether the address was sent, the inner one whether there is an
        // address, so a sent but empty value replaces the stored one.
        const auto email = update.email ? *update.email : user->email;
        repo::user::refuse_if_taken([&] { repo::user::update_name_email(c, user_id, update.name, email); },
                                    email.value_or(""));
        if (update.permissions && stored) {
            // Merging starts from a copy of the stored row, so a flag the update leaves out is
            // written back as it was.
            repo::UserPermissionsRow merged = *stored;
            for (std::size_t i = 0; i < repo::permission_flags.size(); ++i) {
                // The condition tests whether an entry is present, not its value, so a given false
                // is written as well. Both arrays are read at the same index and must keep the
                // same order of rights.
                if (const auto& flag = (*update.permissions)[i]) merged.*(repo::permission_flags[i].second) = *flag;
            }
            // Only a step from administrator to non-administrator needs the count, and it must
            // come before the update, which would already have lowered it.
            if (stored->permission_admin && !merged.permission_admin) refuse_last_admin(c);
            repo::permissions::update(c, user_id, merged);
        }
        if (update.assigned_libraries) repo::user_library::assign_libraries(c, user_id, *update.assigned_libraries);
        // Being given is enough: the grants end even when the flags sent equal the stored ones.
        if (update.permissions) service::auth::end_stored_grants(c, service::auth::CredentialEvent::RightsChanged, user_id);
        if (update.assigned_libraries)
            service::auth::end_stored_grants(c, service::auth::CredentialEvent::LibrariesChanged, user_id);
        return user->username;
    };
    const std::string username = co_await db.transaction(std::move(apply));
    auto audited = audit(db, {actor.user_id, actor.username, "USER_UPDATED", std::string("User"), user_id,
                              "Updated user: " + username, std::nullopt, std::nullopt});
    co_await std::move(audited);
}

runtime::Task<void> delete_user(const db::Database& db, Actor actor, std::int64_t user_id) {
    if (user_id == actor.user_id) throw ApiError::bad_request("Cannot delete yourself");
    auto remove = [user_id](db::Connection& c) {
        const auto user = repo::user::find_by_id(c, user_id);
        if (!user) throw ApiError::not_found("User not found");
        // Asked before the delete, while this user is still part of the count.
        if (is_admin(repo::permissions::find_by_user_id(c, user_id))) refuse_last_admin(c);
        service::auth::end_stored_grants(c, service::auth::CredentialEvent::UserRemoved, user_id);
        repo::user::delete_by_id(c, user_id);
        // The name was read before the row went; the audit text below needs it.
        return user->username;
    };
    const std::string username = co_await db.transaction(std::move(remove));
    auto audited = audit(db, {actor.user_id, actor.username, "USER_DELETED", std::string("User"), user_id,
                              "Deleted user: " + username, std::nullopt, std::nullopt});
    co_await std::move(audited);
}

runtime::Task<void> change_password(const db::Database& db, service::auth::LoginLimiter& limiter, std::string client,
                                    Actor actor, std::string current_password, std::string new_password) {
    // Checked before the limiter is asked, so an unfit new password uses up no login attempt.
    check_password_length(new_password);
    struct Rows {
        std::optional<repo::UserRow> user;
        std::optional<repo::UserPermissionsRow> permissions;
    };
    const std::int64_t user_id = actor.user_id;
    auto load = [user_id](db::Connection& c) {
        Rows rows;
        rows.user = repo::user::find_by_id(c, user_id);
        if (rows.user) rows.permissions = repo::permissions::find_by_user_id(c, user_id);
        return rows;
    };
    const Rows rows = co_await db.read(std::move(load));
    if (!rows.user) throw ApiError::not_found("User not found");
    if (rows.permissions && rows.permissions->permission_demo_user)
        throw ApiError::forbidden("Demo users cannot change their password");
    // A reference into rows, used again inside the transaction, so rows must stay in this frame
    // until then.
    const std::string& stored_hash = rows.user->password_hash;
    auto reserving = limiter.reserve({service::auth::SecretKind::Password, std::move(client), rows.user->username});
    auto place = co_await std::move(reserving);
    // A refusal ends the step before the costly password check is started.
    if (const auto& refused = place.refused()) throw service::auth::login_refused(*refused);
    auto verify = [&] { return core::auth::verify_password(place, current_password, stored_hash); };
    // Each check reports one result to its place: failed() before the throw here, passed() below.
    if (!co_await runtime::blocking(std::move(verify))) {
        place.failed();
        throw ApiError::bad_request("Current password is incorrect");
    }
    place.passed();
    // Comparing the two texts means something only once the current password is proven; an equal
    // one has already been reported as passed and does not count as a failed attempt.
    if (new_password == current_password) throw ApiError::bad_request("PASSWORD_SAME_AS_CURRENT");
    const std::string new_hash = co_await hash(std::move(new_password));
    auto store = [&](db::Connection& c) {
        // Again where it is written: a user deleted while the hash was made gets no audit line.
        const auto now = repo::user::find_by_id(c, user_id);
        if (!now) throw ApiError::not_found("User not found");
        // A reset (or another change) while the current password was checked: the password
        // checked is no longer the account's, and must not undo the reset.
        if (now->password_hash != stored_hash) throw ApiError::bad_request("Current password is incorrect");
        repo::user::update_password(c, user_id, new_hash, false);
        service::auth::end_stored_grants(c, service::auth::CredentialEvent::PasswordChanged, user_id);
    };
    co_await db.transaction(std::move(store));
    auto audited = audit(db, {actor.user_id, actor.username, "PASSWORD_CHANGED", std::string("User"), user_id,
                              fmt::format("User {} changed their password", actor.username), std::nullopt,
                              std::nullopt});
    co_await std::move(audited);
}

runtime::Task<void> change_user_password(const db::Database& db, Actor actor, std::int64_t user_id,
                                         std::string new_password) {
    check_password_length(new_password);
    auto find = [user_id](db::Connection& c) { return repo::user::find_by_id(c, user_id).has_value(); };
    // Looked up ahead of the hash so that an unknown user does not cost one.
    if (!co_await db.read(std::move(find))) throw ApiError::not_found("User not found");
    const std::string new_hash = co_await hash(std::move(new_password));
    auto store = [&](db::Connection& c) {
        // Asked about the actor's account, not the target's, and in the writing transaction, so a
        // session ended while the hash was made can still stop the change.
        if (actor.token_issued_at) repo::session_end::require_accepted(c, {actor.user_id, *actor.token_issued_at});
        // Again where it is written: a user deleted while the hash was made gets no audit line.
        if (!repo::user::find_by_id(c, user_id)) throw ApiError::not_found("User not found");
        repo::user::update_password(c, user_id, new_hash, false);
        service::auth::end_stored_grants(c, service::auth::CredentialEvent::PasswordReset, user_id);
    };
    co_await db.transaction(std::move(store));
    auto audited = audit(db, {actor.user_id, actor.username, "PASSWORD_CHANGED", std::string("User"), user_id,
                              fmt::format("Admin {} changed password for user {}", actor.username, user_id),
                              std::nullopt, std::nullopt});
    co_await std::move(audited);
}

}  // namespace folioark::service::users
