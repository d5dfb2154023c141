#pragma once
// Putting a backup back as the catalogue of a stopped server, so that the restored catalogue
// never gives out again an id that the catalogue it replaces, or the store, already holds:
// devices, clients and stored objects keep ids, and an id given twice would make them meet
// another book. The restore keeps the catalogue's name (the store's claim), raises every id
// sequence of the backup above what was given out after it, retires in the store the objects
// of names the restored catalogue does not record, and only then replaces the file.
//
// A restore is one step for its operator: whenever it is stopped (a signal, a kill, a machine
// losing power) the catalogue is either the one it replaces or the restored one with every
// retirement recorded, and from the moment it begins to change the catalogue's files until it
// has ended it leaves a mark in the data directory that every command honours.

#include "core/blob/blob_store.hpp"
#include "core/repository/catalogue.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::libraries {

// A store prefix whose keys carry ids, and the tables those ids are of: the first number of a
// key is an id of `table`, the second (where the layout has one) of `second_table`.
struct IdBearingPrefix {
    std::string_view prefix;
    std::string_view table;
    std::string_view second_table;  // empty: the key carries one id
};
std::span<const IdBearingPrefix> id_bearing_prefixes();

// The ids a key of one of those prefixes carries, as (table, id) marks; none for other keys.
std::vector<core::repository::catalogue::IdMark> ids_in_key(std::string_view key);

// The highest id of each table that the store's keys carry. Throws ApiError when a listing fails.
runtime::Task<std::vector<core::repository::catalogue::IdMark>> store_id_marks(const core::blob::BlobStore& store);

// A restore refused before anything changed; what() is the text for the operator.
class RestoreRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ids the store's keys carry: the highest of each table, and every book's.
struct StoreIds {
    std::vector<core::repository::catalogue::IdMark> marks;
    std::vector<std::int64_t> books;  // ascending
};
runtime::Task<StoreIds> store_ids(const core::blob::BlobStore& store);

// The replaced catalogue, renamed beside the catalogue: `folioark.db.replaced-{UTC time}` when
// sound, `folioark.db.unreadable-{UTC time}` when it could not be read whole.
struct SetAside {
    std::filesystem::path path;
    // What could not be read of it, and why; empty for a sound one.
    std::string unread;
};

// The mark of a restore that began to change the catalogue's files and has not ended:
// `restore-unfinished` beside the catalogue. While it is there the commands that change the
// catalogue or collect from its store refuse to run; a restore that ends removes it.
struct UnfinishedRestore {
    std::filesystem::path mark;
    // The backup it was restoring; empty where the mark cannot say.
    std::filesystem::path backup;
    // The sound catalogue it replaced, kept whole (restoring it undoes the restore); empty when
    // none was.
    std::filesystem::path kept;
    // The catalogue it replaced that could not be read whole, set aside; empty when none was.
    std::filesystem::path set_aside;
};
std::filesystem::path restore_mark_path(const std::filesystem::path& database_path);
// The mark beside `database_path`, read; nothing when there is none.
std::optional<UnfinishedRestore> unfinished_restore(const std::filesystem::path& database_path);

struct RestoreReport {
    std::string catalogue_id;
    std::optional<SetAside> set_aside;
    // The mark of an earlier restore that had not ended, which this one has ended.
    std::optional<UnfinishedRestore> earlier;
    // The names whose recorded version was gone, now served in their newest stored version.
    std::uint64_t versions_recorded = 0;
    // The sequences raised, as "table id" texts, in table order.
    std::vector<std::string> raised;
    // The orphan collection's summary line.
    std::string collected;
};

