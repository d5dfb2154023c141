#pragma once
// Local copies of stored objects under the cache root. The content cache gives a real file for
// work that needs one (readers, metadata write-back); the artifact cache keeps cover and
// thumbnail bytes of the S3-compatible backend so that each image is fetched once per version.
// A copy appears under its final name only by a rename of a complete, synced temporary file,
// and only when its bytes are the ones the catalogue records: a store that answers with
// another object, another version or an error document must not leave a copy that readers,
// converters and the write-back take for the file.

#include "core/blob/blob_store.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace folioark::core::blob {

// A short tag of the object a record names (its key, size, SHA-256 and entity tag): cache
// names carry it, so that two servers sharing a cache directory, whose catalogues give out the
// same ids, never take each other's copies (equal tags mean equal bytes).
std::string record_tag(const StoredRecord& record);

// The local path of a copy of the object `record` names, under `name` (one path component) in
// "content", with the record's tag put before its extension ("7-ab12….epub"): a name of ids
// alone never reaches another catalogue's copy. A copy already there of the recorded size is
// returned without asking the store;
// one of another size is dropped and fetched again. A fetched copy is published only when its
// size and SHA-256 (where the record has one) are the recorded ones; otherwise nothing is kept
// and the call fails with ApiError Storage "{key}: …".
// Callers asking at once for a copy not there yet wait for the one copy the first of them
// makes (a copy is the target's lock of one key), so parallel first reads of one large file
// cost the disk one copy, not one a reader; a first copy that fails leaves the next caller to
// make its own.
Task<std::filesystem::path> cache_object_locally(const BlobStore& store, StoredRecord record, std::string name);
// A working copy of the object `record` names at `destination` (a new file), held to the record
// as a cache copy is and never published in the cache: for work that rewrites the file and
// replaces its version (the metadata write-back), whose source no reader asks for again. Nothing
// is left at `destination` when it fails; ApiError Storage "{key}: …" as for a cache copy.
Task<void> copy_object_to(const BlobStore& store, StoredRecord record, std::filesystem::path destination);

// The callers waiting now for another's copy of the same object (for tests and diagnostics).
std::size_t copies_awaited();

// The whole object held to its record (BlobStore::get_bytes); with the S3-compatible backend
// read from and kept in "artifacts" under a name made of the key and the recorded SHA-256. Only
// bytes that passed the record's checks are kept, and a kept copy is checked against the record
// (size and SHA-256) before it is used again.
Task<std::string> get_bytes_cached(const BlobStore& store, const StoredRecord& record);

// "{sanitised key}-{cleaned suffix}", the artifact file name.
std::string artifact_file_name(std::string_view key, std::string_view suffix);

}  // namespace folioark::core::blob
