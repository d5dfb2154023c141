#pragma once
// Putting a backup back as the catalogue of a stopped server, so that the restored catalogue
// never gives out again an id that the catalogue it replaces, or the store, already holds:
// devices, clients and stored objects keep ids, and an id given twice would make them meet
// another book. The restore keeps the catalogue's name (the store's claim), raises every id
// sequence of the backup above what was given out after it, replaces the file, and removes
// retires in the store the objects of names the restored catalogue does not record.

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

struct RestoreReport {
    std::string catalogue_id;
    std::optional<SetAside> set_aside;
    // The sound catalogues earlier restores had kept, removed now that this one is kept.
    std::vector<std::filesystem::path> removed_copies;
    // The names whose recorded version was gone, now served in their newest stored version.
    std::uint64_t versions_recorded = 0;
    // The sequences raised, as "table id" texts, in table order.
    std::vector<std::string> raised;
    // The orphan collection's summary line.
    std::string collected;
    // Why the store could not be claimed or collected after the catalogue was restored.
    std::optional<std::string> collection_failure;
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
// or is of another catalogue than the store's, for a catalogue another process has open, and
// for a disk without room for the backup's copy; other failures before the file is replaced
// leave the catalogue as it was. The catalogue at `database_path` is kept beside it: a sound
// one copied (its journal folded in) until a later restore keeps the one it replaces in its
// place, then the backup restored into the file; one that cannot be read whole (damaged, or not
// a database), read as far as it can be, renamed until the operator removes it, and the backup
// restored in a new file. Ids still
// continue above what the store holds, and the devices are told of the books the store holds
// that the backup lacks where the file cannot say which they synced. What the restored catalogue
// records as retired waits out `retention` (the storage setting), as with the daily collection.
runtime::Task<RestoreReport> restore_catalogue(std::filesystem::path database_path, std::filesystem::path backup,
                                               const core::blob::BlobStore& store,
                                               std::chrono::seconds retention = default_retention_window);

}  // namespace folioark::service::libraries
