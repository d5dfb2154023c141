#include "api/ws/ws_handler.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/extractors.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/session_end.hpp"
#include "platform/http/websocket.hpp"
#include "stomp/handler.hpp"

#include <algorithm>
#include <chrono>

namespace folioark::api::ws {
namespace {

using Verdict = std::variant<stomp::handler::SessionUser, stomp::handler::Refused>;

// The account of an open session, read again: an end of its sessions that another process
// wrote (the command line's reset) reaches the running server only through the catalogue.
// An account that cannot be read now refuses nothing; the next look tells.
runtime::Task<std::optional<std::string>> recheck_account(core::db::Database db, std::int64_t user_id,
                                                          std::uint64_t issued_at) {
    auth::TokenAccount account;
    try {
        account = co_await db.read([user_id](core::db::Connection& c) {
            return core::repository::session_end::token_account(c, user_id);
        });
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (const auto refused = auth::account_refusal(account, issued_at)) co_return std::string(*refused);
    co_return std::nullopt;
}

// A valid token is not enough: it outlives the deletion of its user, and the end of the
// user's credentials (a sign-out, a password change) that it was issued before, which every
// road that takes a token checks (auth::account_refusal). The session is keyed by the account's
// id, so a later account of the same name is never heard through it.
runtime::Task<Verdict> authenticate_connect(std::variant<auth::StompUser, auth::StompAuthFailure> who,
                                            core::db::Database db, stomp::broker::StompBroker broker) {
    if (auto* failure = std::get_if<auth::StompAuthFailure>(&who)) co_return stomp::handler::Refused{std::move(failure->message)};
    auto user = std::get<auth::StompUser>(std::move(who));
    const std::int64_t id = user.token.user_id();
    // Taken before the account is read: an end of its sessions after this refuses the
    // registration, one before it is seen in the row.
    auto counting = broker.ends_of(id);
    const std::uint64_t ends_seen = co_await std::move(counting);
    auth::TokenAccount account;
    try {
        account = co_await db.read([id](core::db::Connection& c) { return core::repository::session_end::token_account(c, id); });
    } catch (const std::exception&) {
        co_return stomp::handler::Refused{"Failed to check the user account"};
    }
    if (const auto refused = auth::account_refusal(account, user.token.claims().iat))
        co_return stomp::handler::Refused{std::string(*refused)};
    stomp::handler::SessionUser session{id, user.token.claims().sub, std::nullopt, ends_seen};
    const std::uint64_t issued_at = user.token.claims().iat;
    session.recheck = [db, id, issued_at] { return recheck_account(db, id, issued_at); };
    // A lifetime from a setting may reach past what a clock's time point holds; the year 2106 is far enough.
    constexpr std::uint64_t far_future = std::uint64_t{1} << 32;
    session.valid_until = std::chrono::system_clock::time_point(
        std::chrono::seconds(static_cast<std::int64_t>(std::min(user.refused_from, far_future))));
    co_return session;
}

}  // namespace

RouteTable routes() {
    return {
        {http::Method::Get, "/ws", Access::anonymous(), ws_handler},
    };
}

http::Task<http::Response> ws_handler(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    if (!state.broker) throw core::ApiError::internal("STOMP broker not configured");
    stomp::broker::StompBroker broker = *state.broker;
    auto settings = state.stomp_settings;
    stomp::handler::Authenticator authenticate = [jwt = state.jwt, db = state.db, broker](const stomp::frame::Headers& headers) {
        return authenticate_connect(auth::claims_from_stomp_headers(headers, jwt), db, broker);
    };
    http::WebSocketOptions options{stomp_protocols, stomp::handler::kMaxFrameBytes};
    co_return http::websocket_upgrade(req, std::move(options),
                                      [broker, authenticate, settings](http::WebSocket socket) -> http::Task<void> {
                                          return stomp::handler::handle_connection(std::move(socket), broker, authenticate,
                                                                                   settings);
                                      });
}

}  // namespace folioark::api::ws
