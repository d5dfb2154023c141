// The rows of the home dashboard.

#include "api/app/app_state.hpp"
#include "api/books/assembly.hpp"
#include "api/browse/handlers.hpp"
#include "api/browse/params.hpp"
#include "api/browse/scope.hpp"
#include "core/error/api_error.hpp"
#include "core/query/sections.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::api::browse {

namespace q = core::query;
using core::ApiError;

namespace {
constexpr std::int64_t default_section_size = 20;
constexpr std::int64_t max_section_size = 50;
}  // namespace

runtime::Task<http::Response> dashboard_section(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto segment = http::path_param<std::string>(req, "section");
    const auto section = q::book_browse::parse_section(segment);
    if (!section) throw ApiError::not_found(fmt::format("Unknown dashboard section: {}", segment));
    const BrowseParams params = parse_browse_query(req);
    const std::int64_t size = params.size.value_or(default_section_size);
    if (size < 1) throw ApiError::bad_request("Section size must be positive.");
    auto ctx = co_await resolve_scope(state, caller, params);
    const std::int64_t limit = std::min(size, max_section_size);
    const std::int64_t user_id = caller.user_id;
    const q::DashboardSection which = *section;
    auto books = co_await state.db.read([&ctx, which, limit, user_id](core::db::Connection& conn) {
        const auto rows = q::book_aggregates::section_books(conn, ctx, which, limit);
        return books::build_book_dtos(conn, rows, user_id);
    });
    if (params.with_description == false) books::clear_descriptions(books);
    if (wants_grid(params.fields)) {
        std::vector<books::BookSummaryDto> grid;
        grid.reserve(books.size());
        for (auto& b : books) grid.push_back(books::BookSummaryDto::from_book_dto(std::move(b)));
        co_return http::Response::json(200, json::write_json(grid));
    }
    co_return http::Response::json(200, json::write_json(books));
}

}  // namespace folioark::api::browse
