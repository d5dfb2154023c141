#include "platform/http/server.hpp"

#include "platform/http/detail/sessions.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <ctime>
#include <strings.h>
#include <list>
#include <optional>
#include <tuple>
#include <mutex>
#include <string>
#include <unordered_map>

namespace folioark::http {

namespace {

constexpr std::string_view kServerTarget = "folioark_platform::http";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The connections being served, against the server's cap and each caller's share of it: a
// slot is held for a connection's whole life. Releasing one only counts down, so it is safe
// from any thread and while the runtime is torn down; the accept loop, when full, looks again
// every few milliseconds.
struct Slots {
    struct Held {
        std::shared_ptr<detail::Place> place;
        std::optional<runtime::CallerKey> caller;  // none when the caller is not bounded
    };
    std::atomic<std::size_t> active{0};
    std::atomic<std::uint64_t> ended{0};
    std::mutex mutex;
    std::unordered_map<runtime::CallerKey, std::size_t> per_address;  // bounded callers only
    std::list<Held> held;

    // Counts one more connection of `address` unless it holds `cap` already.
    bool enter(const runtime::CallerKey& address, std::size_t cap) {
        std::lock_guard lock(mutex);
        auto& count = per_address[address];
        if (count >= cap) return false;
        ++count;
        return true;
    }
    void leave(const runtime::CallerKey& address) {
        std::lock_guard lock(mutex);
        const auto it = per_address.find(address);
        if (it == per_address.end()) return;
        if (it->second <= 1) per_address.erase(it);
        else --it->second;
    }

