#pragma once
// Automatic addition of a new book to the Kobo shelf (kobo_shelf.hpp) of every user whose Kobo
// settings have automatic addition and sync on, who may see the book, and whose device can take
// its format. No shelf is created.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "service/kobo/kobo_shelf.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace folioark::service::kobo {

inline constexpr std::string_view kTarget = "folioark_api::kobo_settings";

// Never fails towards the caller: every problem is logged.
runtime::Task<void> auto_add_to_kobo_shelves(const db::Database& db, std::int64_t book_id);

}  // namespace folioark::service::kobo
