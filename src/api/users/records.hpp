/*
 * Maps the JSON of the user routes to C++ structs and back: each struct's json_record pairs JSON
 * keys with members, and the body reader and the JSON writer work from that pairing. UserDto and
 * its nested records go out, filled by to_dto in users.cpp; the request structs come in and are
 * consumed by the handlers. Permission flags have two shapes, UserPermissionsDto on the way out
 * and PermissionsInput on the way in, and PermissionsInput::changes turns the latter into the
 * column changes the service takes.
 */
#pragma once
// The user administration records: the user record every user route answers, its permission
// flags and assigned libraries, the update request with its permission input, and the bodies
// of the settings, preference and password routes.

#include "service/users/user_admin.hpp"
#include "core/users/user_settings.hpp"
#include "platform/json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::users {

// The short form of a library, carried in UserDto under assignedLibraries. to_dto fills it by
// position as id, name, icon, so the member order here must stay in step with that initialiser.
struct LibrarySummaryDto {
    std::int64_t id = 0;
    std::string name;
    std::string icon;

    static constexpr auto json_record() {
        using S = LibrarySummaryDto;
        return json::record("LibrarySummaryDto", json::required("id", &S::id), json::required("name", &S::name),
                            json::required("icon", &S::icon));
    }
};
using AssignedLibraryDto = LibrarySummaryDto;

// One flag per column of the permission row, in column order.
struct UserPermissionsDto {
// The permission list is expanded with a macro that turns each entry into a bool named after its
// column, false until set; the entry's first argument is not used here. to_dto expands the same
// list to copy the row, so a new entry gets its member and its copy at once.
#define FOLIOARK_PERMISSION_DTO_MEMBER(name, column) bool column = false;
    FOLIOARK_PERMISSION_FLAGS(FOLIOARK_PERMISSION_DTO_MEMBER)
#undef FOLIOARK_PERMISSION_DTO_MEMBER

    static constexpr auto json_record() {
        using S = UserPermissionsDto;
        using json::required;
        // Unlike the members, the keys are written by hand, so a new column stays out of the
        // answer until a line is added here. Keys need not follow the column names:
        // permission_manipulate_library goes out as canManageLibrary and permission_admin as plain
        // admin.
        return json::record("UserPermissionsDto",
                            required("admin", &S::permission_admin),
                            required("canUpload", &S::permission_upload),
                            required("canDownload", &S::permission_download),
                            required("canEditMetadata", &S::permission_edit_metadata),
                            required("canManageLibrary", &S::permission_manipulate_library),
                            required("canEmailBook", &S::permission_email_book),
                            required("canDeleteBook", &S::permission_delete_book),
                            required("canSyncKoReader", &S::permission_sync_koreader),
                            required("canSyncKobo", &S::permission_sync_kobo),
                            required("canAccessOpds", &S::permission_access_opds),
                            required("canManageMetadataConfig", &S::permission_manage_metadata_config),
                            required("canAccessBookdrop", &S::permission_access_bookdrop),
                            required("canAccessLibraryStats", &S::permission_access_library_stats),
                            required("canAccessUserStats", &S::permission_access_user_stats),
                            required("canAccessTaskManager", &S::permission_access_task_manager),
                            required("canManageGlobalPreferences", &S::permission_manage_global_preferences),
                            required("canManageIcons", &S::permission_manage_icons),
                            required("canManageFonts", &S::permission_manage_fonts),
                            required("demoUser", &S::permission_demo_user),
                            required("canBulkAutoFetchMetadata", &S::permission_bulk_auto_fetch_metadata),
                            required("canBulkCustomFetchMetadata", &S::permission_bulk_custom_fetch_metadata),
                            required("canBulkEditMetadata", &S::permission_bulk_edit_metadata),
                            required("canBulkRegenerateCover", &S::permission_bulk_regenerate_cover),
                            required("canMoveOrganizeFiles", &S::permission_move_organize_files),
                            required("canBulkLockUnlockMetadata", &S::permission_bulk_lock_unlock_metadata),
                            required("canBulkResetFolioarkReadProgress", &S::permission_bulk_reset_folioark_read_progress),
                            required("canBulkResetKoReaderReadProgress", &S::permission_bulk_reset_koreader_read_progress),
                            required("canBulkResetBookReadStatus", &S::permission_bulk_reset_book_read_status));
    }
};

