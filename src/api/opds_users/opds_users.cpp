/*
 * Answers the four account endpoints by checking the OPDS permission, then running repository
 * calls inside database read and write callbacks. Delete and update first pass through
 * owned_account, which loads the row and compares its owner with the caller, so nothing is changed
 * before that check. Rows leave through to_dto, which carries over just the six answered fields.
 * Failures are thrown as ApiError, not returned.
 */
#include "api/opds_users/opds_users.hpp"

#include "api/opds_users/records.hpp"
#include "core/auth/password.hpp"
#include "core/users/user_bounds.hpp"
#include "core/error/api_error.hpp"
#include "core/query/opds_catalog.hpp"
#include "core/repository/opds_user.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"


namespace folioark::api::opds_users {

namespace {

namespace repo = core::repository;
using core::ApiError;

void require_opds_access(const Caller& caller) {
    if (!caller.has(auth::Permission::AccessOpds)) throw ApiError::forbidden("OPDS access required");
}

// Takes the row by value so that callers can move it in and its strings are moved on, not copied.
OpdsUserDto to_dto(repo::OpdsUserRow row) {
    return {row.id, row.user_id, std::move(row.username), std::move(row.sort_order), std::move(row.created_at),
            std::move(row.updated_at)};
}

// The account of `id`, which must be the caller's; `denied` names the refused action.
runtime::Task<repo::OpdsUserRow> owned_account(const AppState& state, std::int64_t id, const Caller& caller,
                                               std::string_view denied) {
    auto row = co_await state.db.read([id](core::db::Connection& c) { return repo::opds_user::find_by_id(c, id); });
    // A missing account and a foreign one get different errors, and this check has to come first
    // because the next line dereferences the row.
    if (!row) throw ApiError::not_found("OPDS user not found");
    if (row->user_id != caller.user_id) throw ApiError::forbidden(std::string(denied));
    // The explicit move is needed: *row is not a plain local name, so without it the row would be
    // copied.
    co_return std::move(*row);
}

}  // namespace

runtime::Task<http::Response> list(http::Request& req, const Caller& caller) {
    require_opds_access(caller);
    const auto user_id = caller.user_id;
    auto rows = co_await app_state(req).db.read(
        [user_id](core::db::Connection& c) { return repo::opds_user::find_all_for_user(c, user_id); });
    std::vector<OpdsUserDto> dtos;
    // A caller without accounts gets an empty array with status 200, not an error.
    for (auto& row : rows) dtos.push_back(to_dto(std::move(row)));
    co_return http::Response::json(200, json::write_json(dtos));
}

runtime::Task<http::Response> create(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<CreateOpdsUserRequest>(req);
    require_opds_access(caller);
    if (body.username.empty()) throw ApiError::bad_request("Username cannot be empty");
    // size() counts bytes, not characters: four two-byte UTF-8 letters make 8 and pass.
    if (body.password.size() < 8) throw ApiError::bad_request("Password must be at least 8 bytes");
    // Stands before the name lookup and the hashing, so a refused password costs neither.
    core::auth::require_password_within_hash_limit(body.password);
    // A cheap early look that refuses a taken name before the costly hash is computed.
    const bool taken = co_await state.db.read(
        [&](core::db::Connection& c) { return repo::opds_user::find_by_username(c, body.username).has_value(); });
    if (taken) throw ApiError::conflict("OPDS username already exists");
    // Password hashing is slow by design, so it is handed to runtime::blocking. The job holds body
    // by reference, which stays valid because this coroutine's frame lives on while it waits.
    auto hash_job = [&body] { return core::auth::hash_password(body.password); };
    const std::string hash = co_await runtime::blocking(std::move(hash_job));
    const auto user_id = caller.user_id;
    // Checked again by the insert: another request may have claimed the name since the look.
    auto row = co_await state.db.write([&](core::db::Connection& c) {
        // The awaits above take time, so the token is checked here, in the same write as the
        // insert; a throw keeps the account from being created.
        require_token_accepted(c, caller);
        const auto id = core::conflict_if_taken([&] { return repo::opds_user::create(c, user_id, body.username, hash); },
                                                "OPDS username already exists");
        // Read back so that the answer shows the stored row, with values the insert was not given,
        // such as the timestamps.
        return repo::opds_user::find_by_id(c, id);
    });
    if (!row) throw ApiError::internal("OPDS user not found after insert");
    co_return http::Response::json(200, json::write_json(to_dto(std::move(*row))));
}

runtime::Task<http::Response> delete_account(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    require_opds_access(caller);
    auto owned = owned_account(state, id, caller, "Cannot delete another user's OPDS account");
    // The row itself is not needed. The await is there for the checks, which throw before the
    // delete is reached.
    co_await std::move(owned);
    co_await state.db.write([id](core::db::Connection& c) { repo::opds_user::delete_by_id(c, id); });
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> update(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<UpdateOpdsUserRequest>(req);
    require_opds_access(caller);
    auto owned = owned_account(state, id, caller, "Cannot update another user's OPDS account");
    // Kept as the answer for a request that changes nothing.
    auto row = co_await std::move(owned);
    // Without a sortOrder nothing is written and the account is answered as it stands.
    if (body.sort_order) {
        // The catalogue sorts by this value on every request, so only orders it knows are kept.
        if (!core::query::opds_catalog::is_known_sort_order(*body.sort_order))
            throw ApiError::bad_request("Unsupported sort order: " + *body.sort_order);
        const std::string& sort_order = *body.sort_order;
        auto fresh = co_await state.db.write([&](core::db::Connection& c) {
            repo::opds_user::update_sort_order(c, id, sort_order);
            return repo::opds_user::find_by_id(c, id);
        });
        // If the account was deleted after the ownership check there is no fresh row, and the one
        // read earlier is answered.
        if (fresh) row = std::move(*fresh);
    }
    co_return http::Response::json(200, json::write_json(to_dto(std::move(row))));
}

}  // namespace folioark::api::opds_users