    // Tells one connection to give its place to a waiting client: of those that are quiet (not
    // spoken yet, idle between requests, or an answer or a request that has not moved on for
    // `stalled_for`), one of the caller holding the most places, the quietest kind first, then
    // the longest quiet. False when every connection is busy.
    bool make_one_give_way(std::chrono::milliseconds stalled_for) {
        using Quiet = detail::Place::Quiet;
        using Rank = std::tuple<std::size_t, int, std::chrono::steady_clock::duration>;
        const auto now = std::chrono::steady_clock::now();
        std::shared_ptr<detail::Place> chosen;
        {
            std::lock_guard lock(mutex);
            Rank best{};
            for (const auto& h : held) {
                const auto quiet = h.place->quiet();
                if (quiet == Quiet::busy) continue;
                const auto for_how_long = now - h.place->since();
                if ((quiet == Quiet::stalled || quiet == Quiet::receiving) && for_how_long < stalled_for) continue;
                const auto it = !h.caller ? per_address.end() : per_address.find(*h.caller);
                const std::size_t holds = it == per_address.end() ? 0 : it->second;
                const int kind = quiet == Quiet::unspoken ? 3 : quiet == Quiet::idle ? 2 : 1;
                const Rank rank{holds, kind, for_how_long};
                if (!chosen || rank > best) {
                    chosen = h.place;
                    best = rank;
                }
            }
        }
        return chosen && chosen->give_way();
    }
};

struct SlotGuard {
    std::shared_ptr<Slots> slots;
    std::optional<runtime::CallerKey> address;  // none when the address is not bounded
    std::shared_ptr<detail::Place> place = std::make_shared<detail::Place>();
    std::list<Slots::Held>::iterator at;
    SlotGuard(std::shared_ptr<Slots> s, std::optional<runtime::CallerKey> a) : slots(std::move(s)), address(std::move(a)) {
        ++slots->active;
        std::lock_guard lock(slots->mutex);
        at = slots->held.insert(slots->held.end(), Slots::Held{place, address});
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() {
        {
            std::lock_guard lock(slots->mutex);
            slots->held.erase(at);
        }
        if (address) slots->leave(*address);
        --slots->active;
        ++slots->ended;
    }
};

// Whether the first bytes are a whole start: the HTTP/2 preface, or a line of anything else
// (which the HTTP/1 session then reads as a request line). Bytes past the head limit count
// too: the session refuses them as a head that is too large.
enum class Opening { incomplete, http1, http2 };
Opening opening_of(std::string_view initial, const ServerOptions& o) {
    if (o.http2) {
        const std::size_t k = std::min(initial.size(), kPreface.size());
        if (initial.substr(0, k) == kPreface.substr(0, k)) {
            return initial.size() >= kPreface.size() ? Opening::http2 : Opening::incomplete;
        }
    }
    if (initial.find('\n') != std::string_view::npos || initial.size() >= o.max_header_bytes) return Opening::http1;
    return Opening::incomplete;
}

// Reads the first bytes of a new connection until they open HTTP/1 or HTTP/2, then serves it.
// A client that has not got that far by the first-request deadline (the short one while the
// server is full) loses the connection: it would hold a place and send nothing.
Task<void> recognise_and_serve(tcp::socket socket, std::shared_ptr<const detail::SessionContext> ctx,
                               std::shared_ptr<SlotGuard> slot) {
    const auto& o = ctx->options;
    const auto patience = std::min(o.first_request_timeout, o.header_timeout);
    const auto patience_when_full = std::min(o.first_request_timeout_when_full, patience);
    const std::size_t cap = std::max<std::size_t>(o.max_connections, 1);
    // How often a connection still waiting looks whether the server has filled up meanwhile.
    const auto recheck = std::clamp<std::chrono::milliseconds>(patience_when_full / 2, std::chrono::milliseconds(10),
                                                               std::chrono::milliseconds(1000));
    const auto start = std::chrono::steady_clock::now();
    // Shared with the hand-over below, which may run after this task has ended.
    auto wake = std::make_shared<asio::steady_timer>(socket.get_executor());
    auto& timer = *wake;
    // Asked to give way before it has said anything: the wait ends, and the connection with it.
    auto home = co_await asio::this_coro::executor;
    auto asked = std::make_shared<bool>(false);
    {
        std::function<void()> give_way = [home, asked, wake] {
            asio::post(home, [asked, wake] {
                *asked = true;
                wake->cancel();
            });
        };
        slot->place->on_give_way(std::move(give_way));
    }
    struct Forget {
        detail::Place& place;
        ~Forget() { place.on_give_way({}); }
    } forget{*slot->place};
    std::string initial;
    Opening opening = Opening::incomplete;
    while (opening == Opening::incomplete) {
        const auto waited = std::chrono::steady_clock::now() - start;
        const bool full = slot->slots->active.load() >= cap;
        if (waited >= patience || (full && waited >= patience_when_full)) co_return;
        auto wake = start + patience;
        if (waited < patience_when_full) wake = std::min(wake, start + patience_when_full);
        else wake = std::min(wake, std::chrono::steady_clock::now() + recheck);
        timer.expires_at(wake);
        // Readiness, not a read: a read cancelled by the timer could lose what it had taken.
        auto r = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (*asked) co_return;
        if (r.index() == 1) continue;
        if (auto [ec] = std::get<0>(r); ec) co_return;
        char buf[4096];
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        if (ec) co_return;
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return;
        initial.append(buf, n);
        opening = opening_of(initial, o);
    }
    auto place = slot->place;
    if (opening == Opening::http2) co_await detail::serve_http2(std::move(socket), std::move(initial), ctx, std::move(place));
    else co_await detail::serve_http1(std::move(socket), std::move(initial), ctx, std::move(place));
}

}  // namespace

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::any_io_executor executor;
    std::shared_ptr<const detail::SessionContext> ctx;
    tcp::acceptor acceptor;
    std::shared_ptr<Slots> slots;
    // Connections closed for their address's share since the last warning, and when that was;
    // touched by the accept loop only.
    std::uint64_t refused_ = 0;
    std::chrono::steady_clock::time_point refusal_logged_{};
    std::chrono::steady_clock::time_point full_logged_{};

