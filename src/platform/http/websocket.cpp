/*
 * Checks a WebSocket upgrade request, answers it with a 101 response, and later runs the endpoint
 * on the upgraded socket. websocket_upgrade packs the options, the chosen sub-protocol and the
 * callback into the response body; run_websocket takes them up, moves the socket to its own
 * strand, completes the handshake and passes a WebSocket to the callback. The handle, its reads
 * and its writes share one Impl by shared_ptr. Reads and writes start on the strand, so one read
 * can wait while a write runs, and writes queue behind one another. A read with limits has a
 * watcher beside it that closes the socket when time runs out.
 */
#include "platform/http/websocket.hpp"

#include "platform/http/detail/websocket_session.hpp"
#include "platform/http/rejected.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>

namespace folioark::http {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

namespace {
constexpr std::string_view kWebsocketTarget = "folioark_platform::http";

// Connection holds a list, such as `keep-alive, Upgrade`, so each entry is compared by itself; an
// absent header has no token.
bool header_has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    for (auto entry : split_list(*value))
        if (iequals(entry, token)) return true;
    return false;
}
}  // namespace

struct WebSocket::Impl {
    bws::stream<beast::tcp_stream> ws;
    std::string protocol;
    // The strand alone does not keep writes apart: a coroutine leaves it at each co_await, and
    // Beast allows only one write under way at a time.
    runtime::Turn write_lock;
    // Atomic because read() tests it on the caller's thread, before it moves to the strand.
    std::atomic<bool> reading{false};
    std::function<void(Control, std::string_view)> on_control;
    // Read limits; touched only on the strand.
    asio::steady_timer limit_timer;
    // Moves on at the start and at the end of a read, so a watcher holding an older number knows
    // its read is over.
    std::uint64_t read_generation = 0;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::duration> idle;
    Clock::time_point last_heard{};
    // Stays true once set: the socket is closed by then, so later reads throw WebSocketTimeout as
    // well.
    bool timed_out = false;

    explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)), limit_timer(ws.get_executor()) {}

    // The earlier of the two limits, or nothing when neither is set. With a deadline at 60 s, an
    // idle limit of 20 s and the peer last heard at 30 s, it is 50 s; a ping at 45 s would move
    // the idle end to 65 s, and the deadline would win.
    std::optional<Clock::time_point> expiry() const {
        std::optional<Clock::time_point> at = deadline;
        if (idle && (!at || last_heard + *idle < *at)) at = last_heard + *idle;
        return at;
    }

    // Closing makes a pending read or write complete with an error. Errors are ignored because the
    // peer or an earlier call may have closed the socket already.
    void close_socket() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // Every operation on the socket starts on the connection's strand, whichever task asks.
    template <class F>
    Task<typename std::invoke_result_t<F>::value_type> on_strand(F op) {
        // An exception thrown by `op` is rethrown to the caller here; that is how a read's
        // WebSocketTimeout gets out.
        co_return co_await asio::co_spawn(ws.get_executor(), std::move(op), asio::use_awaitable);
    }
};

const std::string& WebSocket::protocol() const { return impl_->protocol; }

Task<std::optional<WebSocket::Message>> WebSocket::read() { return read(ReadLimits{}); }

namespace {

// Watches one limited read on the strand: wakes at the current expiry, which control frames
// push back, and closes the socket once it has really passed.
Task<void> watch_read(std::shared_ptr<WebSocket::Impl> impl, std::uint64_t generation) {
    for (;;) {
        // A control frame does not touch the timer, so the expiry is worked out again after each
        // wake. With idle 20 s and a ping at 15 s, the watcher wakes at 20 s, finds 35 s and
        // sleeps again.
        auto at = impl->expiry();
        if (!at) co_return;
        impl->limit_timer.expires_at(*at);
        auto [ec] = co_await impl->limit_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Checked before the limits are looked at again: by now they may belong to the next read.
        if (impl->read_generation != generation) co_return;
        if (ec && ec != asio::error::operation_aborted) co_return;
        at = impl->expiry();
        if (at && WebSocket::Clock::now() >= *at) {
            // Lets the read, which is about to fail with an ordinary socket error, report a
            // timeout instead.
            impl->timed_out = true;
            impl->close_socket();
            co_return;
        }
    }
}

}  // namespace

