#pragma once
// Contents whose new book is being catalogued: marked before its rows are written, and cleared
// once its covers and sidecar are (or the commit failed, or its outcome was dropped unfinished).
// A duplicate that arrives meanwhile finds the book without its cover, yet nothing was cut
// short: the import is still under way and writes them itself. The mark holds across the
// processes of one catalogue (the server and `import` commands, or two imports) through a lock
// file beside it, as well as within this process.

#include "core/db/database.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace folioark::service::ingest {

// "ingest.lock" beside the catalogue's file; empty for a catalogue in memory.
std::filesystem::path under_way_lock_file(const core::db::Database& db);

// The mark of `hash` (SHA-256 hex), held as long as the returned handle (or a copy) lives.
// Without the lock file (it cannot be made or locked) the mark holds within this process only.
std::shared_ptr<void> mark_under_way(const std::filesystem::path& lock_file, const std::string& hash);

// Whether this process or another one on the same lock file holds a mark of `hash`.
bool is_under_way(const std::filesystem::path& lock_file, const std::string& hash);

}  // namespace folioark::service::ingest