    Impl(asio::any_io_executor ex, Handler handler, ServerOptions options)
        : executor(ex), ctx(std::make_shared<detail::SessionContext>(detail::SessionContext{std::move(handler), options})),
          acceptor(ex), slots(std::make_shared<Slots>()) {}

    // After a burst of connections (many clients, or hostile ones) the allocator keeps the
    // freed buffers and header blocks of every worker thread's arena; hand them back to the
    // system once the burst is over, so memory returns near where it was.
    Task<void> trim_after_bursts() {
        auto self = shared_from_this();
        constexpr std::uint64_t kBurst = 64;
        std::uint64_t trimmed_at = 0;
        asio::steady_timer timer(executor);
        while (acceptor.is_open()) {
            timer.expires_after(std::chrono::seconds(5));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            const std::uint64_t ended = slots->ended.load();
            if (ended - trimmed_at < kBurst) continue;
            trimmed_at = ended;
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
        }
    }

    // Waits, with a new connection accepted, while the server serves as many connections as it
    // may: a quiet connection is told to give way, and the next when it has not ended within
    // a moment; with none quiet, until one ends.
    Task<void> make_room() {
        const std::size_t cap = std::max<std::size_t>(ctx->options.max_connections, 1);
        if (slots->active.load() < cap) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now - full_logged_ >= std::chrono::minutes(1)) {
            log::warn(kServerTarget, "connection limit reached, quiet connections give way and new ones wait",
                      {{"max_connections", std::to_string(cap)}});
            full_logged_ = now;
        }
        asio::steady_timer pause(executor);
        while (slots->active.load() >= cap && acceptor.is_open()) {
            const std::uint64_t ended = slots->ended.load();
            const bool asked = slots->make_one_give_way(ctx->options.stalled_give_way);
            // One that gave way ends within a few turns of its strand; meanwhile no other is asked.
            for (int i = 0; i < (asked ? 25 : 1) && slots->ended.load() == ended && acceptor.is_open(); ++i) {
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
    }

    // Counts a new connection under its address, or closes it when the address holds its
    // share already. `bounded` is the network counted, none for one without a bound.
    bool admit(tcp::socket& socket, std::optional<runtime::CallerKey>& bounded) {
        const std::size_t cap = ctx->options.max_connections_per_address;
        if (cap == 0) return true;
        boost::system::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) return true;  // gone already: its session ends at its first read
        // A trusted proxy is named by its address; everyone else shares under the network.
        if (ctx->options.unbounded_address && ctx->options.unbounded_address(detail::address_of(peer))) return true;
        const runtime::CallerKey address = detail::caller_of(peer);
        if (slots->enter(address, cap)) {
            bounded = address;
            return true;
        }
        socket.close(ec);
        // Once a minute at most: a client that reconnects in a loop must not flood the log.
        ++refused_;
        const auto now = std::chrono::steady_clock::now();
        if (now - refusal_logged_ >= std::chrono::minutes(1)) {
            log::warn(kServerTarget, "connections of one address over its share closed",
                      {{"address", address.range()},
                       {"max_connections_per_address", std::to_string(cap)},
                       {"closed", std::to_string(refused_)}});
            refusal_logged_ = now;
            refused_ = 0;
        }
        return false;
    }