// The restore kept its copy of the catalogue it replaces, then could not put the backup in its
// place (the disk had no room for the journal of the replacement, say): the catalogue is as
// it was, and the copy stays. The next restore keeps that copy, while the catalogue holds what
// it holds, rather than copying the catalogue again. what() is the cause.
class RestoreNotReplaced : public std::runtime_error {
public:
    RestoreNotReplaced(const std::string& why, std::filesystem::path kept_copy, bool no_space, bool copy_noted)
        : std::runtime_error(why), kept(std::move(kept_copy)), for_want_of_space(no_space), noted(copy_noted) {}
    std::filesystem::path kept;
    // The journal of the replacement found no room on the disk.
    bool for_want_of_space = false;
    // The note that lets the next restore keep the copy was written (it needs a little room).
    bool noted = false;
};

// The note a restore that kept a copy and did not replace the catalogue leaves beside it:
// `restore-kept-copy`, naming the copy and what it holds.
std::filesystem::path kept_copy_note_path(const std::filesystem::path& database_path);

// A restore refused because the store did not answer its listings or its claim to the end:
// nothing was changed, and the same restore run again once the store answers goes through.
class RestoreStoreFailed : public RestoreRefused {
public:
    using RestoreRefused::RestoreRefused;
};

// Every record and file row whose version is gone from the store (a catalogue put back by hand
// after the version it records was collected) is switched to the newest version of its name the
// store holds, read back whole, as a restore does; those no record serves are retired from now,
// to wait out the retention window. A writer may run meanwhile: what it recorded stays. Returns
// how many were switched; throws ApiError when a listing fails, before anything is recorded.
runtime::Task<std::uint64_t> mend_recorded_versions(const core::db::Database& db, const core::blob::BlobStore& store);

// Restores `backup` as the catalogue at `database_path` (which may be missing), with `store`
// the catalogue's store. The caller holds the data directory: no server or other command runs
// on it. The backup file itself is only read. Throws RestoreRefused (nothing changed) for a
// backup that is no catalogue, fails the full integrity check (tables against their indexes)
// or is of another catalogue than the store's, for a catalogue another process has open, for a
// disk without room for the backup's copy, and (RestoreStoreFailed) for a store that does not
// answer; other failures leave the catalogue as it was. Its steps, each of which a stop (a
// signal, a kill, a machine losing power) leaves whole:
//   1. the backup is copied to `folioark.db.restoring`, checked and brought up to date there;
//   2. the catalogue being replaced and the store are read, and the copy given the ids above
//      them, the catalogue's name and what the devices were given;
//   3. the store's part, on the copy: an unclaimed store is claimed, the versions the copy
//      records that are gone are switched to the newest stored, and everything it does not
//      serve is retired from now (nothing is deleted);
//   4. a sound catalogue being replaced is copied whole through `folioark.db.keeping` to
//      `folioark.db.replaced-{UTC time}` (unless an earlier restore that did not replace it kept
//      a copy that holds what it holds: that copy is kept for this one too); one that cannot be
//      read whole (damaged, or not a
//      database), read as far as it can be, is given the second name
//      `folioark.db.unreadable-{time}`;
//   5. the mark is written, naming the backup and that file;
//   6. the copy replaces the catalogue's content in one transaction (or, for an unreadable or
//      missing one, takes its name in one rename);
//   7. the mark is removed.
// A stop before 5 leaves the catalogue as it was (and the copies of 1 and 4, which the next
// restore replaces or which are kept); one after it leaves the mark, which the next restore,
// the same one or that of the kept file, ends. No restore removes a kept catalogue: the
// operator does. Ids still continue above what the store holds, and the devices are told of the
// books the store holds that the backup lacks where the file cannot say which they synced: a
// device whose last sync neither catalogue holds by the announcement of its user
// (kobo_snapshot::announce_restore_removals). What
// the restored catalogue records as retired waits out `retention` (the storage setting), as
// with the daily collection.
runtime::Task<RestoreReport> restore_catalogue(std::filesystem::path database_path, std::filesystem::path backup,
                                               const core::blob::BlobStore& store,
                                               std::chrono::seconds retention = default_retention_window);

}  // namespace folioark::service::libraries
