/*
 * Turns a permission into the name of its database column by using the enumerator's value as an
 * index into the repository's table, after compile-time checks that the two line up.
 */
#include "api/auth/permission.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"

namespace folioark::api::auth {

// The enumeration follows the repository's column table entry for entry.
static_assert(core::repository::permission_flags.size() == permission_count);
// Equal sizes would not reveal a changed order, so chosen entries are also compared by name.
static_assert(core::repository::permission_flags[static_cast<std::size_t>(Permission::Admin)].first == "permission_admin");
static_assert(core::repository::permission_flags[static_cast<std::size_t>(Permission::DemoUser)].first ==
              "permission_demo_user");
static_assert(core::repository::permission_flags[static_cast<std::size_t>(Permission::BulkResetBookReadStatus)].first ==
              "permission_bulk_reset_book_read_status");

std::string_view column_name(Permission permission) {
    const auto index = static_cast<std::size_t>(permission);
    // An enumeration can hold a number outside its enumerators; this stops one from indexing past
    // the table.
    if (index >= permission_count) throw core::ApiError::internal("Unknown permission");
    return core::repository::permission_flags[index].first;
}

}  // namespace folioark::api::auth
