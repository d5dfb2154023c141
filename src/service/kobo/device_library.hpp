#pragma once
// Which books a user's Kobo holds, one rule for every road that decides it: the books on the
// user's Kobo shelf (kobo_shelf.hpp) that a device can read (an EPUB, or a comic archive while
// comics are converted to EPUB and it is within the conversion limit), not deleted, and, unless
// the user is an administrator, of a library the user was given and passing the user's content
// restrictions. The library sync sends these; automatic shelving puts a new book on the shelf
// only when the sync would send it from there.

#include "service/core_names.hpp"

#include "core/db/connection.hpp"
#include "core/models/kobo_settings.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace folioark::service::kobo {

// The books the user's device holds, ascending.
std::vector<std::int64_t> device_library(db::Connection& c, std::int64_t user_id, bool admin,
                                         const models::KoboSettings& settings);

// Of `book_ids` (a few: the books an upload or a scan adds), those the device would hold once
// they lay on the user's Kobo shelf, ascending.
std::vector<std::int64_t> device_may_hold(db::Connection& c, std::int64_t user_id, bool admin,
                                          const models::KoboSettings& settings, std::span<const std::int64_t> book_ids);

}  // namespace folioark::service::kobo
