#pragma once
// The names by which settings, group mappings and user-creation requests grant rights. 26
// of the 28 flags have a name; the administrator flag and the demonstration mark have none.
// Names match byte for byte: any other text grants nothing and is no error.

#include "service/core_names.hpp"

#include "core/repository/permissions.hpp"
#include "service/auth/login_records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {

void grant_permission_by_name(repository::UserPermissionsRow& row, std::string_view name);

// Clears every flag but the administrator flag and the demonstration mark, then grants the
// named ones in order.
void apply_permission_names(repository::UserPermissionsRow& row, const std::vector<std::string>& names);

// Copies each flag the request gives onto the row; flags left out keep the row's value.
void apply_permission_flags(repository::UserPermissionsRow& row, const UserCreateRequest& request);

}  // namespace folioark::service::auth
