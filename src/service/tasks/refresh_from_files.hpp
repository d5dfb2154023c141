#pragma once
// The metadata refresh from the stored files (REFRESH_LIBRARY_METADATA): every live book's
// primary file is copied into the content cache, read by its format processor, its audio
// facts stored, and the metadata merged into the catalogue under the locks and one replace
// mode. No online provider is asked and covers are never changed.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/metadata_update_payload.hpp"
#include "service/tasks/task_executor.hpp"
#include "media/processor/extracted_metadata.hpp"
#include "platform/runtime/cancellation.hpp"

#include <optional>
#include <string>

namespace folioark::service::tasks {

// "metadataReplaceMode" of the options when it names a mode exactly; REPLACE_ALL otherwise.
core::repository::MetadataReplaceMode replace_mode_from_options(const std::optional<std::string>& options_json);

// "{file id}-{first 8 of the current hash, or nohash}.{extension lower-cased, or bin}"
std::string content_cache_file_name(const core::repository::book_file::BookFileRow& file);

// The update made of what the file said: absent values and empty name lists stay absent, so
// nothing stored is removed; no lock flag is set.
core::repository::MetadataUpdatePayload payload_from_extracted(const media::processor::ExtractedMetadata& extracted);

runtime::Task<std::string> refresh_library_metadata(std::optional<std::string> options_json,
                                                    const core::db::Database& db, const core::blob::BlobStore& store,
                                                    runtime::CancellationToken cancel,
                                                    std::optional<service::tasks::TaskContext> context);

}  // namespace folioark::service::tasks
