// Cleartext HTTP/2 connections (prior knowledge), framed by libnghttp2, behind the same
// handlers as HTTP/1.1. The session object lives on one strand; handlers run on the
// ordinary workers and reach the session through short hops onto that strand. Request
// bodies are flow-controlled by what the handler reads, response bodies are pumped into
// the session no faster than the peer takes them.

#include "platform/http/detail/sessions.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/body_memory.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/strand.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

namespace folioark::http::detail {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kHttp2SessionTarget = "folioark_platform::http";
constexpr std::size_t kPieceSize = 256 * 1024;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 8 << 20;

// A wake-up that is never lost: notify() before wait() makes the next wait() return at once.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : channel_(ex, 1) {}
    void notify() { channel_.try_send(boost::system::error_code{}); }
    Task<void> wait() { co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

struct Stream {
    explicit Stream(std::int32_t stream_id, const asio::any_io_executor& ex)
        : id(stream_id), opened(Clock::now()), body_ready(ex), drained(ex), gone(ex) {}

    std::int32_t id;
    Clock::time_point opened;
    std::string method, path, authority;
    Headers headers;
    // The host fields of the block: more than one, or one that names another authority than
    // `:authority`, leaves the request's authority to whichever a layer reads.
    std::size_t host_fields = 0;
    std::string host;
    std::size_t header_bytes = 0;  // the block's size as HTTP/2 counts it (name + value + 32 a field)
    std::size_t held = 0;          // of which kept, and counted against the connection
    bool too_large = false;
    bool headers_done = false;
    bool dispatched = false;
    bool closed = false;
    bool answered = false;  // the answer's last frame is sent

    // Deadlines: the handler waits for request bytes since `body_since`; response bytes wait
    // for the client's flow-control window since `out_since`.
    bool waiting_body = false;
    Clock::time_point body_since;
    bool answering = false;
    Clock::time_point out_since;
    // The request body's own deadline, as over HTTP/1.1: from the handler's first read, with
    // every byte the client sent.
    bool body_started = false;
    Clock::time_point body_start;
    std::uint64_t body_received = 0;
    bool timed_out = false;
    // The account the answer is for, and whether it is counted among the stalled answers.
    std::optional<std::int64_t> account;
    bool stall_counted = false;
    // Bytes the client took since `out_since` last moved on: only enough of them is progress.
    std::uint64_t taken = 0;
    // The request's own progress, as the give-way rule sees it: bytes of its header block and
    // body since `arrival_since`, which moves on with every request_progress_bytes of them and
    // while the stream does not wait for the client.
    Clock::time_point arrival_since = opened;
    std::uint64_t arrived = 0;
    // The pump is getting the next piece from the body's source (a file read, a stream's next
    // piece): the answer waits for us, not for the client.
    bool producing = false;
    // The pump waits for the client's window, or for its connection's or caller's share of
    // buffered bytes to have room; `room_is_clients` when it is the client's window (or what is
    // read ahead for it, unsent) that leaves none. The server's own buffer being full is no
    // wait of the client's.
    bool wants_room = false;
    bool room_is_clients = false;
    // The answer is a file's bytes, and the client's window, when the pump last asked for room,
    // was less than would be progress: each piece read for it is as small as the client lets
    // it be, so the time those reads take is the client's doing, not ours. (A client taking a
    // byte a round would otherwise keep its answer from ever counting as stalled, the more so
    // the busier the reads are.)
    bool file_body = false;
    bool window_small = false;
    // Not handled yet: the connection or the caller is over its share of buffered bytes.
    bool held_back = false;
    Clock::time_point held_since;
    // The handler runs: a nominal read-ahead is reserved for its answer meanwhile.
    bool reserved = false;
    // Room granted to the pump for the piece it is getting, counted until the piece is queued:
    // the pumps of many streams asking at once must not each be granted the same room.
    std::size_t promised = 0;
    // Of the answer's bytes, how many are counted against the connection and the caller.
    std::size_t counted = 0;

    // Request body: chunks received and not yet taken by the handler, held in the peer's share
    // of the "request-bodies" place from their arrival until the handler takes them. A stream
    // whose bytes the place refuses is reset, and what still comes for it dropped.
    std::deque<std::string> body;
    runtime::HeldBytes received;
    bool refused_bytes = false;
    bool body_done = false;
    std::uint64_t unconsumed = 0;  // received bytes not yet given back to flow control
    Signal body_ready;

    // Response body: bytes waiting for the session to frame them; an answer made of the
    // program's own bytes is framed from where they are.
    std::string pending;
    std::size_t pending_offset = 0;
    std::string_view fixed;
    // What the answer holds once its whole body is here (its bytes' place in the answer memory,
    // say), until its last byte is framed or the stream ends.
    std::vector<std::shared_ptr<const void>> kept;
    std::size_t buffered() const { return pending.size() - pending_offset; }
    bool eof = false;
    bool deferred = false;
    Signal drained;
    Signal gone;
    // Handed to the request: cancelled when the stream is reset or closed, or the connection
    // ends, so work for an answer nobody will read can stop.
    runtime::CancellationToken client_gone;
};

class H2Connection;

// Runs `fn` on the connection's strand and comes back to the caller's own executor.
Task<void> on_strand(const asio::strand<asio::any_io_executor>& strand, std::function<void()>& fn) {
    auto home = co_await asio::this_coro::executor;
    // A named initiation capturing only references: g++ 12 destroys temporaries of a co_await
    // expression twice, which must not touch anything reference-counted.
    auto init = [&fn, &home, &strand](auto handler) {
        asio::post(strand, [&fn, work = asio::make_work_guard(home), handler = std::move(handler)]() mutable {
            fn();
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
}

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(tcp::socket socket, std::shared_ptr<const SessionContext> ctx, std::shared_ptr<Place> place)
        : executor_(socket.get_executor()), strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)),
          ctx_(std::move(ctx)), place_(std::move(place)) {
        // The peer's address goes with every request, as over HTTP/1.1: the login limiter
        // keys on it.
        boost::system::error_code ec;
        const auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
            caller_ = caller_of(ep);
        }
    }

    ~H2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    bool start();
    Task<void> read_loop(std::string initial);
    const std::string& peer() const { return peer_; }
    // A stream's target as this server's log lines show it.
    std::string shown(std::string_view target) const { return logged_target(ctx_->options.logged_target, target); }
    const runtime::CallerKey& caller() const { return caller_; }

    // Everything below runs on the strand.
    void flush();
    void consume(Stream& st, std::size_t n);
    std::size_t take_body(Stream& st, std::span<char> out);
    void submit(Stream& st, Response& res, bool head);
    // More body bytes (or the end) are there for a stream the session was waiting on.
    void resume(Stream& st);
    void reset(Stream& st);

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    asio::any_io_executor executor() const { return executor_; }
    bool dead() const { return dead_; }
    // Response bytes are there for the session to frame.
    void queue(Stream& st, std::string piece);
    // How many bytes of its body the stream may read ahead now: what the client's windows
    // allow, within the stream's read-ahead and its connection's and caller's shares. Zero
    // marks the stream as waiting for room.
    std::size_t room_for(Stream& st);
    // The answer is there: the reservation made for it while its handler ran gives way to its
    // buffered bytes.
    void answer_ready(Stream& st);

private:
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
                         size_t valuelen, uint8_t flags, void* self);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len, void* self);
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* self);

    Task<void> write_loop();
    Task<void> watch();
    void check_deadlines();
    // Ends a stream the client is too slow for, with `why` in the log; its handler's next read
    // fails at once, not when the reset is out.
    void drop(Stream& st, bool timed_out);
    // Takes the stream out of the stalled answers' count, if it is in it.
    void unstall(Stream& st);
    // Tells the client to go away (GOAWAY with `code`); the connection closes once it is sent.
    void end(std::uint32_t code);
    void dispatch(const std::shared_ptr<Stream>& st);
    void refuse(Stream& st, int status);
    void release_headers(Stream& st);
    void close_all();
    // Counts the stream's buffered answer bytes (or its handler's reservation) against the
    // connection and the caller anew.
    void recount(Stream& st);
    // Whether a new request may be handled now, under the connection's and the caller's shares.
    bool room_for_handler() const;
    // Handles the requests held back for room, in order, while there is room; refuses those
    // held back for the stall time.
    void admit_held_back();
    // Whether the answer waits for the client (its window, or the socket) rather than for us.
    static bool waits_for_client(const Stream& st);
    // Whether the rest of the request is awaited from the client: its header block, or body
    // bytes its handler asks for.
    static bool waits_for_request(const Stream& st);
    // Counts `n` more bytes of the stream's request as progress.
    void arrive(Stream& st, std::size_t n);
    void give_way();

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    tcp::socket socket_;
    std::string peer_;
    runtime::CallerKey caller_;
    std::shared_ptr<const SessionContext> ctx_;
    std::shared_ptr<Place> place_;
    std::size_t buffered_ = 0;  // answer bytes counted against this connection
    std::deque<std::shared_ptr<Stream>> held_back_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    asio::steady_timer ticker_{strand_};
    Clock::time_point idle_since_ = Clock::now();  // when the last stream closed
    std::size_t header_bytes_ = 0;                 // header bytes kept by the open streams
    bool writing_ = false;
    Clock::time_point write_since_;
    bool ending_ = false;
    bool dead_ = false;
};

