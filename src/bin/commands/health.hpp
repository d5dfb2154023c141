#pragma once
// `health`: whether the catalogue answers and the libraries' object store is reachable,
// reported as text or JSON; an unhealthy verdict ends the process with status 1.

#include "api/cli/cli.hpp"
#include "api/config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::bin::commands::health {

runtime::Task<void> run(const api::config::AppConfig& config, const core::db::Database& db, const api::cli::Health& args);

}  // namespace folioark::bin::commands::health
