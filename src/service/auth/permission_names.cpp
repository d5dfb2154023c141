/*
 * Translates permission names and request fields into the boolean flags of a permissions row,
 * through tables that pair each name or field with a pointer to the row's member. Names can only
 * switch a flag on, so replacing a whole set means clearing first and granting afterwards. Request
 * fields carry their own true or false and are written straight over the row. The functions change
 * only the row handed to them; storing it is left to the caller.
 */
#include "service/auth/permission_names.hpp"

#include <array>
#include <utility>

namespace folioark::service::auth {
namespace {

using Row = repository::UserPermissionsRow;
using Flag = bool Row::*;

// 27 names lead to 26 flags, because permissionManipulateLibrary and permissionManageLibrary set
// the same one. Letter case matters and is not uniform: "Koreader" in the sync name, "KoReader" in
// the reset name. The size must equal the number of rows: a larger one would leave entries with an
// empty name and a null member pointer, which an empty input name would then match and write
// through.
constexpr std::array<std::pair<std::string_view, Flag>, 27> named_flags{{
    {"permissionUpload", &Row::permission_upload},
    {"permissionDownload", &Row::permission_download},
    {"permissionEditMetadata", &Row::permission_edit_metadata},
    {"permissionManipulateLibrary", &Row::permission_manipulate_library},
    {"permissionManageLibrary", &Row::permission_manipulate_library},
    {"permissionEmailBook", &Row::permission_email_book},
    {"permissionDeleteBook", &Row::permission_delete_book},
    {"permissionSyncKoreader", &Row::permission_sync_koreader},
    {"permissionSyncKobo", &Row::permission_sync_kobo},
    {"permissionAccessOpds", &Row::permission_access_opds},
    {"permissionManageMetadataConfig", &Row::permission_manage_metadata_config},
    {"permissionAccessBookdrop", &Row::permission_access_bookdrop},
    {"permissionAccessLibraryStats", &Row::permission_access_library_stats},
    {"permissionAccessUserStats", &Row::permission_access_user_stats},
    {"permissionAccessTaskManager", &Row::permission_access_task_manager},
    {"permissionManageGlobalPreferences", &Row::permission_manage_global_preferences},
    {"permissionManageIcons", &Row::permission_manage_icons},
    {"permissionManageFonts", &Row::permission_manage_fonts},
    {"permissionBulkAutoFetchMetadata", &Row::permission_bulk_auto_fetch_metadata},
    {"permissionBulkCustomFetchMetadata", &Row::permission_bulk_custom_fetch_metadata},
    {"permissionBulkEditMetadata", &Row::permission_bulk_edit_metadata},
    {"permissionBulkRegenerateCover", &Row::permission_bulk_regenerate_cover},
    {"permissionMoveOrganizeFiles", &Row::permission_move_organize_files},
    {"permissionBulkLockUnlockMetadata", &Row::permission_bulk_lock_unlock_metadata},
    {"permissionBulkResetFolioarkReadProgress", &Row::permission_bulk_reset_folioark_read_progress},
    {"permissionBulkResetKoReaderReadProgress", &Row::permission_bulk_reset_koreader_read_progress},
    {"permissionBulkResetBookReadStatus", &Row::permission_bulk_reset_book_read_status},
}};

}  // namespace

// A linear search that stops at the first match. An unknown name runs off the end and leaves the
// row as it was; granting a flag twice changes nothing.
void grant_permission_by_name(Row& row, std::string_view name) {
    for (const auto& [text, flag] : named_flags) {
        if (text == name) {
            row.*flag = true;
            return;
        }
    }
}

// The list is the complete new set, not an addition. A row with upload and download set, given
// only "permissionDownload", ends with download alone; an empty list leaves none of the clearable
// flags set.
void apply_permission_names(Row& row, const std::vector<std::string>& names) {
    // The clearing walks the repository's own flag list, not the name table. A flag added there
    // without a name here would therefore be cleared on each call, with no name able to bring it
    // back. The two exempt flags have no name either, so clearing them would lose them for good.
    for (const auto& [column, flag] : repository::permission_flags) {
        if (flag != &Row::permission_admin && flag != &Row::permission_demo_user) row.*flag = false;
    }
    // Has to follow the clearing, which would otherwise wipe the grants.
    for (const auto& name : names) grant_permission_by_name(row, name);
}

// Each field has three states: absent keeps the row's value, true sets the flag and false clears
// it. A request with only download given as false turns download off and touches nothing else.
// Unlike the names, this path also reaches the administrator flag and the demonstration mark.
void apply_permission_flags(Row& row, const UserCreateRequest& r) {
    // Rebuilt on each call because the entries point into this request. A new flag needs a row
    // here and a larger size; a size above the number of rows would leave null pointers for the
    // loop to dereference.
    const std::array<std::pair<const std::optional<bool>*, Flag>, 28> given{{
        {&r.permission_admin, &Row::permission_admin},
        {&r.permission_upload, &Row::permission_upload},
        {&r.permission_download, &Row::permission_download},
        {&r.permission_edit_metadata, &Row::permission_edit_metadata},
        {&r.permission_manipulate_library, &Row::permission_manipulate_library},
        {&r.permission_email_book, &Row::permission_email_book},
        {&r.permission_delete_book, &Row::permission_delete_book},
        {&r.permission_sync_koreader, &Row::permission_sync_koreader},
        {&r.permission_sync_kobo, &Row::permission_sync_kobo},
        {&r.permission_access_opds, &Row::permission_access_opds},
        {&r.permission_manage_metadata_config, &Row::permission_manage_metadata_config},
        {&r.permission_access_bookdrop, &Row::permission_access_bookdrop},
        {&r.permission_access_library_stats, &Row::permission_access_library_stats},
        {&r.permission_access_user_stats, &Row::permission_access_user_stats},
        {&r.permission_access_task_manager, &Row::permission_access_task_manager},
        {&r.permission_manage_global_preferences, &Row::permission_manage_global_preferences},
        {&r.permission_manage_icons, &Row::permission_manage_icons},
        {&r.permission_manage_fonts, &Row::permission_manage_fonts},
        {&r.permission_demo_user, &Row::permission_demo_user},
        {&r.permission_bulk_auto_fetch_metadata, &Row::permission_bulk_auto_fetch_metadata},
        {&r.permission_bulk_custom_fetch_metadata, &Row::permission_bulk_custom_fetch_metadata},
        {&r.permission_bulk_edit_metadata, &Row::permission_bulk_edit_metadata},
        {&r.permission_bulk_regenerate_cover, &Row::permission_bulk_regenerate_cover},
        {&r.permission_move_organize_files, &Row::permission_move_organize_files},
        {&r.permission_bulk_lock_unlock_metadata, &Row::permission_bulk_lock_unlock_metadata},
        {&r.permission_bulk_reset_folioark_read_progress, &Row::permission_bulk_reset_folioark_read_progress},
        {&r.permission_bulk_reset_koreader_read_progress, &Row::permission_bulk_reset_koreader_read_progress},
        {&r.permission_bulk_reset_book_read_status, &Row::permission_bulk_reset_book_read_status},
    }};
    // The first star follows the table's pointer, the second reads the optional's value, which is
    // valid only after has_value.
    for (const auto& [value, flag] : given)
        if (value->has_value()) row.*flag = **value;
}

}  // namespace folioark::service::auth