Task<std::optional<WebSocket::Message>> WebSocket::read(ReadLimits limits) {
    // The coroutine holds its own reference, so the state outlives the WebSocket it was called on.
    auto impl = impl_;
    // Throws before `reset` exists, so a refused second call does not clear the flag of the read
    // still waiting.
    if (impl->reading.exchange(true)) throw std::logic_error("WebSocket::read called while another read is waiting");
    struct Reset {
        Impl* i;
        ~Reset() { i->reading = false; }
    } reset{impl.get()};
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto op = [impl, limits]() -> Task<std::optional<Message>> {
        const std::uint64_t generation = ++impl->read_generation;
        impl->deadline = limits.deadline;
        impl->idle = limits.idle;
        impl->last_heard = Clock::now();
        if (impl->timed_out) throw WebSocketTimeout();
        if (limits.deadline || limits.idle)
            asio::co_spawn(impl->ws.get_executor(), watch_read(impl, generation), asio::detached);
        beast::flat_buffer buffer;
        auto [ec, n] = co_await impl->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        // Ends this read's watch: the watcher sees the generation move on.
        ++impl->read_generation;
        impl->deadline.reset();
        impl->idle.reset();
        impl->limit_timer.cancel();
        // Tested before `ec`, since closing the socket sets that too. A message that completes
        // just as the limit passes is dropped in favour of the timeout.
        if (impl->timed_out) throw WebSocketTimeout();
        // Only a finished closing exchange ends quietly; a connection cut without one goes on to
        // throw.
        if (ec == bws::error::closed) co_return std::nullopt;
        if (ec) throw WebSocketError(ec.message());
        co_return Message{!impl->ws.got_text(), beast::buffers_to_string(buffer.data())};
    };
    co_return co_await impl->on_strand(std::move(op));
}

namespace {

using WriteOp = std::function<Task<boost::system::error_code>()>;

// The turn is held until the whole write has completed or failed. Operations hand back an error
// code, which becomes an exception here, in the writer's own task.
Task<void> locked_write(std::shared_ptr<WebSocket::Impl> impl, WriteOp op) {
    auto turn = co_await impl->write_lock.take();
    const auto ec = co_await impl->on_strand(op);
    if (ec) throw WebSocketError(ec.message());
}

}  // namespace