// The answer of get_me, get, update and update_prefs, and the element of the list answer. A user
// without a permission row still gets a full permissions object, with each flag false.
struct UserDto {
    std::int64_t id = 0;
    std::string username;
    bool is_default_password = false;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> locale;
    std::string app_theme;
    std::string provisioning_method;
    std::vector<AssignedLibraryDto> assigned_libraries;
    UserPermissionsDto permissions;
    core::users::UserSettings user_settings;

    static constexpr auto json_record() {
        using S = UserDto;
        using namespace json;
        return record("UserDto", required("id", &S::id), required("username", &S::username),
                      required("isDefaultPassword", &S::is_default_password), required("name", &S::name),
                      optional("email", &S::email), optional("locale", &S::locale),
                      required("appTheme", &S::app_theme), required("provisioningMethod", &S::provisioning_method),
                      required("assignedLibraries", &S::assigned_libraries), required("permissions", &S::permissions),
                      required("userSettings", &S::user_settings));
    }
};

// Flags to change; absent and null keys leave the stored flag. Several keys set one column;
// where both are given, the later key of the declaration wins (see `changes`).
struct PermissionsInput {
    // Each flag has three states: empty leaves the column alone, while true and false are both
    // written. A plain bool could not tell an absent key from false and would clear rights the
    // client never mentioned.
    std::optional<bool> is_admin;
    std::optional<bool> can_upload;
    std::optional<bool> can_download;
    std::optional<bool> can_email_book;
    // Writes the same column as can_manage_library, ManipulateLibrary, and yields to it when both
    // are given.
    std::optional<bool> can_manage_users;
    // Shares EditMetadata with can_edit_metadata, which wins when both are given.
    std::optional<bool> can_edit_book_metadata;
    // Shares MoveOrganizeFiles with can_move_organize_files, which is applied later and so wins.
    std::optional<bool> can_manipulate_files;
    std::optional<bool> can_delete_books;
    std::optional<bool> can_edit_metadata;
    std::optional<bool> can_manage_library;
    std::optional<bool> can_sync_ko_reader;
    std::optional<bool> can_sync_kobo;
    std::optional<bool> can_access_opds;
    std::optional<bool> can_manage_metadata_config;
    std::optional<bool> can_access_bookdrop;
    std::optional<bool> can_access_library_stats;
    std::optional<bool> can_access_user_stats;
    std::optional<bool> can_access_task_manager;
    std::optional<bool> can_manage_global_preferences;
    std::optional<bool> can_manage_icons;
    std::optional<bool> can_manage_fonts;
    std::optional<bool> demo_user;
    std::optional<bool> can_bulk_auto_fetch_metadata;
    std::optional<bool> can_bulk_custom_fetch_metadata;
    std::optional<bool> can_bulk_edit_metadata;
    std::optional<bool> can_bulk_regenerate_cover;
    std::optional<bool> can_move_organize_files;
    std::optional<bool> can_bulk_lock_unlock_metadata;
    std::optional<bool> can_bulk_reset_folioark_read_progress;
    std::optional<bool> can_bulk_reset_ko_reader_read_progress;
    std::optional<bool> can_bulk_reset_book_read_status;

    // The column changes, key by key in declaration order.
    service::users::PermissionChanges changes() const;

