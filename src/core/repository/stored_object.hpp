#pragma once
// The `stored_object` records: one per non-payload object, found by its name (the layout key of
// its kind) and naming the key of the one version it serves (core/blob/object_key.hpp).

#include "core/blob/stored_record.hpp"
#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::repository::stored_object {

// What a retirement knows of the bytes it retired, each part absent where the step that retired
// them did not know it: the collection takes under a retired key only those bytes.
struct RetiredBytes {
    std::optional<std::uint64_t> size;
    std::optional<std::string> e_tag;
    std::optional<std::string> sha256;

    static RetiredBytes of(const blob::StoredRecord& record);
};

struct Retired {
    std::string key;
    // Unix seconds; 0 for a key a user's deletion (or a change, put_replacing) released.
    std::int64_t at = 0;
    RetiredBytes bytes;
};

// Whether the object a store lists under a retired key is the version retired: not written
// after the retirement (the store's clock allowed its error), of the size retired and, where
// `compare_tags` and both are known, of the entity tag retired. Other bytes under a retired key
// (a file dropped under a finalized file's name) are not what was retired. A local store's tags
// change with a copy of its files: compared there only where keeping a retired object that
// looks other is the safe way (an intake file, which may be a file nobody reviewed).
bool is_retired_version(const Retired& retired, const blob::ObjectMetadata& listed, bool local_store, bool compare_tags);

// The record named `name`; its `key` is the version it serves.
std::optional<blob::StoredRecord> find(db::Connection& c, std::string_view name);
// Records `record` under the name its key is a version of (its key itself for a key without a
// version, and for every key of a kind that is not versioned), replacing what was recorded
// under that name. The version served until then (or, for a name without a record, whatever
// an older version left under the name) is retired now: the orphan collection removes it once
// the retention window has passed.
void put(db::Connection& c, const blob::StoredRecord& record);
void put_all(db::Connection& c, const std::vector<blob::StoredRecord>& records);

// The versions a change keeps of its name (a new version of a picture, sidecar, photo, font or
// icon, a book file written back): the one it replaces now, for the retention window; every
// earlier one a copy of the catalogue may name (catalogue_copy.hpp), or whose time of service is
// unknown (the name itself, which older builds wrote in place, or a version retired before
// these were counted), for the window as well; and no other. Those others were served only
// between two changes no copy was taken between, so no backup names them: they are released,
// for the caller to delete once its transaction has committed (durably: a catalogue rolled back
// by a power failure must not name one), and otherwise taken by the next collection. So the
// versions of a name an editor's loop leaves are bounded by the copies, not by the changes.
//
// put, the version it served retired as replaced by a change, then the earlier ones released;
// the keys released.
std::vector<std::string> put_replacing(db::Connection& c, const blob::StoredRecord& record);
std::vector<std::string> put_all_replacing(db::Connection& c, const std::vector<blob::StoredRecord>& records);
// Removes the record named `name` (a user's deletion of what it names); returns the key of the
// version it served, for the caller to delete once its transaction has committed (the orphan
// collection takes it otherwise). The versions of the name retired earlier go with it: the
// next collection takes them without waiting out the retention window.
std::optional<std::string> remove(db::Connection& c, std::string_view name);
// Removes the records of every name beginning with `prefix` (no wildcard characters apply);
// returns the keys of the versions they served. Retired keys under the prefix go as for remove.
std::vector<std::string> remove_prefix(db::Connection& c, std::string_view prefix);
// A payload's row (not a record here) serves `to` from now in place of `from`, a version of the
// same name: `from` (whose bytes are `from_bytes`) is retired now, and `to`, served again, is
// retired no more.
void replace_served(db::Connection& c, std::string_view from, std::string_view to, const RetiredBytes& from_bytes = {});
// The same for a payload written back: `from` retired as replaced by a change, then the earlier
// versions of the name released as put_replacing does; the keys released.
std::vector<std::string> replace_served_replacing(db::Connection& c, std::string_view from, std::string_view to,
                                                  const RetiredBytes& from_bytes = {});
// A user deleted the payload named `name`: its retired versions (and the name's own object)
// go with the next collection without a grace, as remove does for a record's. Returns those
// keys (the name's own last), for the deletion to remove them itself once its transaction
// has committed.
std::vector<std::string> release_versions(db::Connection& c, std::string_view name);
// A user deleted what `keys` served: each is retired as of the epoch, for the next collection
// to take without a grace what the deletion itself could not remove.
void release_keys(db::Connection& c, const std::vector<std::string>& keys);
// Retires from now the object under `key`, whose bytes are `bytes` (an intake file whose
// discard the store refused; what a restore's catalogue does not name, retired before or not):
// the collection takes those bytes, and no others put under the key since, once the retention
// window has passed from now.
void retire_bytes(db::Connection& c, std::string_view key, const RetiredBytes& bytes);
// The server is done with the object named `name` (an intake file once finalized into a
// book), whose bytes are `bytes`: its record goes, and the key it served and the name itself
// are retired, to be removed once the retention window has passed, not at once.
void retire_name(db::Connection& c, std::string_view name, const RetiredBytes& bytes);
// The names of the records under `prefix`, in name order.
std::vector<std::string> list_names(db::Connection& c, std::string_view prefix);

// The keys every record serves.
std::vector<std::string> list_served_keys(db::Connection& c);
// Every record's name with the key it serves.
std::vector<std::pair<std::string, std::string>> list_served(db::Connection& c);
// Retires `keys` from now, those already retired keeping their time: objects kept though no
// record serves them, which the orphan collection removes once their window has passed.
void retire_unserved(db::Connection& c, const std::vector<std::string>& keys);
// The retired keys with the Unix second each was retired at.
std::vector<std::pair<std::string, std::int64_t>> list_retired(db::Connection& c);
// The same with what each retirement knows of its bytes.
std::vector<Retired> list_retired_versions(db::Connection& c);
// Those of the keys beginning with `prefix`.
std::vector<Retired> list_retired_under(db::Connection& c, std::string_view prefix);
// The retirement of `key` names bytes of SHA-256 `sha256` that the store now tags `e_tag` (a
// local file copied elsewhere and back): it names that tag from now.
void retag_retired(db::Connection& c, std::string_view key, std::string_view sha256, const std::optional<std::string>& e_tag);
// Forgets retired keys once they are gone from the store.
void forget_retired(db::Connection& c, const std::vector<std::string>& keys);

}  // namespace folioark::core::repository::stored_object
