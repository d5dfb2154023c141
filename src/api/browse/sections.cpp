// The rows of the home dashboard.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/response/record_pieces.hpp"
#include "core/repository/book.hpp"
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
    state.db.keep_pages();
    auto ids = co_await state.db.read([&ctx, which, limit](core::db::Connection& conn) {
        std::vector<std::int64_t> out;
        for (const auto& book : q::book_aggregates::section_books(conn, ctx, which, limit)) out.push_back(book.id);
        return out;
    });
    // Fifty books each as large as its file's texts make are written a piece of about 256 KiB
    // at a time (response/record_pieces.hpp), each piece reading its books again under the
    // caller's access.
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(
        state.db, response::RecordPieces(std::move(ids), book_record_texts(params, user_id)));
    co_return co_await std::move(answering);
}

}  // namespace folioark::api::browse
