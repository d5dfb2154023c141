#pragma once
// Internal: the per-connection protocol sessions started by the listener.

#include "platform/http/request_account.hpp"
#include "platform/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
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

// Answer bytes held for clients that have not taken them, per caller and for the whole server.
class AnswerBytes {
public:
    AnswerBytes(std::size_t per_caller, std::size_t whole) : per_caller_(per_caller), whole_(whole) {}
    // How many more bytes the caller may hold: its share's room, or the whole's when smaller.
    std::size_t room(const std::string& caller) const;
    void add(const std::string& caller, std::size_t n);
    void remove(const std::string& caller, std::size_t n);
    std::size_t total() const;

private:
    std::size_t per_caller_;
    std::size_t whole_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> counts_;
};

// What a connection is doing, as the rule that makes connections give way to a waiting client
// sees it. The session sets it; the accept loop reads it and, to take the place back, calls
// `give_way`, which hops onto the session's strand and closes the connection there unless it
// has got busy meanwhile.
class Place {
public:
    enum class Quiet { busy, unspoken, idle, stalled };

    void set(Quiet quiet) {
        quiet_.store(quiet);
        since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    Quiet quiet() const { return quiet_.load(); }
    std::chrono::steady_clock::time_point since() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load()));
    }
    // Installed by the session on its strand; cleared when it ends.
    void on_give_way(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        give_way_ = std::move(fn);
    }
    bool give_way() {
        std::lock_guard lock(mutex_);
        if (!give_way_) return false;
        give_way_();
        return true;
    }

private:
    std::atomic<Quiet> quiet_{Quiet::unspoken};
    std::atomic<std::chrono::steady_clock::rep> since_{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::mutex mutex_;
    std::function<void()> give_way_;
};

struct SessionContext {
    Handler handler;
    ServerOptions options;
    std::shared_ptr<StallLedger> stalls = std::make_shared<StallLedger>(options.max_stalled_responses);
    std::shared_ptr<AnswerBytes> answer_bytes =
        std::make_shared<AnswerBytes>(options.answer_bytes_per_caller, options.answer_bytes_whole);
};

// The key a peer's shares are counted under: its network (an IPv4 address, the /64 of an IPv6
// one, every spelling of one IPv4 address as that address).
std::string caller_of(const boost::asio::ip::tcp::endpoint& peer);
// The peer's address as text, an IPv4-mapped one as its IPv4 address.
std::string address_of(const boost::asio::ip::tcp::endpoint& peer);

// The account a handled request acted for, when its layers named one.
std::optional<std::int64_t> request_account(const Request& req);
// When a request body whose reading began at `start` and of which `received` bytes arrived
// must be complete: the grace period, extended by what arrived past the grace bytes at the
// minimum rate.
std::chrono::steady_clock::time_point body_deadline(const ServerOptions& options, std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received);

// `initial` holds bytes already read from the socket while the protocol was being recognised.
Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<Place> place);
Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<Place> place);

// Shared by both protocols: runs the handler, turning an escaped exception into a 500.
Task<Response> call_handler(const SessionContext& ctx, Request& req);
// The response's header fields are valid header values; otherwise the 500 that replaces it.
bool headers_are_valid(const Response& res);
// An IMF-fixdate of the current second.
std::string http_date();

}  // namespace folioark::http::detail
