#pragma once
// An administrator creates a local account. The user, its rights, its libraries and the
// audit entry are written in one transaction: a failure (a taken e-mail address, an unknown
// library) leaves no half-made account behind.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/session_end.hpp"
#include "service/auth/login_records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::auth {

// Throws ApiError BadRequest "Password must be between 8 and 72 bytes", Conflict
// "Username already exists", Internal (hashing) or Database. With the administrator's token
// (`admin_token`), Unauthorized when its account no longer accepts it where the account is made
// (session_end::require_accepted).
runtime::Task<void> register_user(const db::Database& db, std::int64_t admin_id, std::string admin_username,
                                  UserCreateRequest request,
                                  std::optional<core::repository::session_end::Bearer> admin_token = std::nullopt);

}  // namespace folioark::service::auth