// The request body of one stream, read by the handler.
class Http2Body final : public BodySource {
public:
    Http2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<Stream> st, std::optional<std::uint64_t> declared)
        : conn_(std::move(conn)), st_(std::move(st)), declared_(declared) {}

    Task<std::size_t> read_some(std::span<char> out) override {
        for (;;) {
            std::size_t got = 0;
            bool done = false;
            bool closed = false;
            bool timed_out = false;
            std::function<void()> take = [&] {
                got = conn_->take_body(*st_, out);
                done = st_->body_done && st_->body.empty();
                closed = st_->closed || conn_->dead();
                timed_out = st_->timed_out;
            };
            co_await on_strand(conn_->strand(), take);
            if (got > 0 || done) co_return got;
            if (timed_out) throw BodyReadError("timed out");
            if (closed) throw BodyReadError("stream closed by the client");
            co_await st_->body_ready.wait();
        }
    }
    std::optional<std::uint64_t> declared_length() const override { return declared_; }

private:
    std::shared_ptr<H2Connection> conn_;
    std::shared_ptr<Stream> st_;
    std::optional<std::uint64_t> declared_;
};

bool H2Connection::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Connection::on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates follow what handlers read, so a slow upload handler slows the client.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ctx_->options.http2_max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(ctx_->options.max_header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
}

