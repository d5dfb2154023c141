#pragma once
// Internal: the per-connection protocol sessions started by the listener.

#include "platform/http/answer_memory.hpp"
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

#include "platform/runtime/caller.hpp"

namespace folioark::http::detail {

// Stalled answers counted per client address and per account, across every connection.
class StallLedger {
public:
    explicit StallLedger(std::size_t cap) : cap_(cap) {}
    // Counts one more stalled answer for the address and the account (when known); false,
    // counting nothing, when either already holds the cap.
    bool enter(const runtime::CallerKey& network, std::optional<std::int64_t> account);
    void leave(const runtime::CallerKey& network, std::optional<std::int64_t> account);

private:
    std::size_t cap_;
    std::mutex mutex_;
    std::unordered_map<runtime::CallerKey, std::size_t> counts_;
};

// Answer bytes held for clients that have not taken them, per caller and for the whole server.
class AnswerBytes {
public:
    AnswerBytes(std::size_t per_caller, std::size_t whole) : per_caller_(per_caller), whole_(whole) {}
    // How many more bytes the caller may hold: its share's room, or the whole's when smaller.
    std::size_t room(const runtime::CallerKey& caller) const;
    void add(const runtime::CallerKey& caller, std::size_t n);
    void remove(const runtime::CallerKey& caller, std::size_t n);
    std::size_t total() const;

private:
    std::size_t per_caller_;
    std::size_t whole_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<runtime::CallerKey, std::size_t> counts_;
};

// What a connection is doing, as the rule that makes connections give way to a waiting client
// sees it. The session sets it; the accept loop reads it and, to take the place back, calls
// `give_way`, which hops onto the session's strand and closes the connection there unless it
// has got busy meanwhile. `stalled` waits for the client to take an answer, `receiving` for
// the rest of a request; both since the client last made progress.
class Place {
public:
    enum class Quiet { busy, unspoken, idle, stalled, receiving };

    void set(Quiet quiet) { set(quiet, std::chrono::steady_clock::now()); }
    void set(Quiet quiet, std::chrono::steady_clock::time_point since) {
        quiet_.store(quiet);
        since_.store(since.time_since_epoch().count());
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
    std::shared_ptr<AnswerMemory> answer_memory = std::make_shared<AnswerMemory>(answer_memory_rules(
        options.answer_memory_per_caller, options.answer_memory_per_group, options.answer_memory_whole));
};

// The key a peer's shares are counted under: its network (an IPv4 address, the /64 of an IPv6
// one, every spelling of one IPv4 address as that address).
runtime::CallerKey caller_of(const boost::asio::ip::tcp::endpoint& peer);
// The peer's address as text, an IPv4-mapped one as its IPv4 address.
std::string address_of(const boost::asio::ip::tcp::endpoint& peer);

// The account a handled request acted for, when its layers named one.
std::optional<std::int64_t> request_account(const Request& req);
// When a request body whose reading began at `start` and of which `received` bytes arrived
// must be complete: the grace period, extended by what arrived past the grace bytes at the
// minimum rate.
std::chrono::steady_clock::time_point body_deadline(const ServerOptions& options, std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received);

// How a request comes in, as the give-way rule sees it: a window that starts anew each time
// `enough` bytes of the request have come, of which only the time spent waiting for the client
// counts. While the session waits, its place is `receiving` since the window's start; a client
// that sends a byte now and then keeps the window open, and its connection counts as quiet.
class Arrival {
public:
    using Clock = std::chrono::steady_clock;
    // A new request: its window starts now.
    void start(Clock::time_point now) {
        since_ = now;
        bytes_ = 0;
        paused_ = true;
        paused_at_ = now;
    }
    // The session is about to wait for the client: the time it spent on its own work since the
    // last bytes came does not count against the client.
    void wait(Place& place, Clock::time_point now) {
        if (paused_) since_ += now - paused_at_;
        paused_ = false;
        place.set(Place::Quiet::receiving, since_);
    }
    // `n` bytes came and the session goes on with them.
    void got(Place& place, std::size_t n, std::size_t enough, Clock::time_point now) {
        bytes_ += n;
        if (bytes_ >= enough) start(now);
        paused_ = true;
        paused_at_ = now;
        place.set(Place::Quiet::busy);
    }

private:
    Clock::time_point since_{};
    Clock::time_point paused_at_{};
    std::size_t bytes_ = 0;
    bool paused_ = false;
};

// `initial` holds bytes already read from the socket while the protocol was being recognised.
Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<Place> place);
Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<Place> place);

// Shared by both protocols: runs the handler, turning an escaped exception into a 500. The
// request carries the server's answer memory (AnswerRoom) for the layers that refuse a
// request before its work, and the form its log lines show its path in (LoggedTargetForm).
Task<Response> call_handler(const SessionContext& ctx, Request& req);
// Before the head of an answer whose body is bytes built in memory and is to be sent: takes
// them in the answer memory, in the share of the caller the request's layers named, and makes
// the response hold them until it is sent or dropped. When they do not fit, a read's answer
// (a GET, or one its layers marked so) becomes the refusal, 429 or 503 with Retry-After; the
// answer of any other request is counted past the shares, as its work is done.
void take_answer_memory(const SessionContext& ctx, const Request& req, Response& res);
// The response's header fields are valid header values; otherwise the 500 that replaces it.
bool headers_are_valid(const Response& res);
// An IMF-fixdate of the current second.
std::string http_date();

}  // namespace folioark::http::detail
