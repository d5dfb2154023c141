#pragma once
// Internal: hands an HTTP/1.1 connection whose request asked for a WebSocket to the socket's
// own session. Only http1_session.cpp and websocket.cpp include this (it pulls in Beast).

#include "platform/http/websocket.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

namespace folioark::http::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// Completes the handshake with the 101 answer and runs the endpoint until it ends.
Task<void> run_websocket(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer, const UpgradeRequest& request,
                         std::shared_ptr<WebSocketUpgrade> upgrade);

}  // namespace folioark::http::detail
