#pragma once
// The JSON records of the login routes: request bodies and answers, each declared once.

#include "service/core_names.hpp"

#include "platform/json/read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::auth {

// The answer of every login. `isDefaultPassword` is the JSON string "true" or "false".
struct AuthTokenPair {
    std::string access_token;
    std::string refresh_token;
    std::string is_default_password;

    static constexpr auto json_record() {
        using S = AuthTokenPair;
        return json::record("AuthTokenPair", json::required("accessToken", &S::access_token),
                            json::required("refreshToken", &S::refresh_token),
                            json::required("isDefaultPassword", &S::is_default_password));
    }
};

struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;

    static constexpr auto json_record() {
        using S = RefreshResponse;
        return json::record("RefreshResponse", json::required("accessToken", &S::access_token),
                            json::required("refreshToken", &S::refresh_token));
    }
};

struct LoginRequest {
    std::string username;
    std::string password;

    static constexpr auto json_record() {
        using S = LoginRequest;
        return json::record("LoginRequest", json::required("username", &S::username).max_text(json::max_name_text_bytes),
                            json::required("password", &S::password).max_text(json::max_secret_text_bytes));
    }
};

struct RefreshTokenRequest {
    std::string refresh_token;

    static constexpr auto json_record() {
        return json::record("RefreshTokenRequest", json::required("refreshToken", &RefreshTokenRequest::refresh_token)
                                                       .max_text(json::max_secret_text_bytes));
    }
};

struct LogoutRequest {
    std::optional<std::string> refresh_token;

    static constexpr auto json_record() {
        return json::record("LogoutRequest", json::optional("refreshToken", &LogoutRequest::refresh_token)
                                                 .max_text(json::max_secret_text_bytes));
    }
};

struct OidcLogoutResponse {
    std::optional<std::string> logout_url;

    static constexpr auto json_record() {
        return json::record("OidcLogoutResponse", json::optional("logoutUrl", &OidcLogoutResponse::logout_url));
    }
};

struct OidcCallbackRequest {
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
    std::string nonce;
    std::string state;

    static constexpr auto json_record() {
        using S = OidcCallbackRequest;
        // Codes, verifiers, nonces and states are short random texts; an address fits a name's room.
        constexpr auto most = json::max_name_text_bytes;
        return json::record("OidcCallbackRequest", json::required("code", &S::code).max_text(most),
                            json::required("codeVerifier", &S::code_verifier).max_text(most),
                            json::required("redirectUri", &S::redirect_uri).max_text(most),
                            json::required("nonce", &S::nonce).max_text(most),
                            json::required("state", &S::state).max_text(most));
    }
};

struct OidcStateResponse {
    std::string state;

    static constexpr auto json_record() {
        return json::record("OidcStateResponse", json::required("state", &OidcStateResponse::state));
    }
};

struct UserCreateRequest {
    std::string username;
    std::string password;
    std::string name;
    std::string email;
    std::optional<bool> permission_admin;
    std::optional<bool> permission_upload;
    std::optional<bool> permission_download;
    std::optional<bool> permission_edit_metadata;
    std::optional<bool> permission_manipulate_library;
    std::optional<bool> permission_email_book;
    std::optional<bool> permission_delete_book;
    std::optional<bool> permission_sync_koreader;
    std::optional<bool> permission_sync_kobo;
    std::optional<bool> permission_access_opds;
    std::optional<bool> permission_manage_metadata_config;
    std::optional<bool> permission_access_bookdrop;
    std::optional<bool> permission_access_library_stats;
    std::optional<bool> permission_access_user_stats;
    std::optional<bool> permission_access_task_manager;
    std::optional<bool> permission_manage_global_preferences;
    std::optional<bool> permission_manage_icons;
    std::optional<bool> permission_manage_fonts;
    std::optional<bool> permission_demo_user;
    std::optional<bool> permission_bulk_auto_fetch_metadata;
    std::optional<bool> permission_bulk_custom_fetch_metadata;
    std::optional<bool> permission_bulk_edit_metadata;
    std::optional<bool> permission_bulk_regenerate_cover;
    std::optional<bool> permission_move_organize_files;
    std::optional<bool> permission_bulk_lock_unlock_metadata;
    std::optional<bool> permission_bulk_reset_folioark_read_progress;
    std::optional<bool> permission_bulk_reset_koreader_read_progress;
    std::optional<bool> permission_bulk_reset_book_read_status;
    std::optional<std::vector<std::int64_t>> selected_libraries;

