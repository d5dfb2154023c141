#pragma once
// Automatic addition of a new book to the Kobo shelf ("kobo", any case, blanks around
// ignored) of every user whose Kobo settings have automatic addition and sync on, who may
// see the book, and whose device can take its format. No shelf is created.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/shelf.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace folioark::service::kobo {

inline constexpr std::string_view kTarget = "folioark_api::kobo_settings";

// The user's own shelf named "kobo" among the shelves they may see, in their order.
std::optional<std::int64_t> find_kobo_shelf(std::span<const repository::shelf::ShelfRow> shelves, std::int64_t user_id);

// Never fails towards the caller: every problem is logged.
runtime::Task<void> auto_add_to_kobo_shelves(const db::Database& db, std::int64_t book_id);

}  // namespace folioark::service::kobo
