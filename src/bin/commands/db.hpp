#pragma once
// `db migrate`, `db info`, `db backup` and `db restore`: maintenance of the catalogue.

#include "app/cli/cli.hpp"
#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <string>

namespace folioark::bin::commands::db {

runtime::Task<void> migrate(const core::db::Database& db);
runtime::Task<void> backup(const core::db::Database& db, const std::string& output_path);
runtime::Task<void> info(const core::db::Database& db, const std::string& database_path, bool json);

// Puts the backup at `backup_path` back as the catalogue of the data directory, with no
// server or other command on it (it holds the catalogue alone, or refuses): the restored
// catalogue keeps its name, gives no id out again that the replaced catalogue or the store
// already gave, and the store keeps only the objects its books name. Runs before the
// catalogue is opened the ordinary way; prints what it did.
runtime::Task<void> restore(const folioark::config::AppConfig& config, const std::string& backup_path);

runtime::Task<void> run(const core::db::Database& db, const std::string& database_path, const app::cli::DbAction& action);

}  // namespace folioark::bin::commands::db
