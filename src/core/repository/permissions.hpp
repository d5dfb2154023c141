#pragma once
// One row of yes/no rights per user. The column names are read by name elsewhere too (the
// request extractors check single flags), so they are an interface of the whole system.

#include "core/db/connection.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace folioark::core::repository {

struct UserPermissionsRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    bool permission_admin = false;
    bool permission_upload = false;
    bool permission_download = false;
    bool permission_edit_metadata = false;
    bool permission_manipulate_library = false;
    bool permission_email_book = false;
    bool permission_delete_book = false;
    bool permission_sync_koreader = false;
    bool permission_sync_kobo = false;
    bool permission_access_opds = false;
    bool permission_manage_metadata_config = false;
    bool permission_access_bookdrop = false;
    bool permission_access_library_stats = false;
    bool permission_access_user_stats = false;
    bool permission_access_task_manager = false;
    bool permission_manage_global_preferences = false;
    bool permission_manage_icons = false;
    bool permission_manage_fonts = false;
    bool permission_demo_user = false;
    bool permission_bulk_auto_fetch_metadata = false;
    bool permission_bulk_custom_fetch_metadata = false;
    bool permission_bulk_edit_metadata = false;
    bool permission_bulk_regenerate_cover = false;
    bool permission_move_organize_files = false;
    bool permission_bulk_lock_unlock_metadata = false;
    bool permission_bulk_reset_folioark_read_progress = false;
    bool permission_bulk_reset_koreader_read_progress = false;
    bool permission_bulk_reset_book_read_status = false;

    static UserPermissionsRow from_row(const db::Row& r);
};

using PermissionFlag = std::pair<std::string_view, bool UserPermissionsRow::*>;

// The flag columns in their fixed order.
inline constexpr std::array<PermissionFlag, 28> permission_flags{{
    {"permission_admin", &UserPermissionsRow::permission_admin},
    {"permission_upload", &UserPermissionsRow::permission_upload},
    {"permission_download", &UserPermissionsRow::permission_download},
    {"permission_edit_metadata", &UserPermissionsRow::permission_edit_metadata},
    {"permission_manipulate_library", &UserPermissionsRow::permission_manipulate_library},
    {"permission_email_book", &UserPermissionsRow::permission_email_book},
    {"permission_delete_book", &UserPermissionsRow::permission_delete_book},
    {"permission_sync_koreader", &UserPermissionsRow::permission_sync_koreader},
    {"permission_sync_kobo", &UserPermissionsRow::permission_sync_kobo},
    {"permission_access_opds", &UserPermissionsRow::permission_access_opds},
    {"permission_manage_metadata_config", &UserPermissionsRow::permission_manage_metadata_config},
    {"permission_access_bookdrop", &UserPermissionsRow::permission_access_bookdrop},
    {"permission_access_library_stats", &UserPermissionsRow::permission_access_library_stats},
    {"permission_access_user_stats", &UserPermissionsRow::permission_access_user_stats},
    {"permission_access_task_manager", &UserPermissionsRow::permission_access_task_manager},
    {"permission_manage_global_preferences", &UserPermissionsRow::permission_manage_global_preferences},
    {"permission_manage_icons", &UserPermissionsRow::permission_manage_icons},
    {"permission_manage_fonts", &UserPermissionsRow::permission_manage_fonts},
    {"permission_demo_user", &UserPermissionsRow::permission_demo_user},
    {"permission_bulk_auto_fetch_metadata", &UserPermissionsRow::permission_bulk_auto_fetch_metadata},
    {"permission_bulk_custom_fetch_metadata", &UserPermissionsRow::permission_bulk_custom_fetch_metadata},
    {"permission_bulk_edit_metadata", &UserPermissionsRow::permission_bulk_edit_metadata},
    {"permission_bulk_regenerate_cover", &UserPermissionsRow::permission_bulk_regenerate_cover},
    {"permission_move_organize_files", &UserPermissionsRow::permission_move_organize_files},
    {"permission_bulk_lock_unlock_metadata", &UserPermissionsRow::permission_bulk_lock_unlock_metadata},
    {"permission_bulk_reset_folioark_read_progress", &UserPermissionsRow::permission_bulk_reset_folioark_read_progress},
    {"permission_bulk_reset_koreader_read_progress", &UserPermissionsRow::permission_bulk_reset_koreader_read_progress},
    {"permission_bulk_reset_book_read_status", &UserPermissionsRow::permission_bulk_reset_book_read_status},
}};

namespace permissions {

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