    Task<void> accept_loop() {
        auto self = shared_from_this();
        // Failures in a row: out of descriptors and the like. The connections we have are kept
        // serving while the pause grows to a second, so a failing accept never spins. The
        // failures are logged at most once a minute, with how many there were since the last
        // line, and the recovery only after a logged failure: a limit met again and again
        // cannot flood the log.
        int failures = 0;
        std::uint64_t unlogged = 0;
        bool told = false;
        std::chrono::steady_clock::time_point logged_at{};
        std::chrono::milliseconds pause_for{0};
        for (;;) {
            // A connection's coroutine is one chain of work and needs no strand; only a WebSocket,
            // where a reader and a writer run side by side, moves its socket onto one.
            auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) {
                ++failures;
                ++unlogged;
                const auto now = std::chrono::steady_clock::now();
                if (logged_at == std::chrono::steady_clock::time_point{} || now - logged_at >= std::chrono::minutes(1)) {
                    log::warn(kServerTarget, "accept failed",
                              {{"error", ec.message()}, {"failures", std::to_string(unlogged)}});
                    logged_at = now;
                    unlogged = 0;
                    told = true;
                }
                pause_for = std::clamp<std::chrono::milliseconds>(pause_for * 2, std::chrono::milliseconds(10),
                                                                 std::chrono::milliseconds(1000));
                asio::steady_timer pause(executor, pause_for);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (failures > 0) {
                if (told) log::info(kServerTarget, "accepting connections again", {{"failures", std::to_string(failures)}});
                told = false;
                failures = 0;
                pause_for = std::chrono::milliseconds(0);
            }
            std::optional<runtime::CallerKey> bounded;
            if (!admit(socket, bounded)) continue;
            // Admitted within its caller's share, it may take the place of a quiet connection.
            co_await make_room();
            if (!acceptor.is_open()) co_return;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // The connection's task runs on a strand of its own; its socket's completions come
            // back through it.
            auto ex = folioark::runtime::on_own_strand(socket.get_executor());
            auto slot = std::make_shared<SlotGuard>(slots, std::move(bounded));
            asio::co_spawn(ex, recognise_and_serve(std::move(socket), ctx, std::move(slot)), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log::debug(kServerTarget, "connection ended with an error", {{"error", ex.what()}});
                } catch (...) {
                }
            });
        }
    }
};

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(handler), options)) {
    ignore_sigpipe();
}

Server::~Server() { stop(); }

std::uint16_t Server::listen(std::string_view address, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(std::string(address)), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    return impl_->acceptor.local_endpoint().port();
}

const AnswerMemory& Server::answer_memory() const { return *impl_->ctx->answer_memory; }

void Server::start() {
    asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached);
    asio::co_spawn(impl_->executor, impl_->trim_after_bursts(), asio::detached);
}

