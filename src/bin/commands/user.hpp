#pragma once
// `user add`, `user list` and `user reset-pw`: local accounts managed from a shell.

#include "app/cli/cli.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>

namespace folioark::bin::commands::user {

runtime::Task<void> add(const core::db::Database& db, const app::cli::UserAdd& args);
runtime::Task<void> list(const core::db::Database& db, bool json);
runtime::Task<void> reset_pw(const core::db::Database& db, const app::cli::UserResetPw& args);

// Refuses, before the catalogue is opened (or made), what no run of the action could take: an
// empty name, a password the API would refuse, or no --password with no terminal to ask on.
// Ends the process with status 1 and the reason.
void refuse_bad_arguments(const app::cli::UserAction& action);

// Asks twice on the controlling terminal with echo off; ends the process on an empty first
// entry, a mismatch or a terminal that cannot be read.
std::string prompt_password();

runtime::Task<void> run(const core::db::Database& db, const app::cli::UserAction& action);

}  // namespace folioark::bin::commands::user
