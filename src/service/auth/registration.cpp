#include "service/auth/registration.hpp"

#include "core/auth/password.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "service/auth/password_login.hpp"
#include "service/auth/permission_names.hpp"

namespace folioark::service::auth {

namespace repo = core::repository;

runtime::Task<void> register_user(const db::Database& db, std::int64_t admin_id, std::string admin_username,
                                  UserCreateRequest request,
                                  std::optional<core::repository::session_end::Bearer> admin_token) {
    core::auth::require_password_length(request.password);
    auto find = [&request](db::Connection& c) { return repo::user::find_by_username(c, request.username); };
    if (co_await db.read(std::move(find))) throw ApiError::conflict("Username already exists");
    auto hash_job = [&request] { return core::auth::hash_password(request.password); };
    const std::string hash = co_await runtime::blocking(std::move(hash_job));

    auto create = [&](db::Connection& c) {
        if (admin_token) repo::session_end::require_accepted(c, *admin_token);
        // Names and addresses are unique: one taken meanwhile (or an address in use) is the
        // caller's conflict, and the transaction leaves nothing behind.
        const auto user = repo::user::refuse_if_taken(
            [&] {
                return repo::user::create(c, request.username, hash, request.name, request.email,
                                          models::enums::ProvisioningMethod::Local);
            },
            request.email);
        repo::permissions::create_default(c, user.id);
        if (auto row = repo::permissions::find_by_user_id(c, user.id)) {
            apply_permission_flags(*row, request);
            repo::permissions::update(c, user.id, *row);
        }
        if (request.selected_libraries)
            repo::user_library::assign_libraries(c, user.id, *request.selected_libraries);
        // Inside the transaction the audit entry is part of the account's creation; a failed
        // write is still only logged, and the rest commits.
        repo::audit_log::insert_best_effort(c,
                                            {admin_id, admin_username, "USER_CREATED", std::string("User"), user.id,
                                             "Created user: " + request.username, std::nullopt, std::nullopt},
                                            AUTH_LOG_TARGET);
    };
    co_await db.transaction(std::move(create));
}

}  // namespace folioark::service::auth