    static constexpr auto json_record() {
        using S = PermissionsInput;
        using json::defaulted;
        // The aliases admin and canDeleteBook are the keys UserPermissionsDto writes, so a client
        // can send back the permissions object it received. Every key of that record is accepted
        // here; canManageUsers, canEditBookMetadata and canManipulateFiles are further input keys
        // with no counterpart in the answer.
        return json::record("PermissionsInput",
                            defaulted("isAdmin", &S::is_admin).alias("admin"),
                            defaulted("canUpload", &S::can_upload),
                            defaulted("canDownload", &S::can_download),
                            defaulted("canEmailBook", &S::can_email_book),
                            defaulted("canManageUsers", &S::can_manage_users),
                            defaulted("canEditBookMetadata", &S::can_edit_book_metadata),
                            defaulted("canManipulateFiles", &S::can_manipulate_files),
                            defaulted("canDeleteBooks", &S::can_delete_books).alias("canDeleteBook"),
                            defaulted("canEditMetadata", &S::can_edit_metadata),
                            defaulted("canManageLibrary", &S::can_manage_library),
                            defaulted("canSyncKoReader", &S::can_sync_ko_reader),
                            defaulted("canSyncKobo", &S::can_sync_kobo),
                            defaulted("canAccessOpds", &S::can_access_opds),
                            defaulted("canManageMetadataConfig", &S::can_manage_metadata_config),
                            defaulted("canAccessBookdrop", &S::can_access_bookdrop),
                            defaulted("canAccessLibraryStats", &S::can_access_library_stats),
                            defaulted("canAccessUserStats", &S::can_access_user_stats),
                            defaulted("canAccessTaskManager", &S::can_access_task_manager),
                            defaulted("canManageGlobalPreferences", &S::can_manage_global_preferences),
                            defaulted("canManageIcons", &S::can_manage_icons),
                            defaulted("canManageFonts", &S::can_manage_fonts),
                            defaulted("demoUser", &S::demo_user),
                            defaulted("canBulkAutoFetchMetadata", &S::can_bulk_auto_fetch_metadata),
                            defaulted("canBulkCustomFetchMetadata", &S::can_bulk_custom_fetch_metadata),
                            defaulted("canBulkEditMetadata", &S::can_bulk_edit_metadata),
                            defaulted("canBulkRegenerateCover", &S::can_bulk_regenerate_cover),
                            defaulted("canMoveOrganizeFiles", &S::can_move_organize_files),
                            defaulted("canBulkLockUnlockMetadata", &S::can_bulk_lock_unlock_metadata),
                            defaulted("canBulkResetFolioarkReadProgress", &S::can_bulk_reset_folioark_read_progress),
                            defaulted("canBulkResetKoReaderReadProgress", &S::can_bulk_reset_ko_reader_read_progress),
                            defaulted("canBulkResetBookReadStatus", &S::can_bulk_reset_book_read_status));
    }
};

// The order of the set calls settles the shared columns, since a later call overwrites an earlier
// one. With canManageUsers true and canManageLibrary false, ManipulateLibrary is set to true and
// then to false, so false is the result; with canManageUsers true alone, the later call finds no
// value and true stands. Moving a call can therefore change which key wins.
inline service::users::PermissionChanges PermissionsInput::changes() const {
    using core::repository::Permission;
    // Entries that no key touches keep this initial value, which leaves their columns unchanged.
    service::users::PermissionChanges out{};
    // The enum value is the index into the changes, so it must lie within their size. An empty
    // input writes nothing, which is what lets the value of an earlier key survive.
    const auto set = [&out](Permission p, const std::optional<bool>& v) {
        if (v) out[static_cast<std::size_t>(p)] = *v;
    };
    set(Permission::Admin, is_admin);
    set(Permission::Upload, can_upload);
    set(Permission::Download, can_download);
    set(Permission::EmailBook, can_email_book);
    set(Permission::ManipulateLibrary, can_manage_users);
    set(Permission::EditMetadata, can_edit_book_metadata);
    set(Permission::MoveOrganizeFiles, can_manipulate_files);
    set(Permission::DeleteBook, can_delete_books);
    set(Permission::EditMetadata, can_edit_metadata);
    set(Permission::ManipulateLibrary, can_manage_library);
    set(Permission::SyncKoreader, can_sync_ko_reader);
    set(Permission::SyncKobo, can_sync_kobo);
    set(Permission::AccessOpds, can_access_opds);
    set(Permission::ManageMetadataConfig, can_manage_metadata_config);
    set(Permission::AccessBookdrop, can_access_bookdrop);
    set(Permission::AccessLibraryStats, can_access_library_stats);
    set(Permission::AccessUserStats, can_access_user_stats);
    set(Permission::AccessTaskManager, can_access_task_manager);
    set(Permission::ManageGlobalPreferences, can_manage_global_preferences);
    set(Permission::ManageIcons, can_manage_icons);
    set(Permission::ManageFonts, can_manage_fonts);
    set(Permission::DemoUser, demo_user);
    set(Permission::BulkAutoFetchMetadata, can_bulk_auto_fetch_metadata);
    set(Permission::BulkCustomFetchMetadata, can_bulk_custom_fetch_metadata);
    set(Permission::BulkEditMetadata, can_bulk_edit_metadata);
    set(Permission::BulkRegenerateCover, can_bulk_regenerate_cover);
    set(Permission::MoveOrganizeFiles, can_move_organize_files);
    set(Permission::BulkLockUnlockMetadata, can_bulk_lock_unlock_metadata);
    set(Permission::BulkResetFolioarkReadProgress, can_bulk_reset_folioark_read_progress);
    set(Permission::BulkResetKoreaderReadProgress, can_bulk_reset_ko_reader_read_progress);
    set(Permission::BulkResetBookReadStatus, can_bulk_reset_book_read_status);
    return out;
}

