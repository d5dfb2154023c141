#pragma once
// `gc`: one orphan-collection pass in the foreground.

#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::bin::commands::gc {

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, bool dry_run);

}  // namespace folioark::bin::commands::gc