    static constexpr auto json_record() {
        using S = UserCreateRequest;
        return json::record(
            "UserCreateRequest", json::required("username", &S::username).max_text(json::max_name_text_bytes),
            json::required("password", &S::password).max_text(json::max_secret_text_bytes),
            json::required("name", &S::name).max_text(json::max_name_text_bytes),
            json::required("email", &S::email).max_text(json::max_name_text_bytes),
            json::defaulted("permissionAdmin", &S::permission_admin),
            json::defaulted("permissionUpload", &S::permission_upload),
            json::defaulted("permissionDownload", &S::permission_download),
            json::defaulted("permissionEditMetadata", &S::permission_edit_metadata),
            json::defaulted("permissionManipulateLibrary", &S::permission_manipulate_library)
                .alias("permissionManageLibrary"),
            json::defaulted("permissionEmailBook", &S::permission_email_book),
            json::defaulted("permissionDeleteBook", &S::permission_delete_book),
            json::defaulted("permissionSyncKoreader", &S::permission_sync_koreader).alias("permissionSyncKoReader"),
            json::defaulted("permissionSyncKobo", &S::permission_sync_kobo),
            json::defaulted("permissionAccessOpds", &S::permission_access_opds),
            json::defaulted("permissionManageMetadataConfig", &S::permission_manage_metadata_config),
            json::defaulted("permissionAccessBookdrop", &S::permission_access_bookdrop),
            json::defaulted("permissionAccessLibraryStats", &S::permission_access_library_stats),
            json::defaulted("permissionAccessUserStats", &S::permission_access_user_stats),
            json::defaulted("permissionAccessTaskManager", &S::permission_access_task_manager),
            json::defaulted("permissionManageGlobalPreferences", &S::permission_manage_global_preferences),
            json::defaulted("permissionManageIcons", &S::permission_manage_icons),
            json::defaulted("permissionManageFonts", &S::permission_manage_fonts),
            json::defaulted("permissionDemoUser", &S::permission_demo_user),
            json::defaulted("permissionBulkAutoFetchMetadata", &S::permission_bulk_auto_fetch_metadata),
            json::defaulted("permissionBulkCustomFetchMetadata", &S::permission_bulk_custom_fetch_metadata),
            json::defaulted("permissionBulkEditMetadata", &S::permission_bulk_edit_metadata),
            json::defaulted("permissionBulkRegenerateCover", &S::permission_bulk_regenerate_cover),
            json::defaulted("permissionMoveOrganizeFiles", &S::permission_move_organize_files),
            json::defaulted("permissionBulkLockUnlockMetadata", &S::permission_bulk_lock_unlock_metadata),
            json::defaulted("permissionBulkResetFolioarkReadProgress", &S::permission_bulk_reset_folioark_read_progress),
            json::defaulted("permissionBulkResetKoreaderReadProgress", &S::permission_bulk_reset_koreader_read_progress)
                .alias("permissionBulkResetKoReaderReadProgress"),
            json::defaulted("permissionBulkResetBookReadStatus", &S::permission_bulk_reset_book_read_status),
            json::optional("selectedLibraries", &S::selected_libraries));
    }
};

struct OidcGroupMappingRequest {
    std::string oidc_group_claim;
    std::optional<bool> is_admin;
    std::optional<std::vector<std::string>> permissions;
    std::optional<std::vector<std::int64_t>> library_ids;
    std::optional<std::string> description;

    static constexpr auto json_record() {
        using S = OidcGroupMappingRequest;
        return json::record("OidcGroupMappingRequest", json::required("oidcGroupClaim", &S::oidc_group_claim),
                            json::optional("isAdmin", &S::is_admin), json::optional("permissions", &S::permissions),
                            json::optional("libraryIds", &S::library_ids),
                            json::optional("description", &S::description));
    }
};

struct OidcGroupMappingResponse {
    std::int64_t id = 0;
    std::string oidc_group_claim;
    bool is_admin = false;
    std::optional<nlohmann::json> permissions;
    std::optional<nlohmann::json> library_ids;
    std::optional<std::string> description;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = OidcGroupMappingResponse;
        return json::record("OidcGroupMappingResponse", json::required("id", &S::id),
                            json::required("oidcGroupClaim", &S::oidc_group_claim),
                            json::required("isAdmin", &S::is_admin), json::optional("permissions", &S::permissions),
                            json::optional("libraryIds", &S::library_ids),
                            json::optional("description", &S::description),
                            json::required("createdAt", &S::created_at), json::required("updatedAt", &S::updated_at));
    }
};

}  // namespace folioark::service::auth
