/*
 * Lists, adds, replaces and deletes the content restrictions of one user. A handler that changes
 * rules reads its input, checks for an administrator, writes through the store, and then ends the
 * user's live sessions. That order matters: sessions ended before the write could be reopened
 * under the old rules.
 */
#include "api/content_restrictions/content_restrictions.hpp"

#include "api/app/app_state.hpp"
#include "api/content_restrictions/records.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/repository/user.hpp"
#include "service/auth/credential_end.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

namespace folioark::api::content_restrictions {

namespace store = core::query::content_restriction;
using core::ApiError;
using core::db::Connection;

namespace {

// Checked by the handlers after the path and the body were read, so a malformed body is
// refused before the right is looked at.
void require_admin(const Caller& caller) {
    if (!caller.is_admin) throw ApiError::forbidden("Admin permission required");
}

// On the writer, before the rules: the table's reference to the user would refuse them only
// as a failed statement.
void require_user(Connection& c, std::int64_t user_id) {
    if (!core::repository::user::find_by_id(c, user_id)) throw ApiError::not_found("User not found");
}

// Filled by position as type, mode, value. All three are strings in the request, so a swapped
// order could compile and store a mode as a type.
store::NewContentRestriction rule_of(const ContentRestrictionRequest& r) { return {r.restriction_type, r.mode, r.value}; }

// Live sessions were opened under the old restrictions; the client reconnects under the new.
runtime::Task<void> end_sessions(const http::Request& req, std::int64_t user_id) {
    co_await service::auth::end_live_grants(app_state(req).events, service::auth::CredentialEvent::RestrictionsChanged,
                                            user_id);
}

}  // namespace

runtime::Task<http::Response> list_restrictions(http::Request& req, const Caller& caller) {
    const auto user_id = http::path_param<std::int64_t>(req, "userId");
    // Caller 7 may list the rules of user 7, but asking for user 8 is forbidden unless caller 7 is
    // an administrator.
    if (!caller.is_admin && user_id != caller.user_id) throw ApiError::forbidden("Access denied");
    auto rows = co_await app_state(req).db.read([user_id](Connection& c) { return store::list_for_user(c, user_id); });
    co_return http::Response::json(200, json::write_json(rows));
}

runtime::Task<http::Response> add_restriction(http::Request& req, const Caller& caller) {
    const auto user_id = http::path_param<std::int64_t>(req, "userId");
    const auto body = co_await http::json_body<ContentRestrictionRequest>(req);
    require_admin(caller);
    // The lambda captures by reference: `body` and `user_id` live in this coroutine's frame, which
    // stays suspended until the write has ended.
    auto row = co_await app_state(req).db.write([&](Connection& c) {
        // The user check and the insert share one write job, so a missing user is answered as not
        // found before the insert is tried.
        require_user(c, user_id);
        // A user holds one rule per type and value, whatever its mode: a second is the caller's conflict.
        return core::conflict_if_taken([&] { return store::add(c, user_id, rule_of(body)); },
                                       fmt::format("The user already has a {} restriction on {}",
                                                   body.restriction_type, body.value));
    });
    co_await end_sessions(req, user_id);
    co_return http::Response::json(201, json::write_json(row));
}

// Takes the whole new set of rules and not a change to the old one. An empty list is accepted and
// reaches the store as an empty set.
runtime::Task<http::Response> replace_restrictions(http::Request& req, const Caller& caller) {
    const auto user_id = http::path_param<std::int64_t>(req, "userId");
    const auto body = co_await http::json_body<std::vector<ContentRestrictionRequest>>(req);
    require_admin(caller);
    // Converted before the write, so the job on the writer holds only database work.
    std::vector<store::NewContentRestriction> rules;
    rules.reserve(body.size());
    for (const auto& r : body) rules.push_back(rule_of(r));
    auto rows = co_await app_state(req).db.write([&](Connection& c) {
        require_user(c, user_id);
        store::replace_for_user(c, user_id, rules);
        // Read back in the same job as the replacement, so the answer shows the stored rows and
        // not an echo of the request.
        return store::list_for_user(c, user_id);
    });
    co_await end_sessions(req, user_id);
    co_return http::Response::json(200, json::write_json(rows));
}

runtime::Task<http::Response> delete_all_restrictions(http::Request& req, const Caller& caller) {
    const auto user_id = http::path_param<std::int64_t>(req, "userId");
    require_admin(caller);
    // The user is not looked up first, unlike when adding or replacing: there is no new row that
    // would need to refer to one.
    co_await app_state(req).db.write([user_id](Connection& c) { store::delete_for_user(c, user_id); });
    co_await end_sessions(req, user_id);
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> delete_restriction(http::Request& req, const Caller& caller) {
    const auto user_id = http::path_param<std::int64_t>(req, "userId");
    const auto restriction_id = http::path_param<std::int64_t>(req, "restrictionId");
    require_admin(caller);
    co_await app_state(req).db.write([restriction_id](Connection& c) { store::delete_by_id(c, restriction_id); });
    // Reached only when the delete did not throw, so a failed write leaves the live sessions open.
    co_await end_sessions(req, user_id);
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::content_restrictions
