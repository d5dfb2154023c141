/*
 * Handles both password routes in one sequence: parse the JSON body, have the user administration
 * service change the password, end the account's live grants, and answer 200. A service call that
 * throws skips the ending, so grants end only after a change that went through.
 */
#include "api/users/passwords.hpp"

#include "api/auth/login_handlers.hpp"
#include "api/response/response.hpp"
#include "api/users/records.hpp"
#include "service/auth/credential_end.hpp"
#include "service/users/user_admin.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::users {

namespace {

namespace admin = service::users;

http::Response done(std::string_view message) {
    const response::ApiResponseBody<bool> envelope(200, message);
    return http::Response::json(200, json::write_json(envelope));
}

}  // namespace

runtime::Task<http::Response> change_password(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto body = co_await http::json_body<ChangePasswordRequest>(req);
    // Besides the current password, this path hands the service the login limiter and the login
    // client of this request; the administrator's path below passes neither.
    auto changed = admin::change_password(state.db, auth::login_limiter(state), auth::login_client(state, req),
                                          {caller.user_id, caller.username}, std::move(body.current_password),
                                          std::move(body.new_password));
    co_await std::move(changed);
    auto ending = service::auth::end_live_grants(state.events, service::auth::CredentialEvent::PasswordChanged, caller.user_id);
    co_await std::move(ending);
    co_return done("Password changed successfully.");
}

runtime::Task<http::Response> change_user_password(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto body = co_await http::json_body<ChangeUserPasswordRequest>(req);
    auto changed = admin::change_user_password(state.db, {caller.user_id, caller.username, caller.token_issued_at}, body.user_id,
                                               std::move(body.new_password));
    co_await std::move(changed);
    // The grants ended belong to the account named in the body, not to the caller.
    auto ending = service::auth::end_live_grants(state.events, service::auth::CredentialEvent::PasswordReset, body.user_id);
    co_await std::move(ending);
    co_return done("User password changed successfully.");
}

}  // namespace folioark::api::users
