/*
 * Answers the path request with a sorted JSON list of fixed roots and database labels, each listed
 * once. The handler only unpacks the query and writes the answer.
 */
#include "api/system/path.hpp"

#include "core/repository/library_path.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <algorithm>

namespace folioark::api::path {

runtime::Task<std::vector<std::string>> directory_choices(const AppState& state, std::string_view requested) {
    std::vector<std::string> out;
    // Even a listed root such as /books gets an empty list here, and the database is not asked.
    if (!requested.empty() && requested != "/") co_return out;
    out.assign(fixed_roots.begin(), fixed_roots.end());
    auto labels = co_await state.db.read(
        [](core::db::Connection& c) { return core::repository::library_path::find_distinct_paths(c); });
    for (auto& label : labels)
        if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(std::move(label));
    // std::string compares as unsigned bytes, which is the order the client expects.
    std::sort(out.begin(), out.end());
    co_return out;
}

runtime::Task<http::Response> list_directories(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto query = http::query<PathQuery>(req);
    // This refers into `query`, which lives in the coroutine frame, so the view passed below
    // outlasts the wait.
    const std::string& requested = query.path;
    const auto choices = co_await directory_choices(state, requested);
    co_return http::Response::json(200, json::write_json(choices));
}

}  // namespace folioark::api::path
