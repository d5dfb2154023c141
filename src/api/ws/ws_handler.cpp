#include "api/ws/ws_handler.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/extractors.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/websocket.hpp"
#include "stomp/handler.hpp"

namespace folioark::api::ws {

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
    stomp::handler::Authenticator authenticate =
        [jwt = state.jwt](const stomp::frame::Headers& headers) -> std::variant<std::string, stomp::handler::Refused> {
        auto who = auth::claims_from_stomp_headers(headers, jwt);
        if (auto* failure = std::get_if<auth::StompAuthFailure>(&who)) return stomp::handler::Refused{std::move(failure->message)};
        return std::get<std::string>(std::move(who));
    };
    http::WebSocketOptions options{stomp_protocols, stomp::handler::kMaxFrameBytes};
    co_return http::websocket_upgrade(req, std::move(options),
                                      [broker, authenticate, settings](http::WebSocket socket) -> http::Task<void> {
                                          return stomp::handler::handle_connection(std::move(socket), broker, authenticate,
                                                                                   settings);
                                      });
}

}  // namespace folioark::api::ws
