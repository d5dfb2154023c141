#pragma once
// A new catalogue for a test without running every migration again: the real migrations run
// once per build tree on a template file, and each test gets a copy of it at its own path,
// given its own random name as the identity migration gives every catalogue it makes. The
// test still opens the copy and runs the migrations on it, as the server does at start; they
// find everything applied and check each one's checksum.
//
//   db::Database db = run(db::Database::connect(folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
//   run(db.run_migrations());
//
// Tests whose subject is the migrating itself (the runner, upgrades from older schemas, what a
// first start logs) make their catalogue on an empty file instead.

#include <filesystem>
#include <string>

namespace folioark::testing {

// Copies the template catalogue to `path` (which must not exist; its directory must) and gives
// the copy a new catalogue name and creation time. Returns `path`. The template is made the
// first time any test of the build tree asks for one, by a helper process running the
// migrations on a file of its own; it is named by a digest of every embedded migration, so a
// changed or added migration makes a new one.
std::string fresh_catalogue(const std::filesystem::path& path);

// The template file the copies come from (made when it is missing).
std::filesystem::path catalogue_template();

}  // namespace folioark::testing
