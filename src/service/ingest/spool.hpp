#pragma once
// Spool files: a payload copied to local disk under "{cache root}/uploads/{owner}.{uuid}.spool"
// before it enters the ingest, hashed (SHA-256) in the same pass; {owner} is this process's
// mark in the directory (core::blob::transient_owner), by which a later start tells the files
// of a killed process from those still in use. The caller owns the file and removes it with
// remove_spool_file whatever the ingest's outcome.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::http {
class MultipartField;
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace folioark::service::ingest {

struct SpooledFile {
    std::filesystem::path path;
    std::string hash;  // SHA-256 of the bytes, 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    // An upload's spool file holds its open-file place while it is written at its client's
    // pace and read back by the ingest; given back with the last copy of this record.
    std::shared_ptr<const runtime::OpenFilePlace> place;
};

// The upload limit in bytes: the "general" setting "max_file_upload_size_in_mb" (an unsigned
// decimal, an optional leading plus, nothing else) times 1,048,576; 100 MiB when the setting
// is missing, unreadable or not such a number. Never fails.
runtime::Task<std::uint64_t> max_upload_size_mb(const core::db::Database& db);
// The same rule applied to the stored text (absent: the default).
std::uint64_t upload_limit_from_setting(const std::optional<std::string>& value);

// The refusal of a file past the upload limit of `limit_mb` MB (413): it names the global setting
// an administrator raises it by.
std::string upload_past_limit_text(std::uint64_t limit_mb);

// "{cache root}/uploads".
std::filesystem::path spool_dir(const std::filesystem::path& cache_root);

// Copies `source` into a new spool file, counting and hashing as it goes. With a limit, a
// payload larger than it is refused (PayloadTooLarge, upload_past_limit_text). Errors: Storage "Failed to create spool dir: {}", "Failed to create spool
// file: {}", "Spool write failed: {}", "Spool flush failed: {}"; BadRequest "Failed to read
// upload: {}". A failed spooling leaves no file behind.
runtime::Task<SpooledFile> spool_stream(core::blob::FileReader& source, std::filesystem::path cache_root,
                                        std::optional<std::uint64_t> max_bytes);

// Streams one multipart field into a new spool file, hashing and counting as it arrives; with
// a limit, the first piece that goes past it ends the upload (PayloadTooLarge,
// upload_past_limit_text). Errors: Storage "Failed to create spool dir: {}",
// "Failed to create spool file: {}", "Spool write failed: {}", "Spool flush failed: {}";
// BadRequest "Failed to read file data: {}". A failed spooling leaves no file behind. The
// spooled file keeps `place`, the open-file place its request took before asking.
runtime::Task<SpooledFile> spool_multipart_field(http::MultipartField& field, std::filesystem::path cache_root,
                                                 std::optional<std::uint64_t> max_bytes, runtime::OpenFilePlace place);

// The same for an object read from the store, without a limit (the bookdrop finalize).
runtime::Task<SpooledFile> spool_object_stream(core::blob::ObjectByteStream& source, std::filesystem::path cache_root);

// Opens a local file (NotFound "Cannot open {}: {}") and spools it without a limit.
runtime::Task<SpooledFile> spool_local_file(std::filesystem::path path, std::filesystem::path cache_root);

// Deletes the spool file; every failure, a missing file included, is ignored.
runtime::Task<void> remove_spool_file(std::filesystem::path path);

}  // namespace folioark::service::ingest
