#pragma once
// `db migrate`, `db info` and `db backup`: maintenance of the catalogue without a server.

#include "app/cli/cli.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <string>

namespace folioark::bin::commands::db {

runtime::Task<void> migrate(const core::db::Database& db);
runtime::Task<void> backup(const core::db::Database& db, const std::string& output_path);
runtime::Task<void> info(const core::db::Database& db, const std::string& database_path, bool json);

runtime::Task<void> run(const core::db::Database& db, const std::string& database_path, const app::cli::DbAction& action);

}  // namespace folioark::bin::commands::db