Task<void> H2Connection::read_loop(std::string initial) {
    auto self = shared_from_this();
    if (!start()) co_return;
    {
        std::weak_ptr<H2Connection> weak = self;
        std::function<void()> give_way = [weak, strand = strand_] {
            asio::post(strand, [weak] {
                if (auto conn = weak.lock()) conn->give_way();
            });
        };
        place_->on_give_way(std::move(give_way));
    }
    place_->set(Place::Quiet::busy);
    std::string buf = std::move(initial);
    buf.reserve(65536);
    asio::co_spawn(strand_, watch(), asio::detached);
    for (;;) {
        if (!buf.empty()) {
            const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
            if (rv < 0) {
                log::debug(kHttp2SessionTarget, "HTTP/2 protocol error", {{"error", nghttp2_strerror(static_cast<int>(rv))}});
                break;
            }
        }
        flush();
        if (dead_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) break;
        buf.resize(65536);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buf.resize(n);
    }
    close_all();
}

// Told to give way while the server is full: a connection that is still quiet (no stream
// open, or every open one waiting for the client) ends at once.
void H2Connection::give_way() {
    if (dead_ || place_->quiet() == Place::Quiet::busy) return;
    log::debug(kHttp2SessionTarget, "quiet HTTP/2 connection gives way to a waiting client", {{"peer", peer_}});
    close_all();
}

// More than one host field, or one naming another authority than `:authority` (RFC 9113 8.3.1).
bool two_authorities(const Stream& st) {
    if (st.host_fields > 1) return true;
    if (st.host_fields == 0 || st.authority.empty()) return false;
    return !iequals(st.host, st.authority);
}

bool H2Connection::waits_for_request(const Stream& st) {
    if (st.closed || st.answered) return false;
    return !st.headers_done || (st.waiting_body && st.body.empty() && !st.body_done);
}

void H2Connection::arrive(Stream& st, std::size_t n) {
    st.arrived += n;
    if (st.arrived < ctx_->options.request_progress_bytes) return;
    st.arrived = 0;
    st.arrival_since = Clock::now();
}

bool H2Connection::waits_for_client(const Stream& st) {
    if (!st.answering || st.answered) return false;
    if (st.file_body && st.window_small) return true;
    if (st.producing) return false;
    return st.buffered() > 0 || !st.fixed.empty() || (st.wants_room && st.room_is_clients);
}

// The deadlines of HTTP/1.1, kept by one timer per connection:
// - a connection without open streams is told to go away once it has been so for the header
//   timeout, whatever it sends meanwhile (pings and half frames do not keep it);
// - a request's header block must be complete within the header timeout of its first frame;
//   a client that trickles it loses the connection, as the HPACK state cannot be skipped;
// - a handler waiting for request bytes, or response bytes waiting for the client's window,
//   for the I/O timeout ends that stream;
// - a write the client does not take for the I/O timeout ends the connection.
Task<void> H2Connection::watch() {
    auto self = shared_from_this();
    const auto& o = ctx_->options;
    const auto tick = std::clamp<std::chrono::milliseconds>(
        std::min({o.header_timeout, o.io_timeout, o.body_timeout, o.stall_after}) / 4, 10ms, 1000ms);
    while (!dead_) {
        ticker_.expires_after(tick);
        co_await ticker_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (dead_) co_return;
        check_deadlines();
    }
}

