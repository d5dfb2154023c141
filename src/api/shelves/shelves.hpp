#pragma once
// The shelves API: users' hand-filled lists of books. Everyone lists and reads their own and
// every public shelf; only the owner changes, fills or deletes one (administrators included).

#include "api/app/route.hpp"
#include "api/shelves/records.hpp"
#include "core/repository/shelf.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::shelves {

inline constexpr std::string_view log_target = "folioark_api::shelves";
// Book ids one bulk request may name, "add" and "remove" together.
inline constexpr std::size_t max_bulk_ids = 500;

ShelfResponse shelf_response_from_row(const core::repository::shelf::ShelfRow& row, std::int64_t book_count);
// The icon stored for a requested one: trimmed; absent or blank gives "pi-bookmark".
std::string shelf_icon_or_default(const std::optional<std::string>& icon);

runtime::Task<http::Response> list_shelves(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_shelf(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_shelf(http::Request& req, const Caller& caller);
// The live books on the shelf that the caller may see, as book cards in ascending id.
runtime::Task<http::Response> get_shelf_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_shelf(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_shelf(http::Request& req, const Caller& caller);
runtime::Task<http::Response> bulk_shelf_books(http::Request& req, const Caller& caller);

}  // namespace folioark::api::shelves
