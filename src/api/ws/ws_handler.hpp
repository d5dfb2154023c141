#pragma once
// GET /ws: the WebSocket over which browsers receive live events as STOMP frames. Only the
// HTTP side lives here (upgrade, sub-protocol, size limits); everything on the socket, CONNECT
// and its bearer token included, belongs to the STOMP connection handler. The route itself is
// anonymous: the CONNECT frame authenticates.

#include "api/app/route.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

#include <string>
#include <vector>

namespace folioark::api::ws {

// Most preferred first; the server's order wins over the client's.
inline const std::vector<std::string> stomp_protocols{"v12.stomp", "v11.stomp", "v10.stomp"};

// Answers 101 and starts the STOMP connection handler on the upgraded socket. A request that
// is no valid upgrade gets the upgrade's own 4xx refusal; a state without a broker (which the
// router never serves) gets ApiError Internal "STOMP broker not configured".
http::Task<http::Response> ws_handler(http::Request& req, const Caller& caller);

// GET "/ws", anonymous; mounted at the root, and only when the state holds a broker.
RouteTable routes();

}  // namespace folioark::api::ws
