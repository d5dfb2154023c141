#pragma once
// Internal: the per-connection protocol sessions started by the listener.

#include "platform/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace folioark::http::detail {

struct SessionContext {
    Handler handler;
    ServerOptions options;
};

// `initial` holds bytes already read from the socket while the protocol was being recognised.
Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx);
Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx);

// Shared by both protocols: runs the handler, turning an escaped exception into a 500.
Task<Response> call_handler(const SessionContext& ctx, Request& req);
// The response's header fields are valid header values; otherwise the 500 that replaces it.
bool headers_are_valid(const Response& res);
// An IMF-fixdate of the current second.
std::string http_date();

}  // namespace folioark::http::detail
