#pragma once
// `scan`: brings one library, or all, back in line with the object store.

#include "app/cli/cli.hpp"
#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::bin::commands::scan {

// Ends the command (status 1, with the text) when the arguments name no library or both one and
// --all: before the catalogue or the store is opened, so a refused command touches neither.
void refuse_bad_arguments(const app::cli::Scan& args);

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, const app::cli::Scan& args);

}  // namespace folioark::bin::commands::scan
