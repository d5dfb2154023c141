#pragma once
// The rights a handler may ask about, one per flag column of `user_permissions`. A handler
// names the right in its own code; only these fixed column names ever reach the statement
// that reads a flag, never a text that came with a request.

#include <cstdint>
#include <string_view>

namespace folioark::api::auth {

// In the column order of `user_permissions`.
enum class Permission : std::uint8_t {
    Admin,
    Upload,
    Download,
    EditMetadata,
    ManipulateLibrary,
    EmailBook,
    DeleteBook,
    SyncKoreader,
    SyncKobo,
    AccessOpds,
    ManageMetadataConfig,
    AccessBookdrop,
    AccessLibraryStats,
    AccessUserStats,
    AccessTaskManager,
    ManageGlobalPreferences,
    ManageIcons,
    ManageFonts,
    DemoUser,
    BulkAutoFetchMetadata,
    BulkCustomFetchMetadata,
    BulkEditMetadata,
    BulkRegenerateCover,
    MoveOrganizeFiles,
    BulkLockUnlockMetadata,
    BulkResetFolioarkReadProgress,
    BulkResetKoreaderReadProgress,
    BulkResetBookReadStatus,
};

inline constexpr std::size_t permission_count = 28;

// The column that holds the flag ("permission_upload" for Upload). Throws ApiError
// (Internal) for a value outside the enumeration.
std::string_view column_name(Permission permission);

}  // namespace folioark::api::auth
