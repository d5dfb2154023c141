#pragma once
// `scan`: brings one library, or all, back in line with the object store.

#include "api/cli/cli.hpp"
#include "api/config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::bin::commands::scan {

runtime::Task<void> run(const api::config::AppConfig& config, const core::db::Database& db, const api::cli::Scan& args);

}  // namespace folioark::bin::commands::scan
