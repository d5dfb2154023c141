#pragma once
// One row of yes/no rights per user. The column names are read by name elsewhere too (the
// request extractors check single flags), so they are an interface of the whole system.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace folioark::core::repository {

// Every right, once: X(enumerator, column), in the column order of `user_permissions`. The
// Permission enumeration, the row's members and the flag list below all come from it.
#define FOLIOARK_PERMISSION_FLAGS(X) \
    X(Admin, permission_admin)                                        \
    X(Upload, permission_upload)                                      \
    X(Download, permission_download)                                  \
    X(EditMetadata, permission_edit_metadata)                         \
    X(ManipulateLibrary, permission_manipulate_library)               \
    X(EmailBook, permission_email_book)                               \
    X(DeleteBook, permission_delete_book)                             \
    X(SyncKoreader, permission_sync_koreader)                         \
    X(SyncKobo, permission_sync_kobo)                                 \
    X(AccessOpds, permission_access_opds)                             \
    X(ManageMetadataConfig, permission_manage_metadata_config)        \
    X(AccessBookdrop, permission_access_bookdrop)                     \
    X(AccessLibraryStats, permission_access_library_stats)            \
    X(AccessUserStats, permission_access_user_stats)                  \
    X(AccessTaskManager, permission_access_task_manager)              \
    X(ManageGlobalPreferences, permission_manage_global_preferences)  \
    X(ManageIcons, permission_manage_icons)                           \
    X(ManageFonts, permission_manage_fonts)                           \
    X(DemoUser, permission_demo_user)                                 \
    X(BulkAutoFetchMetadata, permission_bulk_auto_fetch_metadata)     \
    X(BulkCustomFetchMetadata, permission_bulk_custom_fetch_metadata) \
    X(BulkEditMetadata, permission_bulk_edit_metadata)                \
    X(BulkRegenerateCover, permission_bulk_regenerate_cover)          \
    X(MoveOrganizeFiles, permission_move_organize_files)              \
    X(BulkLockUnlockMetadata, permission_bulk_lock_unlock_metadata)   \
    X(BulkResetFolioarkReadProgress, permission_bulk_reset_folioark_read_progress)\
    X(BulkResetKoreaderReadProgress, permission_bulk_reset_koreader_read_progress)\
    X(BulkResetBookReadStatus, permission_bulk_reset_book_read_status)

// The rights a handler may ask about, one per flag column.
enum class Permission : std::uint8_t {
#define FOLIOARK_PERMISSION_ENUMERATOR(name, column) name,
    FOLIOARK_PERMISSION_FLAGS(FOLIOARK_PERMISSION_ENUMERATOR)
#undef FOLIOARK_PERMISSION_ENUMERATOR
};

struct UserPermissionsRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
#define FOLIOARK_PERMISSION_MEMBER(name, column) bool column = false;
    FOLIOARK_PERMISSION_FLAGS(FOLIOARK_PERMISSION_MEMBER)
#undef FOLIOARK_PERMISSION_MEMBER

    static constexpr auto columns() {
        using S = UserPermissionsRow;
#define FOLIOARK_PERMISSION_COLUMN(name, flag) , fields::column(#flag, &S::flag)
        return fields::columns(fields::column("id", &S::id), fields::column("user_id", &S::user_id)
                                   FOLIOARK_PERMISSION_FLAGS(FOLIOARK_PERMISSION_COLUMN));
#undef FOLIOARK_PERMISSION_COLUMN
    }
    static UserPermissionsRow from_row(const db::Row& r);
};

using PermissionFlag = std::pair<std::string_view, bool UserPermissionsRow::*>;

// The flag columns in their fixed order, indexed by Permission.
inline constexpr std::array permission_flags{
#define FOLIOARK_PERMISSION_ENTRY(name, column) PermissionFlag{#column, &UserPermissionsRow::column},
    FOLIOARK_PERMISSION_FLAGS(FOLIOARK_PERMISSION_ENTRY)
#undef FOLIOARK_PERMISSION_ENTRY
};

inline constexpr std::size_t permission_count = permission_flags.size();

// The column of a right ("permission_upload" for Upload). Throws ApiError (Internal) for a
// value outside the enumeration.
std::string_view column_name(Permission permission);

namespace permissions {

// The one flag of `user_id`'s row, read through the fixed column name; nothing without a row.
std::optional<bool> find_flag(db::Connection& c, std::int64_t user_id, Permission permission);

std::optional<UserPermissionsRow> find_by_user_id(db::Connection& c, std::int64_t user_id);
// A row with nothing granted.
void create_default(db::Connection& c, std::int64_t user_id);
// A row with every right but the demonstration mark.
void create(db::Connection& c, std::int64_t user_id);
// Rewrites all flags of `user_id`'s row from `flags` (its own id and user_id are ignored); a
// user without a row is not given one.
void update(db::Connection& c, std::int64_t user_id, const UserPermissionsRow& flags);

}  // namespace permissions
}  // namespace folioark::core::repository
