#pragma once
// Objects whose record is a `stored_object` row of their own (icons, fonts, sidecars, pictures):
// written through the verified put and recorded at once, read only against that record.

#include "core/blob/blob_store.hpp"
#include "core/blob/stored_record.hpp"
#include "core/db/database.hpp"

#include <functional>
#include <optional>
#include <string>

namespace folioark::core::blob {

// Where the object named `name` is to be looked at: the version its record serves, or the name
// itself for one an older version wrote there without a record.
Task<std::string> served_key(const db::Database& db, std::string name);

// The record named `key` (its own key is the version it serves), or nothing.
Task<std::optional<StoredRecord>> find_record(const db::Database& db, std::string key);

// Writes `bytes` with the verified put under a key of their own (key_for_new_object of the
// name `key`) and records that version under the name, in place of the one served until then,
// with what the check saw (with
// `source_sha256` for a derived object). A failed write or check throws and records nothing; a
// record that cannot be written throws DatabaseError, and the object is then absent to readers.
Task<StoredRecord> put_recorded(const db::Database& db, const BlobStore& store, std::string key, std::string bytes,
                                std::optional<std::string> content_type, std::string what,
                                std::optional<std::string> source_sha256 = std::nullopt);

// The bytes of `key` held to its record: nothing when there is no record or the store has no
// object; the store's failure, or a refused answer (Storage, fault Failed), throws.
Task<std::optional<std::string>> read_recorded(const db::Database& db, const BlobStore& store, std::string key);

// An object an older version wrote without a record, taken on first use: read through the raw
// view (at most `limit` bytes) and recorded (size and SHA-256) only when `accept` holds for its
// bytes, the check the caller has of what the object must be. Nothing when the object is
// absent or not accepted.
Task<std::optional<std::string>> adopt_unrecorded(const db::Database& db, const BlobStore& store, std::string key,
                                                  std::uint64_t limit,
                                                  std::function<bool(std::string_view)> accept,
                                                  std::optional<std::string> source_sha256 = std::nullopt);

// The bytes of the object a record names, nothing when the store has none.
Task<std::optional<std::string>> read_if_present(const BlobStore& store, const StoredRecord& record);

}  // namespace folioark::core::blob
