#pragma once
// The record an intake file is read against: the one its upload wrote, or, for a file the
// bookdrop scan found in the store (put there by other means, never through the server), the
// size its row took from the listing, with no hash to hold it to.

#include "core/blob/stored_record.hpp"
#include "core/db/database.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>

namespace folioark::service::bookdrop {

// Nothing for a row whose object has no record and no recorded size.
runtime::Task<std::optional<core::blob::StoredRecord>> intake_record(const core::db::Database& db, std::string key,
                                                                     const core::repository::bookdrop_file::BookdropFileRow& row);

}  // namespace folioark::service::bookdrop
