/*
 * Each handler reads its input from the request, hands it to the matching service function and
 * writes the result as JSON or an empty response. The service task is built first and awaited in a
 * separate statement. The client address is worked out in one place, from the peer and the
 * forwarding headers, and feeds both the login limiter and the per-caller keys. The state handle
 * stays in the coroutine frame across the awaits, because the services are given parts of it.
 */
#include "api/auth/login_handlers.hpp"

#include "api/auth/extractors.hpp"
#include "core/error/api_error.hpp"
#include "service/auth/password_login.hpp"
#include "service/auth/registration.hpp"
#include "service/auth/remote_login.hpp"
#include "service/auth/token_refresh.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::auth {

namespace svc = service::auth;

namespace {

// An absent header gives nullopt, while one that is present but blank gives an empty string.
std::optional<std::string> header_text(const http::Request& req, std::string_view name) {
    const auto value = req.header(name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

// "1.2.3.4:5678" and "::1:5678" without the port.
std::string peer_address(const http::Request& req) {
    std::string_view peer = req.peer();
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::string(peer);
    return std::string(peer.substr(0, colon));
}

}  // namespace

std::string login_client(const AppState& state, const http::Request& req) {
    // Static, so that the reference below can bind to it and stay valid after the call when the
    // state has no login settings.
    static const svc::TrustedProxies no_proxies;
    const auto& trusted = state.login ? state.login->trusted_proxies : no_proxies;
    svc::ClientAddress client{peer_address(req), std::nullopt, {}};
    // forwarded_for stays nullopt when the header is absent, which differs from a header that is
    // present but lists no entries.
    if (req.headers().contains("x-forwarded-for")) {
        const auto entries = req.headers().list("x-forwarded-for");
        client.forwarded_for.emplace(entries.begin(), entries.end());
    }
    // Repeated lines are all passed on, in order, so that client_key decides what to make of them.
    for (const auto line : req.headers().get_all("x-real-ip")) client.real_ip.emplace_back(line);
    return svc::client_key(client, trusted);
}

runtime::CallerKey caller_key(const AppState& state, const http::Request& req, std::optional<std::int64_t> user) {
    // A signed-in user keeps one key from whatever address the request comes, and the headers are
    // not looked at.
    if (user) return runtime::CallerKey::user(*user);
    return svc::network_key(login_client(state, req));
}

svc::LoginLimiter& login_limiter(const AppState& state) {
    if (!state.login_limiter) throw core::ApiError::internal("login attempt limiter missing");
    return *state.login_limiter;
}

svc::LoginLimiter::Attempt login_attempt(const AppState& state, const http::Request& req, svc::SecretKind kind,
                                         std::string_view account) {
    return {kind, login_client(state, req), std::string(account)};
}

runtime::Task<http::Response> login(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    // The body is parsed before the limiter is fetched, so malformed input fails without reaching
    // the login service.
    auto body = co_await http::json_body<svc::LoginRequest>(req);
    auto work = svc::login(state->db, state->jwt, login_limiter(*state), login_client(*state, req), std::move(body));
    const auto pair = co_await std::move(work);
    co_return http::Response::json(200, json::write_json(pair));
}

runtime::Task<http::Response> refresh(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    auto body = co_await http::json_body<svc::RefreshTokenRequest>(req);
    auto work = svc::refresh(state->db, state->jwt, login_limiter(*state), login_client(*state, req),
                             std::move(body.refresh_token));
    const auto answer = co_await std::move(work);
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> register_user(http::Request& req, const Caller& caller) {
    const SharedState state = shared_app_state(req);
    auto body = co_await http::json_body<svc::UserCreateRequest>(req);
    auto work = svc::register_user(state->db, caller.user_id, caller.username, std::move(body), caller.bearer());
    co_await std::move(work);
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> remote_login(http::Request& req, const Caller&) {
    const SharedState state = shared_app_state(req);
    const auto& config = state->login->remote_auth;
    svc::RemoteHeaders headers{peer_address(req), header_text(req, config.header_user),
                               header_text(req, config.header_name), header_text(req, config.header_email),
                               header_text(req, config.header_groups)};
    // Records the first repeated name in the order user, groups, email, name. If both the groups
    // and the name header come twice, the groups header is reported. The values above hold a
    // single value per header, so without this the service could not tell that there were more.
    for (const std::string* name : {&config.header_user, &config.header_groups, &config.header_email, &config.header_name}) {
        if (req.headers().get_all(*name).size() > 1) {
            headers.repeated = *name;
            break;
        }
    }
    auto work = svc::remote_login(state->db, state->jwt, config, state->login->trusted_proxies, std::move(headers));
    const auto pair = co_await std::move(work);
    co_return http::Response::json(200, json::write_json(pair));
}

}  // namespace folioark::api::auth