Task<void> WebSocket::send_text(std::string text) {
    auto impl = impl_;
    // The text lives in the closure because asio::buffer only points at it, and it must last until
    // the write ends.
    WriteOp op = [impl, text = std::move(text)]() -> Task<boost::system::error_code> {
        // Text or binary is a lasting setting of the stream, so it is set inside the turn; set
        // earlier, a queued send_binary could change it before this write began.
        impl->ws.text(true);
        auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    co_await locked_write(impl, std::move(op));
}

Task<void> WebSocket::send_binary(std::string bytes) {
    auto impl = impl_;
    WriteOp op = [impl, bytes = std::move(bytes)]() -> Task<boost::system::error_code> {
        impl->ws.binary(true);
        auto [ec, n] = co_await impl->ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    co_await locked_write(impl, std::move(op));
}

Task<void> WebSocket::ping(std::string payload) {
    auto impl = impl_;
    WriteOp op = [impl, payload = std::move(payload)]() -> Task<boost::system::error_code> {
        // The protocol allows a control frame 125 payload bytes, so a 200-byte payload is cut to
        // its first 125.
        auto [ec] = co_await impl->ws.async_ping(bws::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    co_await locked_write(impl, std::move(op));
}

Task<void> WebSocket::pong(std::string payload) {
    auto impl = impl_;
    WriteOp op = [impl, payload = std::move(payload)]() -> Task<boost::system::error_code> {
        // Cut to 125 bytes as in ping().
        auto [ec] = co_await impl->ws.async_pong(bws::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    co_await locked_write(impl, std::move(op));
}

Task<void> WebSocket::close() {
    auto impl = impl_;
    WriteOp op = [impl]() -> Task<boost::system::error_code> {
        // Closing twice, or after the peer has closed, is a success. Taking a turn first means
        // that messages already queued go out before the close frame.
        if (!impl->ws.is_open()) co_return boost::system::error_code{};
        // An empty reason sends a close frame with no status code.
        auto [ec] = co_await impl->ws.async_close(bws::close_reason{}, asio::as_tuple(asio::use_awaitable));
        // The connection is over either way, whether the peer closed first or the wait was
        // cancelled, so neither is reported as a failure.
        if (ec == bws::error::closed || ec == asio::error::operation_aborted) ec = {};
        co_return ec;
    };
    co_await locked_write(impl, std::move(op));
}

void WebSocket::on_control(std::function<void(Control, std::string_view)> callback) {
    // Stored with no lock and not on the strand, while a read's control callback uses it; hence it
    // must be set before the first read.
    impl_->on_control = std::move(callback);
}

void WebSocket::abort() {
    // Posted, so a call from the control callback closes the socket only after that callback has
    // returned. The captured state keeps the socket valid if the handle goes first.
    asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->close_socket(); });
}

std::optional<std::string> choose_subprotocol(std::optional<std::string_view> header, const std::vector<std::string>& server_order) {
    if (!header || !is_visible_ascii(*header)) return std::nullopt;
    const auto offered = split_list(*header);
    // The server's order is the outer loop: with v12.stomp before v11.stomp here, a client
    // offering `v11.stomp, v12.stomp` gets v12.stomp. Names must match exactly, case included.
    for (const auto& mine : server_order)
        for (auto theirs : offered)
            if (theirs == mine) return mine;
    return std::nullopt;
}

Response websocket_upgrade(const Request& req, WebSocketOptions options, std::function<Task<void>(WebSocket)> on_open) {
    // The version counts in tens: 11 is HTTP/1.1 and 20 is HTTP/2. The first check that fails
    // decides the answer.
    if (req.version() >= 20) throw Rejected(400, "WebSocket upgrade is not offered over HTTP/2");
    if (req.method() != "GET") throw Rejected(405, "WebSocket upgrade needs the GET method");
    if (!header_has_token(req.header("connection"), "upgrade"))
        throw Rejected(400, "WebSocket upgrade needs `Connection: upgrade`");
    if (!iequals(req.header("upgrade").value_or(""), "websocket"))
        throw Rejected(400, "WebSocket upgrade needs `Upgrade: websocket`");
    if (req.header("sec-websocket-version").value_or("") != "13")
        throw Rejected(400, "WebSocket upgrade needs `Sec-WebSocket-Version: 13`");
    if (req.header("sec-websocket-key").value_or("").empty())
        throw Rejected(400, "WebSocket upgrade needs a `Sec-WebSocket-Key`");
    auto upgrade = std::make_shared<WebSocketUpgrade>();
    // Must come before `options` is moved from, or the choice would be made from an emptied list.
    upgrade->protocol = choose_subprotocol(req.header("sec-websocket-protocol"), options.protocols).value_or("");
    upgrade->options = std::move(options);
    upgrade->on_open = std::move(on_open);
    Response r(101);
    r.set_body(std::move(upgrade));
    return r;
}

namespace detail {

Task<void> run_websocket(beast::tcp_stream stream, beast::flat_buffer buffer, const UpgradeRequest& request,
                         std::shared_ptr<WebSocketUpgrade> upgrade) {
    // From here a reader and a writer may run at once: the socket moves onto a strand of its own.
    boost::system::error_code rebind_ec;
    // Read before the release, which leaves the socket without a descriptor to ask; the new socket
    // needs to know whether it is IPv4 or IPv6.
    const auto protocol_of = stream.socket().local_endpoint(rebind_ec).protocol();
    if (rebind_ec) co_return;
    auto strand = asio::make_strand(stream.get_executor());
    // An asio socket cannot change its executor, so its descriptor is taken out unclosed and
    // wrapped again on the strand.
    const auto fd = stream.socket().release(rebind_ec);
    if (rebind_ec) co_return;
    asio::ip::tcp::socket rebound(strand, protocol_of, fd);
    auto impl = std::make_shared<WebSocket::Impl>(beast::tcp_stream(std::move(rebound)));
    impl->protocol = upgrade->protocol;
    // The socket keeps its own time-outs: none while idle, since the protocol above keeps
    // its own heart-beats, and a bound on the handshake and on the closing exchange.
    bws::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = bws::stream_base::none();
    timeouts.keep_alive_pings = false;
    impl->ws.set_option(timeouts);
    impl->ws.read_message_max(upgrade->options.max_message_size);
    // Each message goes out as a single frame.
    impl->ws.auto_fragment(false);
    // Runs on the strand inside a read: every control frame counts as hearing from the peer.
    impl->ws.control_callback([raw = impl.get()](bws::frame_type kind, beast::string_view payload) {
        // `raw` is a plain pointer because the stream inside Impl stores this callback: a
        // shared_ptr would make a cycle and Impl would never be freed. The time is noted before
        // the early return, so idle limits work without a callback set.
        raw->last_heard = WebSocket::Clock::now();
        if (!raw->on_control) return;
        const WebSocket::Control c = kind == bws::frame_type::ping   ? WebSocket::Control::ping
                                     : kind == bws::frame_type::pong ? WebSocket::Control::pong
                                                                     : WebSocket::Control::close;
        raw->on_control(c, std::string_view(payload.data(), payload.size()));
    });
    const std::string protocol = upgrade->protocol;
    impl->ws.set_option(bws::stream_base::decorator([protocol](bws::response_type& res) {
        // With no protocol chosen the header is left out, since a client must fail a connection
        // whose answer names one it did not offer.
        if (!protocol.empty()) res.set(beast::http::field::sec_websocket_protocol, protocol);
    }));
    // A client sends nothing before the 101 arrives, so `buffer` holds no frame to hand on.
    (void)buffer;
    auto [ec] = co_await impl->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        log::debug(kWebsocketTarget, "WebSocket handshake failed", {{"error", ec.message()}});
        co_return;
    }
    try {
        // An exception such as a lost peer or a read timeout is logged and goes no further, so the
        // socket is still shut down below.
        co_await upgrade->on_open(WebSocket(impl));
    } catch (const std::exception& e) {
        log::debug(kWebsocketTarget, "WebSocket endpoint ended with an error", {{"error", e.what()}});
    }
    // An endpoint that returns without close() has its connection cut here with no close frame,
    // and handles it kept elsewhere fail from then on.
    if (impl->ws.is_open()) {
        boost::system::error_code ignored;
        impl->ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        impl->ws.next_layer().socket().close(ignored);
    }
}

}  // namespace detail

}  // namespace folioark::http
