#pragma once
// `folioark serve` (also what runs when no sub-command is given).

#include "app/cli/cli.hpp"
#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::bin::commands::serve {

// Runs the HTTP server on the loaded configuration and the opened, migrated database until the
// process receives SIGINT or SIGTERM, then returns (the process then ends with status 0).
// `args.port`, when given, replaces server.port. A refused start (weak JWT secret, unusable
// object store) throws CommandExit{1} after its log line; a port that cannot be bound is a
// fatal stop (status 101) with "Failed to bind address" and the cause on standard error.
runtime::Task<void> run(folioark::config::AppConfig config, app::cli::Serve args, core::db::Database db);

// The start's checks of the configuration alone (app::serve::refuse_unusable_configuration),
// made before the data directory, the catalogue or anything else is made: a refusal throws
// CommandExit{1} after its log line.
void refuse_unusable_configuration(const folioark::config::AppConfig& config);

}  // namespace folioark::bin::commands::serve
