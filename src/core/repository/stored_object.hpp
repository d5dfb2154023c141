#pragma once
// The `stored_object` records: one per non-payload object, keyed by its object key.

#include "core/blob/stored_record.hpp"
#include "core/db/connection.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace folioark::core::repository::stored_object {

std::optional<blob::StoredRecord> find(db::Connection& c, std::string_view key);
// Records `record`, replacing what was recorded under its key.
void put(db::Connection& c, const blob::StoredRecord& record);
void put_all(db::Connection& c, const std::vector<blob::StoredRecord>& records);
void remove(db::Connection& c, std::string_view key);
// Removes the records of every key beginning with `prefix` (no wildcard characters apply).
void remove_prefix(db::Connection& c, std::string_view prefix);

}  // namespace folioark::core::repository::stored_object
