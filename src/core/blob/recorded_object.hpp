#pragma once
// Objects whose record is a `stored_object` row of their own (icons, fonts, sidecars, pictures):
// written through the verified put under a version key of their own, recorded by the one
// transaction that first reads again that their owner and source still stand
// (record_versions), and read only against that record.

#include "core/blob/blob_store.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/stored_record.hpp"
#include "core/db/database.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::blob {

// Where the object named `name` is to be looked at: the version its record serves, or the name
// itself for one an older version wrote there without a record.
Task<std::string> served_key(const db::Database& db, std::string name);

// The record named `key` (its own key is the version it serves), or nothing.
Task<std::optional<StoredRecord>> find_record(const db::Database& db, std::string key);

// What the transaction that records new versions re-reads before it records them. A write takes
// long (an upload, an encoding, a held PUT): the owner may have been deleted and the source
// replaced meanwhile, by this process or another beside it, and a record made then would name
// an object nothing deletes, or put a form of the old source over the new one's.
struct RecordingCheck {
    // The row whose deletion removes the objects: a book, an author, a font or a book file.
    // None for an object its recording creates (an icon): nothing exists before it to be gone.
    enum class Owner { None, Book, Author, Font, BookFile };
    Owner owner = Owner::None;
    std::int64_t owner_id = 0;
    // For a book file, the book it belongs to.
    std::int64_t book_id = 0;
    // For an object made from another: the name of the source's record and the SHA-256 it must
    // still have.
    std::optional<std::string> source_name;
    std::string source_sha256;
    // What else the caller saw and must still hold (a cover hash it replaces).
    std::function<bool(db::Connection&)> still_holds;

    static RecordingCheck created();
    static RecordingCheck book(std::int64_t book_id);
    static RecordingCheck author(std::int64_t author_id);
    static RecordingCheck font(std::int64_t font_id);
    static RecordingCheck book_file(std::int64_t book_id, std::int64_t book_file_id);
    // The owner of an object of `kind` (owner_id a book's, an author's or a font's id; for a
    // sidecar's kinds `second` is the book file's). A payload and a bookdrop file are recorded by
    // their own rows, never here.
    static RecordingCheck of_kind(ObjectKind kind, std::int64_t owner_id, std::int64_t second = 0);
    // An object made from the one recorded under `name`, which stands for its owner: the
    // owner's deletion removes that record.
    static RecordingCheck of_source(std::string name, std::string sha256);
    RecordingCheck made_from(std::string name, std::string sha256) &&;
};

// Deletes the versions a committed change released and forgets their retirements. First the
// catalogue's journal is synced to the disk: a commit a power failure could still take back
// would leave a catalogue naming a version gone (the catalogue syncs at its checkpoints only).
// One the store does not delete, or every one when the sync fails, is logged and left to the
// next collection, which takes it without a grace.
Task<void> remove_released(const db::Database& db, const BlobStore& store, std::vector<std::string> keys);

// How a recording ended.
enum class Recording { Recorded, OwnerGone, SourceChanged };

// Records `records`, versions the caller has just written under keys of their own, in one
// transaction with `rows` (the caller's rows that name them), once `check` still holds in it,
// each replacing the version its name served as a change does (put_replacing): the earlier
// versions released then are deleted once the transaction has committed.
// When it does not, nothing is recorded, `rows` is not run, and each of the versions
// is deleted at once (a failed deletion is logged and left to the orphan collection). A
// failed transaction throws DatabaseError and deletes nothing: whether it committed is unknown.
Task<Recording> record_versions(const db::Database& db, const BlobStore& store, std::vector<StoredRecord> records,
                                RecordingCheck check, std::function<void(db::Connection&)> rows = {});

// Writes `bytes` with the verified put under a key of their own (key_for_new_object of the
// name `key`) and records that version under the name, in place of the one served until then,
// with what the check saw (with
// `source_sha256` for a derived object), through record_versions with `check`: nothing when the
// check no longer held (the version is then deleted). A failed write or check throws and records
// nothing; a record that cannot be written throws DatabaseError, and the object is then absent to
// readers.
Task<std::optional<StoredRecord>> put_recorded(const db::Database& db, const BlobStore& store, std::string key,
                                               std::string bytes, std::optional<std::string> content_type,
                                               std::string what, RecordingCheck check,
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
// The same with a check that is work of its own (a picture decoded as file work).
Task<std::optional<std::string>> adopt_unrecorded(const db::Database& db, const BlobStore& store, std::string key,
                                                  std::uint64_t limit,
                                                  std::function<Task<bool>(std::string_view)> accept,
                                                  std::optional<std::string> source_sha256 = std::nullopt);

// The bytes of the object a record names, nothing when the store has none.
Task<std::optional<std::string>> read_if_present(const BlobStore& store, const StoredRecord& record);

}  // namespace folioark::core::blob
