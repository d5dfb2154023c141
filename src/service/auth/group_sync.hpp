#pragma once
// At every OIDC login the mappings of the identity's groups are applied to the user:
// replacing (ON_LOGIN) or adding to (ON_LOGIN_ADDITIVE) its administrator flag, named rights
// and libraries. Any other mode, no groups, or no matching mapping changes nothing.

#include "service/core_names.hpp"

#include "core/db/connection.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {

// Runs on the writer connection, each statement on its own. Throws the database error.
// Whether it wrote the user's rights and libraries (a mode that syncs, and a mapping that matched).
// `bootstrap_admin`: the identity is named an administrator by the server's own configuration
// (OIDC_ADMIN_EMAILS / OIDC_ADMIN_GROUP), which no mapping takes away. Nor does a mapping take
// the flag from the last administrator: the server would be left without one (logged).
bool sync_oidc_groups(db::Connection& writer, std::int64_t user_id, const std::vector<std::string>& groups,
                      std::string_view mode, bool bootstrap_admin);

}  // namespace folioark::service::auth