void H2Connection::check_deadlines() {
    const auto now = Clock::now();
    const auto& o = ctx_->options;
    if (writing_ && now - write_since_ >= o.io_timeout) {
        log::warn(kHttp2SessionTarget, "client dropped for stalling", {{"peer", peer_}, {"reason", "write timeout"}});
        close_all();
        return;
    }
    if (ending_) return;
    admit_held_back();
    if (streams_.empty()) {
        if (place_->quiet() != Place::Quiet::idle) place_->set(Place::Quiet::idle);
        if (now - idle_since_ >= o.header_timeout) end(NGHTTP2_NO_ERROR);
        return;
    }
    // Quiet while every open stream waits for the client, to take its answer or to send the
    // rest of its request, since the last time one of them moved on. Pumps waiting for room
    // look again: room a caller's other connections made is not announced to this one.
    bool all_wait = true;
    bool answers_wait = false;
    Clock::time_point moved{};
    for (auto& [id, st] : streams_) {
        if (st->closed) continue;
        if (waits_for_client(*st)) {
            answers_wait = true;
            moved = std::max(moved, st->out_since);
        } else if (waits_for_request(*st)) {
            moved = std::max(moved, st->arrival_since);
        } else {
            all_wait = false;
            // Time the request waits for us does not count against the client.
            st->arrival_since = now;
            st->arrived = 0;
        }
        if (st->wants_room) st->drained.notify();
    }
    if (!all_wait) {
        if (place_->quiet() != Place::Quiet::busy) place_->set(Place::Quiet::busy);
    } else if (moved != Clock::time_point{}) {
        place_->set(answers_wait ? Place::Quiet::stalled : Place::Quiet::receiving, moved);
    } else if (place_->quiet() != Place::Quiet::stalled) {
        place_->set(Place::Quiet::stalled);  // only streams being ended are left
    }
    for (auto& [id, st] : streams_) {
        if (st->closed) continue;
        if (!st->headers_done && now - st->opened >= o.header_timeout) {
            log::debug(kHttp2SessionTarget, "HTTP/2 header block not complete in time");
            end(NGHTTP2_ENHANCE_YOUR_CALM);
            return;
        }
        const bool body_stalled = st->waiting_body && st->body.empty() && !st->body_done && now - st->body_since >= o.io_timeout;
        const bool body_late = st->body_started && !st->body_done &&
                               now >= body_deadline(o, st->body_start, st->body_received);
        if (body_stalled || body_late) {
            log::debug(kHttp2SessionTarget, "HTTP/2 request body not complete in time", {{"peer", peer_}, {"path", shown(st->path)}});
            drop(*st, true);
            continue;
        }
        // Time the answer waits for us does not count against the client.
        if (!waits_for_client(*st)) {
            st->out_since = now;
            st->taken = 0;
            continue;
        }
        if (now - st->out_since >= o.io_timeout) {
            log::warn(kHttp2SessionTarget, "client dropped for stalling",
                      {{"peer", peer_}, {"path", shown(st->path)}, {"reason", "write timeout"}});
            drop(*st, false);
        } else if (!st->stall_counted && now - st->out_since >= o.stall_after) {
            if (ctx_->stalls->enter(caller_, st->account)) {
                st->stall_counted = true;
            } else {
                log::warn(kHttp2SessionTarget, "client dropped for stalling",
                          {{"peer", peer_}, {"path", shown(st->path)}, {"reason", "too many stalled answers"}});
                drop(*st, false);
            }
        }
    }
    flush();
}

void H2Connection::drop(Stream& st, bool timed_out) {
    unstall(st);
    // Nothing more is framed for it, not even an end that would pass half an answer for whole.
    std::string().swap(st.pending);
    st.pending_offset = 0;
    st.fixed = {};
    st.kept.clear();
    st.eof = false;
    st.reserved = false;
    st.promised = 0;
    recount(st);
    st.closed = true;
    st.timed_out = timed_out;
    st.body_ready.notify();
    st.drained.notify();
    st.gone.notify();
    st.client_gone.cancel();
    // An answer whose head went out is told aborted (an error code), never ended as if whole;
    // a request not answered yet is cancelled.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, st.answering ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_CANCEL);
}

void H2Connection::unstall(Stream& st) {
    if (!st.stall_counted) return;
    st.stall_counted = false;
    ctx_->stalls->leave(caller_, st.account);
}

void H2Connection::end(std::uint32_t code) {
    if (ending_ || dead_) return;
    ending_ = true;
    nghttp2_session_terminate_session(session_, code);
    flush();
}

