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
bool sync_oidc_groups(db::Connection& writer, std::int64_t user_id, const std::vector<std::string>& groups,
                      std::string_view mode);

}  // namespace folioark::service::auth
