#pragma once
// The WebP companions that a bulk import leaves to be written after its books commit. A
// stop before they are all written leaves covers with a JPEG only (the media endpoints
// answer those with the JPEG), so the server completes them once at start, in the
// background, one picture at a time: it never takes more than one core from the requests.
// Imports of earlier versions marked the whole catalogue while they owed companions (today
// each book keeps its own mark, see complete_pending_artifacts); a start honours such a mark
// once and does not look at every cover otherwise (on a bucket, two requests a picture).

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstddef>

namespace folioark::service::covers {

// Walks every book with a cover hash and writes its missing WebP companions; returns how
// many it wrote. Failures are logged and the walk goes on.
runtime::Task<std::size_t> complete_missing_webp(core::db::Database db, core::blob::BlobStoreHandle store);

// Marks or clears the catalogue's debt of WebP companions.
runtime::Task<void> mark_webp_pending(core::db::Database db, bool pending);

// A picture was asked for as WebP and has no form made from its JPEG (one an older version
// stored without a record, or one made from another source): marks the debt, so that the next
// start makes the forms again. Best effort, never throws.
runtime::Task<void> note_missing_webp(core::db::Database db);

// complete_missing_webp detached on `executor`, when an import left the mark; a walk that
// lists every cover clears it.
void spawn_webp_completion(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store);

}  // namespace folioark::service::covers