// The connection is over: nothing is sent or framed after this. The streams stay in the map,
// since nghttp2 still holds each one as the data source of its answer; they go with the
// session when the last task using the connection lets go of it.
void H2Connection::close_all() {
    if (dead_) return;
    dead_ = true;
    ticker_.cancel();
    for (auto& [id, st] : streams_) {
        unstall(*st);
        std::string().swap(st->pending);
        st->pending_offset = 0;
        st->fixed = {};
        st->kept.clear();
        st->reserved = false;
        st->promised = 0;
        recount(*st);
        st->closed = true;
        st->body_ready.notify();
        st->drained.notify();
        st->gone.notify();
        st->client_gone.cancel();
    }
    held_back_.clear();
    place_->on_give_way({});
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void H2Connection::recount(Stream& st) {
    const std::size_t now = st.buffered() + st.promised + (st.reserved ? ctx_->options.http2_stream_read_ahead : 0);
    if (now > st.counted) {
        buffered_ += now - st.counted;
        ctx_->answer_bytes->add(caller_, now - st.counted);
    } else if (now < st.counted) {
        buffered_ -= st.counted - now;
        ctx_->answer_bytes->remove(caller_, st.counted - now);
    }
    st.counted = now;
}

bool H2Connection::room_for_handler() const {
    const auto& o = ctx_->options;
    // A handler's answer is not known before it runs: each one running counts as a read-ahead.
    const std::size_t nominal = o.http2_stream_read_ahead;
    return buffered_ + nominal <= o.answer_bytes_per_connection && ctx_->answer_bytes->room(caller_) >= nominal;
}

void H2Connection::admit_held_back() {
    const auto now = Clock::now();
    while (!held_back_.empty()) {
        auto st = held_back_.front();
        if (st->closed || !st->held_back) {
            held_back_.pop_front();
            continue;
        }
        if (room_for_handler()) {
            held_back_.pop_front();
            dispatch(st);
            continue;
        }
        break;
    }
    // Those that waited for the stall time are refused; the client may ask again.
    for (auto& st : held_back_) {
        if (st->closed || !st->held_back || now - st->held_since < ctx_->options.stall_after) continue;
        st->held_back = false;
        log::debug(kHttp2SessionTarget, "HTTP/2 request refused: its caller holds its share of unread answers",
                   {{"peer", peer_}, {"path", shown(st->path)}});
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    }
}

void H2Connection::flush() {
    if (writing_ || dead_) return;
    writing_ = true;
    asio::co_spawn(strand_, write_loop(), asio::detached);
}

Task<void> H2Connection::write_loop() {
    auto self = shared_from_this();
    std::string out;
    while (!dead_) {
        out.clear();
        while (out.size() < 65536) {
            const uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out.empty()) break;
        write_since_ = Clock::now();
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) close_all();
    }
    writing_ = false;
    if (!dead_ && !held_back_.empty()) admit_held_back();
    if (!dead_ && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) close_all();
}

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto* self = static_cast<H2Connection*>(p);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self->streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
    return 0;
}

void H2Connection::release_headers(Stream& st) {
    header_bytes_ -= st.held;
    st.held = 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
                          size_t valuelen, uint8_t, void* p) {
    auto* self = static_cast<H2Connection*>(p);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second->headers_done) return 0;
    Stream& st = *it->second;
    // A block over the limit is still decoded (the HPACK state needs it) but not kept; its
    // stream is answered 431 when the block ends. The connection's own budget bounds what
    // many open streams with large headers hold together.
    const std::size_t size = namelen + valuelen + 32;
    st.header_bytes += size;
    self->arrive(st, namelen + valuelen);
    if (st.too_large) return 0;
    const auto& o = self->ctx_->options;
    if (st.header_bytes > o.max_header_bytes || self->header_bytes_ + size > o.http2_max_connection_header_bytes) {
        st.too_large = true;
        self->release_headers(st);
        st.headers = Headers{};
        st.method.clear();
        st.path.clear();
        st.authority.clear();
        return 0;
    }
    st.held += size;
    self->header_bytes_ += size;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st.method = v;
    else if (n == ":path") st.path = v;
    else if (n == ":authority") st.authority = v;
    else if (!n.empty() && n.front() != ':') st.headers.add(n, v);
    if (n == "host") {
        ++st.host_fields;
        st.host = v;
    }
    return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto* self = static_cast<H2Connection*>(p);
    // More window: the pumps waiting for it look again.
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        for (auto& [id, st] : self->streams_) {
            if (st->wants_room && (frame->hd.stream_id == 0 || frame->hd.stream_id == id)) st->drained.notify();
        }
        return 0;
    }
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->headers_done) {
        st->headers_done = true;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->body_done = true;
        if (st->too_large) self->refuse(*st, 431);
        else if (two_authorities(*st)) self->refuse(*st, 400);
        else self->dispatch(st);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        st->body_done = true;
        st->body_ready.notify();
    }
    return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* p) {
    auto* self = static_cast<H2Connection*>(p);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) {
        nghttp2_session_consume_connection(session, len);
        return 0;
    }
    Stream& st = *it->second;
    // The bytes are held before they are kept. The window lets a client send a stream's 1 MiB
    // and a connection's 8 MiB unasked; past its share they are not kept, and the stream ends.
    if (!st.received) st.received = runtime::HeldBytes(runtime::body_memory(), self->caller_);
    if (!st.refused_bytes) {
        try {
            st.received.take(len);
        } catch (const runtime::ServerBusy&) {
            st.refused_bytes = true;
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
        }
    }
    if (st.refused_bytes) {
        nghttp2_session_consume_connection(session, len);
        return 0;
    }
    st.body.emplace_back(reinterpret_cast<const char*>(data), len);
    st.unconsumed += len;
    st.body_received += len;
    st.body_since = Clock::now();
    self->arrive(st, len);
    st.body_ready.notify();
    return 0;
}

