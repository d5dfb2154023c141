#pragma once
// Orphan collection: deletes stored objects that no catalogue row refers to any more (book
// payloads, sidecars, covers, thumbnails), once they are older than a day, and those the
// server retired (replaced versions, finalized intake files) once the retention window has
// passed since. The same pass serves the `gc` command and the scheduled maintenance task.

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace folioark::service::libraries {

// Objects younger than this are kept whatever the catalogue says: an upload or an ingest of
// another process writes the object before its row, and a pass must never race it. Each kind
// declares its own (core/blob/object_key.hpp); none is longer than this.
inline constexpr std::chrono::seconds orphan_grace_window{86400};
// How long a retired object stays by default (`storage.retention_days`).
inline constexpr std::chrono::seconds default_retention_window{30 * 86400};
// The window `storage.retention_days` sets; less than a day counts as one, the least a
// replaced version was ever kept.
std::chrono::seconds retention_window(std::uint64_t days);

// The book id a cover or thumbnail file name carries: "12.jpg", "audiobook_12.webp" and
// "12_thumb.jpg" all give 12.
std::optional<std::int64_t> book_id_from_cover_file_name(std::string_view file_name);

// (book id, file id) of a sidecar key "sidecars/{book}/{file}.…"; nothing for other keys.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_sidecar_key(std::string_view key);

// Notes where its view begins (core/blob/sweep_rule.hpp), reads the references on the reader
// pool, then walks the prefix of each object kind (core/blob/object_key.hpp, in the table's
// order), and aborts the incomplete multipart uploads under the prefixes of the kinds written
// by them older than the grace window where the store lists them. Returns the one-line summary;
// throws DatabaseError when the references cannot be read, before anything is deleted. A
// prefix whose listing fails is left at the failure (the orphans found before it are still
// deleted) and the others are walked. The pass throws ApiError Storage when a listing failed
// or an orphan could not be deleted (or an upload aborted): "Could not list {prefix}
// ({error}), …; {n} of {m} orphans could not be deleted; {summary}", the parts that apply.
// An object is referred to when a row names it, as its kind's row says: a payload by the key
// its row recorded or the canonical key of the row's ids and file name; a sidecar by a file
// row of its ids; a cover or thumbnail by its book while the book's row records that cover
// (its hash), as it is served only then. A version key (core/blob/object_key.hpp) is referred
// to only while its record serves it, and a key a change retired (an older version's object
// under its name among them)
// no more. Other keys of the kinds whose collector takes versions only (author photos, fonts,
// icons) always count as referred to, and an intake file until it is retired and no row waits
// on it. An unreferenced object goes once its kind's grace (or `grace`, when shorter) has
// passed since its write, and a retired one besides once
// `retention` has passed since its retirement (a user's deletion of its owner dates that to
// the epoch). `grace` shortens the window only where no writer can be running (a restore,
// which holds the catalogue alone). With `kept_names` (a restore's), every object under one of
// those names, each of its versions and what an older version wrote under the name itself,
// counts as referred to: a restore removes only what its catalogue does not name at all. With
// `retire_unnamed` (a restore's, on its catalogue before that is put in place) the pass deletes
// no object: every unreferenced one, retired before or not, is retired from now and waits out
// `retention` from it, since the catalogue the restore replaced, or a backup restored next, may
// name it. Otherwise an object retired by a user's deletion of its owner (dated to the epoch)
// goes without a grace. The key a note of a write in flight names counts as referred to; an object the store
// dates after the pass began, or whose key a write of this process held since, is not judged;
// and each key is asked again just before its delete, so that one a server recorded meanwhile
// stays. After
// five deletions refused in a row no further one is asked, and the pass fails saying so.
runtime::Task<std::string> collect_orphan_objects(const core::db::Database& db, const core::blob::BlobStore& store,
                                                  runtime::CancellationToken cancel, bool dry_run,
                                                  std::chrono::seconds grace = orphan_grace_window,
                                                  std::chrono::seconds retention = default_retention_window,
                                                  const std::unordered_set<std::string>* kept_names = nullptr,
                                                  bool retire_unnamed = false);

}  // namespace folioark::service::libraries
