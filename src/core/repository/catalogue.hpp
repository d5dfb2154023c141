#pragma once
// What makes a catalogue itself across a backup and a restore: its name (one row of
// `catalogue_identity`) and the marks of its id sequences. A restore raises the sequences of
// the catalogue it puts back above every id the catalogue it replaces, or the store, gave out,
// so that no id reaches a second row.

#include "core/db/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::catalogue {

// The catalogue's name; nothing in a catalogue whose schema predates it.
std::optional<std::string> catalogue_id(db::Connection& conn);
// Replaces the name (a restore of a backup made before catalogues had one keeps the name of
// the catalogue it replaces).
void set_catalogue_id(db::Connection& writer, std::string_view id);

// The version of the migration that gave catalogues their name.
inline constexpr std::int64_t identity_migration = 68;

// The name a catalogue made by an older version (one without a name) is given, the same each
// time it is upgraded: derived from the record of the migrations it had applied before (their
// versions, when each was applied and how long it took, in nanoseconds), which its backups
// carry and no other catalogue shares. A catalogue rolled back to such a backup and upgraded
// again is the same catalogue, and still owns its store.
std::string name_from_older_schema(db::Connection& conn);

// The highest id a table of ids has given out: its sequence or its largest row id, whichever
// is higher.
struct IdMark {
    std::string table;
    std::int64_t value = 0;
};
// The mark of every table whose ids are given by a sequence (declared AUTOINCREMENT). With
// `unreadable`, a damaged catalogue gives what it can: a table whose sequence or rows cannot be
// read is named there (with the error) and marked by what could be read of it.
std::vector<IdMark> id_marks(db::Connection& conn, std::vector<std::string>* unreadable = nullptr);
// Raises the sequence of each named table that exists here and is sequenced to at least its
// mark; marks of other tables are passed over. Returns the sequences raised, with their new
// values, in the order of `marks`. Run it in a transaction.
std::vector<IdMark> raise_sequences(db::Connection& writer, const std::vector<IdMark>& marks);

// Why the database cannot be a catalogue ("it is damaged", "it holds no catalogue"), or nothing.
std::optional<std::string> why_no_catalogue(db::Connection& conn);

// Writes the journal's pages into the database file and empties the journal.
void checkpoint(db::Connection& writer);

// Replaces every page of the writer's database with those of the SQLite file at `source`
// (opened read-only), in place: the file, its journal and the connections of other pools
// stay valid and see the new content. Throws DatabaseError when the copy cannot be made
// (then the database is as it was).
void replace_contents(db::Connection& writer, const std::string& source);

// The SHA-256 of what the SQLite file at `path` holds (opened read-only, its journal read with
// it): its schema and every row of every table, each table's rows in any order. Two files
// that hold the same rows give the same digest whatever their pages (a copy with its journal
// folded in, a file vacuumed): a restore tells by it whether a kept copy is still a copy of the
// catalogue. `finished`: the file is a copy nothing writes any more, read without its journal
// or a lock (so without making a file beside it, which a full disk would refuse). Throws
// DatabaseError when the file cannot be read whole.
std::string content_digest(const std::string& path, bool finished = false);

}  // namespace folioark::core::repository::catalogue