int H2Connection::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t, void* p) {
    auto* self = static_cast<H2Connection*>(p);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    self->release_headers(*st);
    self->unstall(*st);
    std::string().swap(st->pending);
    st->pending_offset = 0;
    st->fixed = {};
    st->kept.clear();
    // What the handler never read is of no use once the stream is closed.
    std::deque<std::string>().swap(st->body);
    st->received.release();
    st->reserved = false;
    st->promised = 0;
    self->recount(*st);
    if (self->streams_.empty()) self->idle_since_ = Clock::now();
    // Bytes the handler never read still count against the connection's window.
    if (st->unconsumed > 0) nghttp2_session_consume_connection(session, st->unconsumed);
    st->unconsumed = 0;
    st->closed = true;
    st->body_ready.notify();
    st->drained.notify();
    st->gone.notify();
    st->client_gone.cancel();
    return 0;
}

// The answer is complete. A client that has not finished its request by then is told to stop
// sending it (RST_STREAM NO_ERROR), so no stream stays open behind a finished answer.
int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    auto* self = static_cast<H2Connection*>(p);
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& st = *it->second;
    st.answered = true;
    if (!st.body_done) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
    return 0;
}

std::size_t H2Connection::take_body(Stream& st, std::span<char> out) {
    if (!st.body_started) {
        st.body_started = true;
        st.body_start = Clock::now();
    }
    std::size_t got = 0;
    while (got < out.size() && !st.body.empty()) {
        std::string& front = st.body.front();
        const std::size_t n = std::min(front.size(), out.size() - got);
        std::memcpy(out.data() + got, front.data(), n);
        got += n;
        if (n == front.size()) st.body.pop_front();
        else front.erase(0, n);
    }
    if (got > 0) {
        st.waiting_body = false;
        st.received.give(got);
        consume(st, got);
    } else if (!st.body_done && !st.waiting_body) {
        st.waiting_body = true;
        st.body_since = Clock::now();
    }
    return got;
}

void H2Connection::consume(Stream& st, std::size_t n) {
    if (dead_ || st.closed) return;
    const std::size_t c = std::min<std::uint64_t>(n, st.unconsumed);
    st.unconsumed -= c;
    nghttp2_session_consume(session_, st.id, c);
    flush();
}

ssize_t H2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                              void* p) {
    auto* self = static_cast<H2Connection*>(p);
    auto* st = static_cast<Stream*>(source->ptr);
    std::size_t n = 0;
    if (!st->fixed.empty()) {
        n = std::min(length, st->fixed.size());
        std::memcpy(buf, st->fixed.data(), n);
        st->fixed.remove_prefix(n);
    } else {
        n = std::min(length, st->buffered());
        std::memcpy(buf, st->pending.data() + st->pending_offset, n);
        st->pending_offset += n;
        if (st->pending_offset == st->pending.size()) {
            // Its memory goes too: many streams each keeping an emptied piece's capacity would
            // hold what the counts say is free.
            std::string().swap(st->pending);
            st->pending_offset = 0;
        }
        if (n > 0) self->recount(*st);
    }
    if (n > 0) {
        // A byte now and then is not progress: only enough of them moves the stall clock on.
        st->taken += n;
        if (st->taken >= self->ctx_->options.stall_progress_bytes) {
            st->taken = 0;
            st->out_since = Clock::now();
            self->unstall(*st);
        }
    }
    if (st->pending.empty() && st->fixed.empty()) {
        if (st->eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            st->kept.clear();
        } else {
            st->drained.notify();
            if (n == 0) {
                st->deferred = true;
                return NGHTTP2_ERR_DEFERRED;
            }
        }
    } else {
        st->drained.notify();
    }
    return static_cast<ssize_t>(n);
}

void H2Connection::submit(Stream& st, Response& res, bool head) {
    if (dead_ || st.closed) return;
    std::vector<nghttp2_nv> nva;
    const std::string status = std::to_string(res.status());
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", status);
    for (const auto& [k, v] : res.headers()) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Connection-specific fields have no place in HTTP/2.
        if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade" ||
            name == "proxy-connection")
            continue;
        fields.emplace_back(std::move(name), v);
    }
    for (auto& [k, v] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    }
    const bool no_body = head || res.status() < 200 || res.status() == 204 || res.status() == 304;
    st.answering = true;
    st.out_since = Clock::now();
    if (no_body) {
        nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), nullptr);
    } else {
        nghttp2_data_provider provider{};
        provider.source.ptr = &st;
        provider.read_callback = &H2Connection::read_body;
        nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), &provider);
    }
    flush();
}

void H2Connection::queue(Stream& st, std::string piece) {
    if (st.buffered() == 0) {
        st.pending = std::move(piece);
        st.pending_offset = 0;
    } else {
        st.pending.erase(0, st.pending_offset);
        st.pending_offset = 0;
        st.pending.append(piece);
    }
    recount(st);
}

