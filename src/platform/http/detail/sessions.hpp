#pragma once
// Internal: the per-connection protocol sessions started by the listener.

#include "platform/http/request_account.hpp"
#include "platform/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace folioark::http::detail {

// Stalled answers counted per client address and per account, across every connection.
class StallLedger {
public:
    explicit StallLedger(std::size_t cap) : cap_(cap) {}
    // Counts one more stalled answer for the address and the account (when known); false,
    // counting nothing, when either already holds the cap.
    bool enter(const std::string& address, std::optional<std::int64_t> account);
    void leave(const std::string& address, std::optional<std::int64_t> account);

private:
    std::size_t cap_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
};

struct SessionContext {
    Handler handler;
    ServerOptions options;
    std::shared_ptr<StallLedger> stalls = std::make_shared<StallLedger>(options.max_stalled_responses);
};

// The address part of a peer written as "address:port".
std::string peer_address(const std::string& peer);
// The account a handled request acted for, when its layers named one.
std::optional<std::int64_t> request_account(const Request& req);
// When a request body whose reading began at `start` and of which `received` bytes arrived
// must be complete: the grace period, extended by what arrived past the grace bytes at the
// minimum rate.
std::chrono::steady_clock::time_point body_deadline(const ServerOptions& options, std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received);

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
