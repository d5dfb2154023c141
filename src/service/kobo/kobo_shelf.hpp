#pragma once
// Which shelf is a user's Kobo shelf, the shelf whose books make up the device's library.
// Automatic shelving, the shelf checks, the library sync and its tag step all ask here, so a
// shelf counts as the Kobo shelf for all of them or for none.
//
// The rule: the user's own shelf whose name, with Unicode white space trimmed at both ends
// (a no-break space typed on a phone, say), equals "kobo" in any ASCII letter case. A public
// shelf of another user never counts. SQL cannot trim Unicode white space, so statements are
// given the ids this rule picks instead of matching names themselves.

#include "service/core_names.hpp"

#include "core/db/connection.hpp"
#include "core/repository/shelf.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace folioark::service::kobo {

bool is_kobo_shelf(const repository::shelf::ShelfRow& shelf, std::int64_t user_id);

// The first of the shelves (in their order) that is the user's Kobo shelf.
std::optional<std::int64_t> find_kobo_shelf(std::span<const repository::shelf::ShelfRow> shelves, std::int64_t user_id);

// Every one of the user's shelves the rule names (a user may have named two shelves so), by
// id; their books together are the device's library.
std::vector<std::int64_t> kobo_shelf_ids(db::Connection& c, std::int64_t user_id);

}  // namespace folioark::service::kobo