std::size_t H2Connection::room_for(Stream& st) {
    if (dead_ || st.closed) return 0;
    const auto& o = ctx_->options;
    const std::int32_t window =
        std::min(nghttp2_session_get_stream_remote_window_size(session_, st.id), nghttp2_session_get_remote_window_size(session_));
    const std::size_t ahead = std::min<std::size_t>(window > 0 ? static_cast<std::size_t>(window) : 0, o.http2_stream_read_ahead);
    const std::size_t own = ahead > st.buffered() ? ahead - st.buffered() : 0;
    const std::size_t connection = buffered_ < o.answer_bytes_per_connection ? o.answer_bytes_per_connection - buffered_ : 0;
    const std::size_t room = std::min({own, connection, ctx_->answer_bytes->room(caller_)});
    st.wants_room = room == 0;
    st.room_is_clients = own == 0;
    st.window_small = window < 0 || static_cast<std::size_t>(window) < o.stall_progress_bytes;
    st.promised = room;
    recount(st);
    return room;
}

void H2Connection::answer_ready(Stream& st) {
    st.reserved = false;
    recount(st);
}

// A request refused without a handler: 431 for a header block over the limit (whose fields
// were not kept), 400 for one that names two authorities.
void H2Connection::refuse(Stream& st, int code) {
    if (dead_ || st.closed) return;
    if (code == 431) log::debug(kHttp2SessionTarget, "HTTP/2 header block too large", {{"bytes", std::to_string(st.header_bytes)}});
    else log::debug(kHttp2SessionTarget, "HTTP/2 request refused", {{"status", std::to_string(code)}, {"peer", peer_}});
    std::string status = std::to_string(code);
    std::string length_name = "content-length";
    std::string length = "0";
    std::string status_name = ":status";
    // Not indexed: a refusal has no business in the connection's compression table.
    nghttp2_nv nva[] = {
        {reinterpret_cast<uint8_t*>(status_name.data()), reinterpret_cast<uint8_t*>(status.data()), status_name.size(),
         status.size(), NGHTTP2_NV_FLAG_NO_INDEX},
        {reinterpret_cast<uint8_t*>(length_name.data()), reinterpret_cast<uint8_t*>(length.data()), length_name.size(),
         length.size(), NGHTTP2_NV_FLAG_NO_INDEX},
    };
    st.answering = true;
    st.out_since = Clock::now();
    nghttp2_submit_response(session_, st.id, nva, std::size(nva), nullptr);
    flush();
}

void H2Connection::resume(Stream& st) {
    if (dead_ || st.closed) return;
    if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session_, st.id);
    }
    flush();
}

