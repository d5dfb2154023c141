#pragma once
// A look over the catalogue file while the server runs. The start's check sees the file as it
// was then, and a statement meets damage only where it reads: pages broken later, or an index
// that no longer matches its table, would leave health UP while `folioark health` (SQLite's
// full integrity check) says the catalogue is damaged.
//
// The watch runs that same check table by table (each table with its indexes, sqlite_schema
// first), on a read-only connection of its own opened for each pass, so it never holds one of
// the pools' connections, each table in a read transaction of its own. It rests after each
// table for `rest_factor` times as long as that table's check took, so it uses at most
// 1 / (rest_factor + 1) of one core and of the disk's reads however large the catalogue is, and
// waits `period` between passes (the first a period after the start, whose own check has just
// read every page). Damage is so found within two periods and two passes, a pass lasting
// (rest_factor + 1) times what the whole check of the file takes. What it finds is recorded with Database::note_damage (health then
// answers DOWN "damaged", as for damage a statement met) and logged once; damage does not mend
// itself, so the watch then ends.

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace folioark::service::health {

struct CatalogueWatchPace {
    std::chrono::seconds period{30};
    unsigned rest_factor = 19;
};

// One pass over the file at `path`: what the check found in the first damaged table (or the
// error that said the file is damaged), nothing when every table answered "ok". A table the
// check cannot read for another reason (busy, dropped since the listing) is passed over.
// Throws DatabaseError when the file cannot be opened for another reason than damage.
runtime::Task<std::optional<std::string>> check_catalogue_pass(std::string path, unsigned rest_factor);

// Passes until damage is found (or was met by a statement), then records it and ends.
runtime::Task<void> watch_catalogue(core::db::Database db, CatalogueWatchPace pace = {});

}  // namespace folioark::service::health