// The body of the administrator's update. The handler moves name, email and libraries into the
// service's change as they are and converts the flags through changes(). Only name must be sent,
// so a client that wants to alter something else has to repeat the name.
struct UserUpdateRequest {
    std::string name;
    // Absent keeps the stored address, null clears it.
    std::optional<std::optional<std::string>> email;
    // Presence counts on its own: an object with no flags inside still yields a changes value, so
    // the update handler ends the user's live grants as for changed rights. Leaving the key out
    // does not.
    std::optional<PermissionsInput> permissions;
    // An empty list differs from an absent key: it reaches the service as a list with no libraries
    // and leads to the ending of live grants, while an absent key does neither.
    std::optional<std::vector<std::int64_t>> assigned_libraries;

    static constexpr auto json_record() {
        using S = UserUpdateRequest;
        using namespace json;
        // NullableTextCodec serves the double optional of email, whose outer level says whether
        // the key was sent and whose inner level says whether it held text or null. name and email
        // share one length limit.
        return record("UserUpdateRequest", required("name", &S::name).max_text(max_name_text_bytes),
                      optional("email", &S::email, NullableTextCodec{}).max_text(max_name_text_bytes), defaulted("permissions", &S::permissions),
                      optional("assignedLibraries", &S::assigned_libraries));
    }
};

// Carries one setting per request. The key is checked against no list, so a new client setting
// needs no change here.
struct UpdateUserSettingRequest {
    std::string key;
    // Held as parsed JSON of any kind until setting_value_text turns it into the stored text; a
    // JSON null is stored as the word null.
    nlohmann::json value;  // null is a value too

    static constexpr auto json_record() {
        using S = UpdateUserSettingRequest;
        // value must be present even where null is meant, so a forgotten key is not taken for a
        // wish to store null.
        return json::record("UpdateUserSettingRequest", json::required("key", &S::key),
                            json::required("value", &S::value));
    }
};

// Either field may be missing, and a missing one leaves its column alone. A body with neither
// passes the checks in update_prefs, changes nothing and is answered with the current user record.
struct UpdateUserPrefsRequest {
    std::optional<std::string> locale;
    std::optional<std::string> app_theme;

    static constexpr auto json_record() {
        using S = UpdateUserPrefsRequest;
        return json::record("UpdateUserPrefsRequest", json::defaulted("locale", &S::locale),
                            json::defaulted("appTheme", &S::app_theme));
    }
};

struct ChangePasswordRequest {
    std::string current_password;
    std::string new_password;

    static constexpr auto json_record() {
        using S = ChangePasswordRequest;
        // Both passwords must be sent and share one length limit, which belongs to the record and
        // so applies before the service sees either text.
        return json::record(
            "ChangePasswordRequest", json::required("currentPassword", &S::current_password).max_text(json::max_secret_text_bytes),
            json::required("newPassword", &S::new_password).max_text(json::max_secret_text_bytes));
    }
};

// The administrator's change carries no current password, and its target comes from the body
// rather than from the path. userId is required, so the initial 0 is replaced by what the client
// sent.
struct ChangeUserPasswordRequest {
    std::int64_t user_id = 0;
    std::string new_password;

    static constexpr auto json_record() {
        using S = ChangeUserPasswordRequest;
        return json::record("ChangeUserPasswordRequest", json::required("userId", &S::user_id),
                            json::required("newPassword", &S::new_password).max_text(json::max_secret_text_bytes));
    }
};

}  // namespace folioark::api::users