void H2Connection::reset(Stream& st) {
    if (dead_ || st.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    flush();
}

// One request: the handler, then the response body pumped into the session.
Task<void> serve_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<Stream> st, std::shared_ptr<const SessionContext> ctx) {
    std::optional<std::uint64_t> declared;
    if (auto cl = st->headers.get("content-length")) {
        std::uint64_t v = 0;
        if (std::from_chars(cl->data(), cl->data() + cl->size(), v).ec == std::errc()) declared = v;
    } else if (st->body_done) {
        declared = 0;
    }
    // The block is complete and no longer read on the strand: the request takes it over.
    Headers headers = std::move(st->headers);
    if (!st->authority.empty() && !headers.contains("host")) headers.add("host", st->authority);
    Request req(st->method, st->path, std::move(headers), std::make_shared<Http2Body>(conn, st, declared));
    req.set_version(20);
    req.set_peer(conn->peer());
    // The body's bytes count in the peer's network's share unless a layer names the caller.
    req.body().count_for([address = conn->caller()] { return address; });
    req.set_client_gone(st->client_gone);
    Response res = co_await call_handler(*ctx, req);
    const bool head = req.method() == "HEAD";
    const auto account = request_account(req);

    if (std::holds_alternative<std::shared_ptr<WebSocketUpgrade>>(res.body())) res = Response::text(500, "Internal Server Error");
    // A buffered body's bytes are held from here, before its head, until its last byte is framed.
    take_answer_memory(*ctx, req, res);
    if (!res.headers().contains("date")) res.headers().set("date", http_date());
    const int status = res.status();
    const bool body_allowed = !(status < 200 || status == 204 || status == 304);
    if (auto* s = std::get_if<std::string>(&res.body())) {
        res.headers().set("content-length", std::to_string(s->size()));
    } else if (auto* b = std::get_if<StaticBytes>(&res.body())) {
        res.headers().set("content-length", std::to_string(b->bytes.size()));
    } else if (auto* f = std::get_if<FileSlice>(&res.body())) {
        res.headers().set("content-length", std::to_string(f->length));
    } else if (std::holds_alternative<std::monostate>(res.body()) && body_allowed) {
        res.headers().set("content-length", "0");
    }
    if (!body_allowed) res.headers().remove("content-length");

    // Buffered bodies go in at once; the others are pumped piece by piece.
    std::function<void()> submit = [&] {
        if (st->closed || conn->dead()) {
            conn->answer_ready(*st);
            return;
        }
        if (head || !body_allowed) {
            st->eof = true;
        } else if (auto* s = std::get_if<std::string>(&res.body())) {
            st->pending = std::move(*s);
            st->eof = true;
        } else if (auto* b = std::get_if<StaticBytes>(&res.body())) {
            st->fixed = b->bytes;
            st->eof = true;
        } else if (std::holds_alternative<std::monostate>(res.body())) {
            st->eof = true;
        } else if (std::holds_alternative<FileSlice>(res.body())) {
            st->file_body = true;
        }
        // The whole body is in the stream now, and outlives the response: so does what it holds.
        if (st->eof) st->kept = res.take_held();
        conn->answer_ready(*st);
        st->account = account;
        conn->submit(*st, res, head);
    };
    co_await on_strand(conn->strand(), submit);
    if (head || !body_allowed || st->eof) co_return;

    std::uint64_t file_sent = 0;
    std::string failure;
    bool cancelled = false;
    auto* file = std::get_if<FileSlice>(&res.body());
    auto* stream = std::get_if<StreamBody>(&res.body());
    try {
        for (;;) {
            // The body is read no further ahead than the client lets it be sent.
            std::size_t room = 0;
            bool gone = false;
            for (;;) {
                std::function<void()> ask = [&] {
                    gone = st->closed || conn->dead();
                    if (gone) return;
                    room = conn->room_for(*st);
                    if (room > 0) st->producing = true;
                };
                co_await on_strand(conn->strand(), ask);
                if (gone) co_return;
                if (room > 0) break;
                co_await st->drained.wait();
            }
            std::optional<std::string> piece;
            if (file) {
                if (file_sent < file->length) {
                    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(kPieceSize, room), file->length - file_sent));
                    std::string buf(want, '\0');
                    auto read = [&] { return file->file->read_at(file->offset + file_sent, buf.data(), want); };
                    const std::size_t got = co_await runtime::blocking(read);
                    if (got == 0) throw std::runtime_error("file ended before the announced length");
                    buf.resize(got);
                    file_sent += got;
                    piece = std::move(buf);
                }
            } else if (stream) {
                if (!stream->idle_interval && !stream->watch_client) {
                    piece = co_await stream->next();
                } else {
                    asio::steady_timer timer(conn->executor());
                    timer.expires_after(stream->idle_interval.value_or(std::chrono::hours(24 * 365)));
                    auto r = co_await (stream->next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) || st->gone.wait());
                    if (r.index() == 0) piece = std::move(std::get<0>(r));
                    else if (r.index() == 1) piece = stream->idle_piece;
                    else co_return;  // the client reset the stream or left
                }
            }
            std::function<void()> hand_over = [&] {
                st->producing = false;
                st->promised = 0;
                if (st->closed || conn->dead()) {
                    gone = true;
                    return;
                }
                if (!piece) st->eof = true;
                else conn->queue(*st, std::move(*piece));
                conn->resume(*st);
            };
            co_await on_strand(conn->strand(), hand_over);
            if (gone || !piece) co_return;
        }
    } catch (const runtime::Cancelled& e) {
        failure = e.what();
        cancelled = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Half a body cannot be mended: reset the stream so the client sees it incomplete.
    bool client_left = cancelled;
    std::function<void()> reset = [&] {
        client_left = client_left || st->closed || conn->dead();
        conn->reset(*st);
    };
    co_await on_strand(conn->strand(), reset);
    if (client_left) {
        log::debug(kHttp2SessionTarget, "client left during its answer",
                   {{"peer", conn->peer()}, {"path", conn->shown(st->path)}, {"error", failure}});
    } else {
        // The server could not finish an answer it began: a fault the operator must see.
        log::warn(kHttp2SessionTarget, "answer cut after its head",
                  {{"peer", conn->peer()}, {"path", conn->shown(st->path)}, {"status", std::to_string(status)}, {"error", failure}});
    }
}

void H2Connection::dispatch(const std::shared_ptr<Stream>& st) {
    // Over the connection's or the caller's share of unread answers, the request waits to be
    // handled: the answers it would add are what the share bounds.
    if (!room_for_handler()) {
        if (!st->held_back) {
            st->held_back = true;
            st->held_since = Clock::now();
            held_back_.push_back(st);
        }
        return;
    }
    st->held_back = false;
    st->reserved = true;
    recount(*st);
    st->dispatched = true;
    // Streams are served side by side, each on a strand of its own.
    asio::co_spawn(runtime::on_own_strand(executor_), serve_stream(shared_from_this(), st, ctx_), asio::detached);
}

}  // namespace

Task<void> serve_http2(tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<Place> place) {
    auto conn = std::make_shared<H2Connection>(std::move(socket), ctx, std::move(place));
    // The session's own work runs on its strand; this task waits for it to end.
    co_await asio::co_spawn(conn->strand(), conn->read_loop(std::move(initial)), asio::use_awaitable);
}

}  // namespace folioark::http::detail
