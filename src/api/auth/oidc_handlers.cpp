/*
 * Serves the OIDC endpoints: issuing a login state, finishing a login by JSON callback or by
 * redirect to an app, logout from either side, group mappings and a provider test. The three login
 * routes meet in complete_oidc_login and differ in where the fields and the origin come from and
 * how the tokens are returned. Both logout routes also end the user's live connections through
 * end_live_grants, after the service has done its part or through a notifier handed to it. A
 * wrapper logs the error responses of the handler it encloses.
 */
#include "api/auth/oidc_handlers.hpp"

#include "api/auth/extractors.hpp"
#include "api/auth/login_handlers.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "service/auth/backchannel_logout.hpp"
#include "service/auth/credential_end.hpp"
#include "service/auth/group_mappings.hpp"
#include "service/auth/login_limiter.hpp"
#include "service/auth/logout.hpp"
#include "service/auth/oidc_login.hpp"
#include "service/auth/oidc_settings.hpp"
#include "service/auth/oidc_test_connection.hpp"
#include "service/auth/redirect_uri.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

namespace folioark::api::oidc_auth {

namespace svc = service::auth;

namespace {

svc::OidcContext context(const AppState& state) {
    // Handlers that parse a body call this afterwards, so a malformed body is reported before a
    // missing service.
    if (!state.oidc) throw core::ApiError::internal("OIDC service not available");
    return {state.db, state.jwt, *state.oidc, *state.login, state.events};
}

// A header with an unusable value is treated as if it had not been sent, so callers have one case
// to handle.
std::optional<std::string> visible_header(const http::Request& req, std::string_view name) {
    const auto value = req.header(name);
    if (!value || !svc::is_visible_header_value(*value)) return std::nullopt;
    return std::string(*value);
}

http::Response token_answer(const svc::AuthTokenPair& pair) {
    return http::Response::json(200, json::write_json(pair));
}

}  // namespace

runtime::Task<http::Response> login_state(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    const auto service = context(*state);
    // A state is kept for every anonymous call: none while no login could take it.
    auto read_settings = [](core::db::Connection& c) { return core::repository::app_settings::get_all(c); };
    const auto settings = co_await state->db.read(std::move(read_settings));
    if (!svc::oidc_enabled(service.settings, settings)) throw core::ApiError::bad_request("OIDC is not enabled");
    // No user is passed to caller_key, so the state is booked under the client's network.
    co_return http::Response::json(200, json::write_json(svc::OidcStateResponse{service.oidc.create_login_state(auth::caller_key(*state, req))}));
}

runtime::Task<http::Response> callback(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto body = co_await http::json_body<svc::OidcCallbackRequest>(req);
    auto work = svc::complete_oidc_login(context(*state), std::move(body), visible_header(req, "origin"));
    co_return token_answer(co_await std::move(work));
}

runtime::Task<http::Response> mobile_callback(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto body = co_await http::json_body<svc::OidcCallbackRequest>(req);
    // No origin is passed on, even if the request carries one. This is the one difference from
    // callback.
    auto work = svc::complete_oidc_login(context(*state), std::move(body), std::nullopt);
    co_return token_answer(co_await std::move(work));
}

runtime::Task<http::Response> redirect(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto query = json::read_form_map(req.query().value_or(""));
    // A missing parameter becomes an empty string, so "code=" and no code at all look the same to
    // the login service.
    auto param = [&query](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    const auto origin = visible_header(req, "origin");
    auto read_settings = [](core::db::Connection& c) { return core::repository::app_settings::get_all(c); };
    const auto settings = co_await state->db.read(std::move(read_settings));
    const std::string app_uri = param("app_redirect_uri");
    // Works by throwing, as no result is used. It has to come before the login: a refused target
    // then ends the request while the code is unspent and no tokens exist.
    svc::validate_app_redirect_uri(app_uri,
                                   svc::allowed_app_redirect_uris(svc::setting(settings, "oidc_redirect_uris")));
    svc::OidcCallbackRequest login{param("code"), param("code_verifier"), param("redirect_uri"), param("nonce"),
                                   param("state")};
    auto work = svc::complete_oidc_login(context(*state), std::move(login), origin);
    const auto pair = co_await std::move(work);
    // The app takes the tokens from the fragment, which never reaches a server's logs.
    const std::string target = app_uri + "#access_token=" + pair.access_token + "&refresh_token=" +
                               pair.refresh_token + "&is_default_password=" + pair.is_default_password;
    // app_uri and the tokens are joined without encoding, so the whole string is tested before it
    // becomes a header value. The login has already completed by then.
    if (!http::is_valid_field_value(target)) co_return http::Response::text(500, "failed to parse header value");
    // 303 makes the browser fetch the target with GET.
    auto res = http::Response::empty(303);
    res.headers().set("location", target);
    co_return res;
}

namespace {
// The open browsers hear why before their sessions end: the writer sends what is queued, then closes.
runtime::Task<void> tell_and_end_sessions(stomp::events::EventPublisher events, std::int64_t user_id) {
    auto telling = events.send_to_user(user_id, std::string(stomp::events::kSessionRevoked), svc::SessionRevokedEvent{});
    co_await std::move(telling);
    auto ending = svc::end_live_grants(events, svc::CredentialEvent::ProviderSignedOut, user_id);
    co_await std::move(ending);
}
}  // namespace

runtime::Task<http::Response> backchannel_logout(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    // Checked before the body is read, so a request of another type is turned away without reading
    // it.
    http::check_form_content_type(req);
    const std::string text = co_await http::body_bytes(req);
    auto form = json::read_form_map(text);
    std::optional<std::string> token;
    // A missing field stays nullopt and is passed on, leaving the refusal to the service. The
    // value is moved out because the form is not used again.
    if (auto found = form.find("logout_token"); found != form.end()) token = std::move(found->second);
    // Left empty when events are inactive, so the service receives a notifier with nothing to
    // call.
    svc::SessionRevokedNotifier notify;
    if (state->events.active()) {
        // The publisher is copied into the closure, and again into the coroutine's by-value
        // parameter, so a running task depends neither on the closure nor on this frame.
        notify = [events = state->events](std::int64_t user_id) { return tell_and_end_sessions(events, user_id); };
    }
    auto work = svc::backchannel_logout(context(*state), std::move(token), std::move(notify));
    co_await std::move(work);
    co_return http::Response::empty(200);
}

runtime::Task<http::Response> logout(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    std::optional<std::string> refresh_token;
    // The Content-Type header is the sign that a body was sent. Without it the body is left unread
    // and no refresh token is named; with it, malformed JSON fails the request.
    if (req.header("content-type")) {
        auto body = co_await http::json_body<svc::LogoutRequest>(req);
        refresh_token = std::move(body.refresh_token);
    }
    std::optional<std::int64_t> caller;
    // "Bearer " is seven characters long, which is where the 7 in the substr below comes from. Any
    // other scheme leaves the caller unknown and does not fail the logout.
    if (const auto value = visible_header(req, "authorization");
        value && value->size() >= 7 && value->starts_with("Bearer ")) {
        // An unusable token, or one its account refuses, names no caller; the logout still
        // revokes the named token.
        try {
            auto token = auth::VerifiedToken::from_token(std::string_view(*value).substr(7), state->jwt);
            auto reading = auth::AuthUser::of_token(std::move(token), state->db);
            // Assigned after the account has accepted the token, so a revoked token cannot end the
            // live connections of the user it names.
            caller = (co_await std::move(reading)).user_id;
        } catch (const core::ApiError&) {
        }
    }
    // The service runs first, so if it throws, the live connections are left as they were.
    auto work = svc::logout(context(*state), caller, std::move(refresh_token));
    const auto answer = co_await std::move(work);
    // Needs a known caller: a logout that brings just a refresh token closes no live connections
    // here.
    if (caller) {
        auto ending = svc::end_live_grants(state->events, svc::CredentialEvent::SignedOut, *caller);
        co_await std::move(ending);
    }
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> list_group_mappings(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto work = svc::list_group_mappings(state->db);
    co_return http::Response::json(200, json::write_json(co_await std::move(work)));
}

runtime::Task<http::Response> create_group_mapping(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto body = co_await http::json_body<svc::OidcGroupMappingRequest>(req);
    auto work = svc::create_group_mapping(state->db, std::move(body));
    co_return http::Response::json(201, json::write_json(co_await std::move(work)));
}

runtime::Task<http::Response> update_group_mapping(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    // The id is parsed before the body, so when both are malformed the error is about the id.
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto body = co_await http::json_body<svc::OidcGroupMappingRequest>(req);
    auto work = svc::update_group_mapping(state->db, id, std::move(body));
    co_return http::Response::json(200, json::write_json(co_await std::move(work)));
}

runtime::Task<http::Response> delete_group_mapping(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto work = svc::delete_group_mapping(state->db, id);
    co_await std::move(work);
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> test_connection(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto body = co_await http::json_body<core::auth::oidc::OidcProviderConfig>(req);
    // The body is parsed as a whole provider configuration, but the issuer address is the one
    // field handed to the test.
    auto work = svc::test_connection(context(*state).oidc, std::move(body.issuer_uri));
    co_return http::Response::json(200, json::write_json(co_await std::move(work)));
}

http::Task<http::Response> log_error_responses(http::Request& req, const http::Handler& next) {
    // Method and path are copied before the handler runs, since it receives the request as mutable
    // and may change or consume it.
    const std::string method(req.method());
    std::string path = http::logged_path(req);
    if (path.empty()) path = "/";
    auto res = co_await next(req);
    // A returned 404 is logged, a 303 is not. An exception thrown by the handler passes straight
    // through the co_await above and leaves no line here.
    if (res.status() >= 400 && res.status() <= 599)
        log::warn(svc::OIDC_LOG_TARGET, "OIDC auth endpoint returned an error",
                  {{"method", method}, {"path", path}, {"status", res.status()}});
    co_return res;
}

}  // namespace folioark::api::oidc_auth
