#include "api/ws/ws_handler.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/extractors.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/user.hpp"
#include "platform/http/websocket.hpp"
#include "stomp/handler.hpp"

namespace folioark::api::ws {
namespace {

using Verdict = std::variant<stomp::handler::SessionUser, stomp::handler::Refused>;

// A valid token is not enough: it outlives the deletion of its user. The session is keyed by
// the account's id, so a later account of the same name is never heard through it.
runtime::Task<Verdict> authenticate_connect(std::variant<auth::StompUser, auth::StompAuthFailure> who,
                                            core::db::Database db) {
    if (auto* failure = std::get_if<auth::StompAuthFailure>(&who)) co_return stomp::handler::Refused{std::move(failure->message)};
    auto user = std::get<auth::StompUser>(std::move(who));
    const std::int64_t id = user.user_id;
    bool exists = false;
    try {
        exists = co_await db.read([id](core::db::Connection& c) { return core::repository::user::find_by_id(c, id).has_value(); });
    } catch (const std::exception&) {
        co_return stomp::handler::Refused{"Failed to check the user account"};
    }
    if (!exists) co_return stomp::handler::Refused{"User account no longer exists"};
    co_return stomp::handler::SessionUser{id, std::move(user.username)};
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
    stomp::handler::Authenticator authenticate = [jwt = state.jwt, db = state.db](const stomp::frame::Headers& headers) {
        return authenticate_connect(auth::claims_from_stomp_headers(headers, jwt), db);
    };
    http::WebSocketOptions options{stomp_protocols, stomp::handler::kMaxFrameBytes};
    co_return http::websocket_upgrade(req, std::move(options),
                                      [broker, authenticate, settings](http::WebSocket socket) -> http::Task<void> {
                                          return stomp::handler::handle_connection(std::move(socket), broker, authenticate,
                                                                                   settings);
                                      });
}

}  // namespace folioark::api::ws
