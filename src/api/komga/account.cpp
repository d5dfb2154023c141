// The signed-in account, the magic shelves shown as collections, and the answers for the
// protocol paths this server does not offer.

#include "api/auth/access.hpp"
#include "api/device_auth/opds_auth.hpp"
#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "api/response/http_response.hpp"
#include "api/router/request_trace.hpp"
#include "core/repository/magic_shelf.hpp"
#include "platform/http/extract.hpp"

namespace folioark::api::komga {

runtime::Task<http::Response> list_collections(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const auto shelves = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        return core::repository::magic_shelf::find_visible(c, caller.user_id);
    });
    std::vector<KomgaCollectionDto> records;
    records.reserve(shelves.size());
    const std::string fallback = utc_now_text();
    for (const auto& shelf : shelves) {
        KomgaCollectionDto dto;
        dto.id = std::to_string(shelf.id);
        dto.name = shelf.name;
        dto.created_date = komga_time(shelf.created_at, fallback);
        dto.last_modified_date = komga_time(shelf.updated_at, fallback);
        records.push_back(std::move(dto));
    }
    const bool clean = query.clean.value_or(false);
    if (query.unpaged.value_or(false)) co_return json_page_answer(make_unpaged_page(std::move(records)), clean);
    const auto total = static_cast<std::int64_t>(records.size());
    co_return json_page_answer(make_page(page_slice(std::move(records), paging), paging, total), clean);
}

runtime::Task<http::Response> get_current_user(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    co_await require_komga_enabled(state);
    // By library name, which the plain caller record does not keep.
    const auto scope = co_await auth::accessible_library_ids(state, caller.user_id);
    KomgaUserDto user;
    user.id = std::to_string(opds_auth::opds_auth_user(req).opds_user_id);
    user.roles = {"USER"};
    user.shared_all_libraries = scope.unrestricted();
    if (scope.library_ids)
        for (const std::int64_t id : *scope.library_ids) user.shared_libraries_ids.push_back(std::to_string(id));
    co_return http::Response::json(200, json::write_json(user));
}

runtime::Task<http::Response> not_implemented(http::Request& req, const Caller&) {
    co_await require_komga_enabled(app_state(req));
    // Client home screens ask for these on every visit: an answer, not a failure of ours.
    request_trace::answer_is_expected(req);
    co_return response::to_http_response(response::error_response(501, "Not Implemented"));
}

runtime::Task<http::Response> not_found(http::Request& req, const Caller&) {
    co_await require_komga_enabled(app_state(req));
    co_return response::to_http_response(response::error_response(404, "Not Found"));
}

}  // namespace folioark::api::komga
