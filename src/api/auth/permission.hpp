#pragma once
// The rights a handler may ask about, one per flag column of `user_permissions`. They are
// declared once, with their columns, in the permissions repository; a handler names the
// right in its own code, and only the fixed column names ever reach the statement that reads
// a flag, never a text that came with a request.

#include "core/repository/permissions.hpp"

namespace folioark::api::auth {

using Permission = core::repository::Permission;
using core::repository::column_name;
using core::repository::permission_count;

}  // namespace folioark::api::auth
