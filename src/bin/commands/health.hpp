#pragma once
// `health`: whether the catalogue answers and the libraries' object store is reachable,
// reported as text or JSON; an unhealthy verdict, or a check that could not be made, ends the
// process with status 1.

#include "app/cli/cli.hpp"
#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::bin::commands::health {

// Opens the catalogue itself, never creating it or its data directory: a missing one is
// reported unhealthy, named.
runtime::Task<void> run(const folioark::config::AppConfig& config, const app::cli::Health& args);

}  // namespace folioark::bin::commands::health