void Server::stop() {
    if (!impl_) return;
    auto impl = impl_;
    // The acceptor belongs to the I/O threads: close it there.
    asio::post(impl->executor, [impl] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

namespace detail {

bool StallLedger::enter(const runtime::CallerKey& network, std::optional<std::int64_t> account) {
    const auto by_account = account ? runtime::CallerKey::user(*account) : runtime::CallerKey();
    std::lock_guard lock(mutex_);
    if (counts_[network] >= cap_ || (account && counts_[by_account] >= cap_)) return false;
    ++counts_[network];
    if (account) ++counts_[by_account];
    return true;
}

void StallLedger::leave(const runtime::CallerKey& network, std::optional<std::int64_t> account) {
    std::lock_guard lock(mutex_);
    const auto drop = [this](const runtime::CallerKey& key) {
        auto it = counts_.find(key);
        if (it == counts_.end()) return;
        if (it->second <= 1) counts_.erase(it);
        else --it->second;
    };
    drop(network);
    if (account) drop(runtime::CallerKey::user(*account));
}

std::size_t AnswerBytes::room(const runtime::CallerKey& caller) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(caller);
    const std::size_t held = it == counts_.end() ? 0 : it->second;
    const std::size_t caller_room = held >= per_caller_ ? 0 : per_caller_ - held;
    const std::size_t whole_room = total_ >= whole_ ? 0 : whole_ - total_;
    return std::min(caller_room, whole_room);
}

void AnswerBytes::add(const runtime::CallerKey& caller, std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    counts_[caller] += n;
    total_ += n;
}

void AnswerBytes::remove(const runtime::CallerKey& caller, std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(caller);
    if (it == counts_.end()) return;
    const std::size_t taken = std::min(n, it->second);
    total_ -= taken;
    if (it->second == taken) counts_.erase(it);
    else it->second -= taken;
}

std::size_t AnswerBytes::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

runtime::CallerKey caller_of(const tcp::endpoint& peer) { return runtime::CallerKey::network(peer.address()); }

// An IPv4 client reaching an IPv6 socket is the same client as over IPv4.
std::string address_of(const tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::optional<std::int64_t> request_account(const Request& req) {
    if (const auto* account = req.context().get<RequestAccount>()) return account->user_id;
    return std::nullopt;
}

std::chrono::steady_clock::time_point body_deadline(const ServerOptions& o, std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received) {
    const std::uint64_t past = received > o.body_grace_bytes ? received - o.body_grace_bytes : 0;
    const auto extra = std::chrono::milliseconds(o.body_min_rate == 0 ? 0 : past * 1000 / o.body_min_rate);
    return start + o.body_timeout + extra;
}

Task<Response> call_handler(const SessionContext& ctx, Request& req) {
    req.context().insert(AnswerRoom{ctx.answer_memory});
    req.context().insert(LoggedTargetForm{ctx.options.logged_target});
    std::string failure;
    try {
        Response res = co_await ctx.handler(req);
        if (headers_are_valid(res)) co_return res;
        co_return Response::text(500, "failed to parse header value");
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    log::error(kServerTarget, "request failed", {{"method", std::string(req.method())}, {"path", logged_path(req)},
                                           {"error", failure}});
    co_return Response::text(500, "Internal Server Error");
}

namespace {

// What a refusal in an answer's place keeps of it: what lets a browser's page read the refusal.
bool kept_in_refusal(std::string_view name) {
    if (name.size() >= 15 && strncasecmp(name.data(), "access-control-", 15) == 0) return true;
    return name.size() == 4 && strncasecmp(name.data(), "vary", 4) == 0;
}

}  // namespace

void take_answer_memory(const SessionContext& ctx, const Request& req, Response& res) {
    const auto* bytes = std::get_if<std::string>(&res.body());
    const int status = res.status();
    if (!bytes || req.method() == "HEAD" || status < 200 || status == 204 || status == 304) return;
    const runtime::CallerKey caller = req.caller_key();
    const bool refusable = res.refusable().value_or(req.method() == "GET");
    if (!refusable) {
        res.hold(ctx.answer_memory->count(caller, bytes->size()));
        return;
    }
    try {
        res.hold(ctx.answer_memory->take(caller, bytes->size()));
        return;
    } catch (const runtime::ServerBusy& e) {
        const auto& rules = ctx.answer_memory->rules();
        const std::size_t size = bytes->size();
        // An answer no room could ever hold: the operator should know which road builds it.
        const bool too_large = size > rules.whole;
        if (too_large) {
            log::warn(kServerTarget, "answer refused: larger than the memory held for answers",
                      {{"path", logged_path(req)}, {"bytes", std::to_string(size)}});
        } else {
            log::debug(kServerTarget, "answer refused: no room in its caller's share of answer memory",
                       {{"path", logged_path(req)}, {"caller", caller.text()}, {"bytes", std::to_string(size)}});
        }
        Response refusal = Response::text(e.status(), too_large ? rules.too_large_text : std::string(e.what()));
        for (const auto& [name, value] : res.headers()) {
            if (kept_in_refusal(name)) refusal.headers().set(name, value);
        }
        if (!too_large) refusal.headers().set("Retry-After", "1");
        refusal.headers().set("Cache-Control", "no-store");
        res = std::move(refusal);
    }
    // The refusal's few bytes are counted too, whatever the shares: it must go out.
    res.hold(ctx.answer_memory->count(caller, res.body_text().size()));
}

bool headers_are_valid(const Response& res) {
    for (const auto& [name, value] : res.headers()) {
        if (name.empty()) return false;
        for (char c : name) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F || c == ':') return false;
        }
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
        }
    }
    return true;
}

std::string http_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

}  // namespace detail

}  // namespace folioark::http
