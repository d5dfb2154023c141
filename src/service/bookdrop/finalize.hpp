#pragma once
// The bookdrop finalize: each selected waiting file is copied from the intake prefix to a
// spool file, ingested into its library, marked FINALIZED and retired (the orphan collection
// removes it from the intake prefix once the retention window has passed);
// the reviewer's metadata and cover are applied to the new book, its files brought in line in
// the background, and the book handed on to be shelved and announced. One result per file; a
// file that fails does not stop the others.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "platform/json/record.hpp"
#include "stomp/events.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::remote_fetch {
struct UrlPolicy;
}

namespace folioark::service::bookdrop {

inline constexpr std::string_view log_target = "folioark_api::bookdrop";

// What the reviewer settled for one file, as the finalize request gives it.
struct FinalizeEntry {
    std::int64_t file_id = 0;
    std::int64_t library_id = 0;
    std::optional<std::int64_t> path_id;
    std::optional<nlohmann::json> metadata;

    static constexpr auto json_record() {
        using S = FinalizeEntry;
        using namespace json;
        return record("FinalizeFileEntry", required("fileId", &S::file_id), required("libraryId", &S::library_id),
                      defaulted("pathId", &S::path_id), defaulted("metadata", &S::metadata));
    }
};

// Which files to import: every pending file but the excluded ones when `select_all`, else
// exactly those named in `files`; files without an entry go to the default library and path.
// This is the finalize request's body.
struct FinalizeSelection {
    std::vector<FinalizeEntry> files;
    bool select_all = false;
    std::vector<std::int64_t> excluded_ids;
    std::optional<std::int64_t> default_library_id;
    std::optional<std::int64_t> default_path_id;

    static constexpr auto json_record() {
        using S = FinalizeSelection;
        using namespace json;
        return record("FinalizeRequest", defaulted("selectAll", &S::select_all),
                      defaulted("excludedIds", &S::excluded_ids), defaulted("files", &S::files),
                      defaulted("defaultLibraryId", &S::default_library_id),
                      defaulted("defaultPathId", &S::default_path_id));
    }
};

struct FinalizeFileOutcome {
    std::string file_name;
    bool success = false;
    std::string message;
};

struct FinalizeServices {
    core::db::Database db;
    core::blob::BlobStoreHandle store;
    std::filesystem::path cache_dir;
    stomp::events::EventPublisher events;
    // Where reviewed covers may be downloaded from.
    const service::remote_fetch::UrlPolicy& url_policy;
    // Whether the caller may import into the library.
    std::function<bool(std::int64_t library_id)> may_use_library;
    // Shelves and announces a new book; awaited after each import, must not throw.
    std::function<runtime::Task<void>(std::int64_t book_id, std::int64_t library_id)> after_new_book;
    // The user whose share of file work the files' reading takes. Their client's leaving does
    // not stop the import: each file's outcome is recorded whether or not it is seen.
    std::int64_t user = 0;
};

// The work list of a selection (rows read in one trip), imported one file after another.
// Throws only when the selection cannot be read or a FINALIZED status cannot be stored.
runtime::Task<std::vector<FinalizeFileOutcome>> finalize_import(const FinalizeServices& services,
                                                                const FinalizeSelection& selection);

// The object of a row: its object_key, else a file_path under "bookdrop/".
std::optional<std::string> object_key_of(const core::repository::bookdrop_file::BookdropFileRow& row);

}  // namespace folioark::service::bookdrop
