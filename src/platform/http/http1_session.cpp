// HTTP/1.1 connections: request heads under a timeout, bodies streamed to the handler,
// responses written from memory, from a file slice or from a stream, keep-alive, and the
// hand-over of WebSocket upgrades.

#include "platform/http/detail/sessions.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/http/detail/websocket_session.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

namespace folioark::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kHttp1SessionTarget = "folioark_platform::http";
constexpr std::size_t kFilePiece = 256 * 1024;
// How much of a file sent with sendfile is brought into the page cache ahead, on the blocking
// pool, so that the copies on the I/O thread find it there instead of waiting for the disk.
constexpr std::uint64_t kPrefetchWindow = 8 * 1024 * 1024;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::chrono::seconds kLingerTime{2};
constexpr std::uint64_t kLingerBytes = 8 * 1024 * 1024;

// Reads and drops input until the peer closes, an error, or kLingerBytes.
Task<void> discard_until_closed(tcp::socket& socket) {
    char sink[16384];
    std::uint64_t total = 0;
    while (total < kLingerBytes) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        total += n;
    }
}

// Built outside coroutines: g++ 12 miscompiles braced lists inside co_await expressions.
template <class... B>
std::vector<asio::const_buffer> seq(B... b) {
    return {asio::const_buffer(b)...};
}

// Lets each partial write hand the socket all it will take. By default a write goes out in
// pieces of 64 KiB, and every piece's completion is a hand-off to another thread of the pool,
// which on a large body costs more than the copies.
std::size_t as_much_as_accepted(const boost::system::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// A client already holding as many stalled answers as it may, stalling one more.
class StalledTooOften : public std::runtime_error {
public:
    StalledTooOften() : std::runtime_error("too many stalled answers") {}
};

struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::shared_ptr<const SessionContext> ctx;
    // Whose answer is being written (the caller's network, and the account): the stalled
    // answers they hold are counted.
    runtime::CallerKey address;  // the peer's network
    std::optional<std::int64_t> account;
    std::shared_ptr<Place> place;
    // How the request being read comes in; set when the connection gave its place away, so
    // that nothing more is answered or read.
    Arrival arrival;
    bool gave_way = false;

    Connection(tcp::socket socket, std::shared_ptr<const SessionContext> c, std::shared_ptr<Place> p)
        : stream(std::move(socket)), ctx(std::move(c)), place(std::move(p)) {}

    Task<void> write(std::vector<asio::const_buffer> buffers) {
        // Most answers fit in the socket's send buffer: handed over at once, they need neither
        // the timeout nor the stall watch, whose timers and child tasks would cost more than
        // the write itself. Only what the socket did not take goes the waiting way.
        if (write_at_once(buffers)) co_return;
        const auto& o = ctx->options;
        // Waiting for the client to take the answer: a connection that may give way once it has
        // waited so long, while the server is full.
        place->set(Place::Quiet::stalled);
        struct Busy {
            Place& place;
            ~Busy() { place.set(Place::Quiet::busy); }
        } busy{*place};
        stream.expires_after(o.io_timeout);
        if (o.stall_after >= o.io_timeout) {
            auto [ec, n] = co_await asio::async_write(stream, buffers, as_much_as_accepted, asio::as_tuple(asio::use_awaitable));
            stream.expires_never();
            if (ec) throw boost::system::system_error(ec);
            co_return;
        }
        auto r = co_await (asio::async_write(stream, buffers, as_much_as_accepted, asio::as_tuple(asio::use_awaitable)) ||
                           watch_stall());
        stream.expires_never();
        if (r.index() == 1) throw StalledTooOften();
        auto [ec, n] = std::get<0>(r);
        if (ec) throw boost::system::system_error(ec);
    }
    Task<void> write(std::string_view bytes) { co_await write(seq(asio::buffer(bytes))); }

    // Sends bytes [offset, offset + length) of the file from the page cache to the socket
    // (sendfile). Each call hands the kernel all of the prefetched window the socket will take;
    // only when the socket is full does the send wait, under one watch for the whole file that
    // keeps the write timeout and the stall rule of write() (measured from the client's last
    // progress) without a timer per wait. Returns how many bytes went out: fewer than `length`
    // only when the kernel cannot send this file that way, and the caller sends the rest itself.
    Task<std::uint64_t> send_file(std::shared_ptr<OpenFile> file_handle, std::uint64_t offset, std::uint64_t length) {
        // Asio leaves a socket it has waited on non-blocking; one that is not would block an
        // I/O thread inside sendfile.
        const int socket = stream.socket().native_handle();
        if ((::fcntl(socket, F_GETFL) & O_NONBLOCK) == 0) co_return 0;
        FileSend s{std::move(file_handle), socket, offset, length};
        if (length == 0) co_return 0;
        // The first window is awaited unless it is in the page cache already; each next one is
        // asked for while the one before is sent, so the answer does not wait for a hop to the
        // blocking pool per window.
        const std::uint64_t first = std::min(kPrefetchWindow, length);
        if (!s.file->cached(offset, first))
            co_await runtime::blocking([&file = *s.file, offset, first] { file.prefetch(offset, first); });
        s.progress = std::chrono::steady_clock::now();
        auto ec = send_available(s);
        if (ec == asio::error::would_block) ec = co_await send_rest(s);
        if (ec && ec != asio::error::operation_not_supported) throw boost::system::system_error(ec);
        co_return s.sent;
    }

private:
    // A file being sent: how far it went, how far the page cache was asked to be ahead, and
    // when the client last took a byte.
    struct FileSend {
        std::shared_ptr<OpenFile> file;
        int socket;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t sent = 0;
        std::uint64_t prefetched = 0;
        std::chrono::steady_clock::time_point progress{};
        bool stalled = false;  // counted in the stall ledger until the client takes bytes again
        bool waiting = false;  // for the client to make room in the socket
    };

    // Sends what the socket takes now, window after window: no error when the file is out,
    // would_block when the socket is full, operation_not_supported when sendfile cannot be used.
    boost::system::error_code send_available(FileSend& s) {
        while (s.sent < s.length) {
            if (s.sent == s.prefetched) advance_window(s);
            std::uint64_t at = s.offset + s.sent;
            const std::size_t want = static_cast<std::size_t>(s.prefetched - s.sent);
            std::size_t left = want;
            const auto ec = sendfile_now(s.socket, s.file->native_handle(), at, left);
            if (left != want) {
                s.sent += want - left;
                s.progress = std::chrono::steady_clock::now();
                if (s.waiting) place->set(Place::Quiet::stalled);
                if (s.stalled) {
                    s.stalled = false;
                    ctx->stalls->leave(address, account);
                }
            }
            if (ec) return ec;
        }
        return {};
    }

    // Moves the send limit one window on and asks for the window after it in the background,
    // unless it is cached already.
    void advance_window(FileSend& s) {
        s.prefetched += std::min(kPrefetchWindow, s.length - s.prefetched);
        const std::uint64_t next = std::min(kPrefetchWindow, s.length - s.prefetched);
        const std::uint64_t at = s.offset + s.prefetched;
        if (next == 0 || s.file->cached(at, next)) return;
        auto ahead = [file = s.file, at, next] { file->prefetch(at, next); };
        runtime::spawn(stream.get_executor(), runtime::blocking(std::move(ahead)), "file prefetch");
    }

    // The rest of a file the socket could not take at once: waits for room and sends again until
    // the file is out, the client has taken nothing for the write timeout (thrown as Beast's
    // timeout, as a timed out write() is) or the stall watch gives up on the client.
    Task<boost::system::error_code> send_rest(FileSend& s) {
        auto pump = [&]() -> Task<boost::system::error_code> {
            for (;;) {
                auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return ec;
                ec = send_available(s);
                if (ec != asio::error::would_block) co_return ec;
            }
        };
        struct Leave {
            Connection& conn;
            FileSend& s;
            ~Leave() {
                if (s.stalled) conn.ctx->stalls->leave(conn.address, conn.account);
                s.stalled = false;
                s.waiting = false;
                conn.place->set(Place::Quiet::busy);
            }
        } leave{*this, s};
        s.waiting = true;
        place->set(Place::Quiet::stalled);
        auto r = co_await (pump() || watch_progress(s));
        if (r.index() == 1) {
            if (std::get<1>(r)) throw StalledTooOften();
            throw boost::system::system_error(beast::error::timeout);
        }
        co_return std::get<0>(r);
    }

    // Wakes only when a deadline counted from the client's last progress may have passed:
    // returns false when the client took nothing for the write timeout, true when it took
    // nothing for the stall time while its address or account already holds its share of
    // stalled answers. A stalled send enters the ledger here and leaves it on the next progress.
    Task<bool> watch_progress(FileSend& s) {
        const auto& o = ctx->options;
        const bool watch_stalls = o.stall_after < o.io_timeout;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            auto due = s.progress + o.io_timeout;
            if (watch_stalls && !s.stalled) due = std::min(due, s.progress + o.stall_after);
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            const auto idle = std::chrono::steady_clock::now() - s.progress;
            if (idle >= o.io_timeout) co_return false;
            if (watch_stalls && !s.stalled && idle >= o.stall_after) {
                if (!ctx->stalls->enter(address, account)) {
                    boost::system::error_code ignored;
                    stream.socket().cancel(ignored);
                    co_return true;
                }
                s.stalled = true;
            }
        }
    }

    // Writes what the socket takes without waiting and drops it from `buffers`; true when
    // nothing is left. A failed write throws as the waiting one would.
    bool write_at_once(std::vector<asio::const_buffer>& buffers) {
        auto& socket = stream.socket();
        boost::system::error_code ec;
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        if (ec) return false;
        std::size_t n = socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
        if (ec) throw boost::system::system_error(ec);
        std::size_t kept = 0;
        for (auto& b : buffers) {
            const std::size_t used = std::min(n, b.size());
            n -= used;
            b += used;
            if (b.size() > 0) buffers[kept++] = b;
        }
        buffers.resize(kept);
        return buffers.empty();
    }

    // Sends what the socket takes now of `left` bytes at `at`, moving both on: no error when all
    // went, would_block when the socket is full, operation_not_supported when sendfile cannot
    // be used for this pair of descriptors.
    static boost::system::error_code sendfile_now(int socket, int fd, std::uint64_t& at, std::size_t& left) {
        while (left > 0) {
            off_t position = static_cast<off_t>(at);
            const ssize_t n = ::sendfile(socket, fd, &position, left);
            if (n > 0) {
                at += static_cast<std::uint64_t>(n);
                left -= static_cast<std::size_t>(n);
                continue;
            }
            // A file that shrank under us cannot honour the length already sent.
            if (n == 0) throw std::runtime_error("file ended before the announced length");
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return asio::error::would_block;
            if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return asio::error::operation_not_supported;
            return {errno, boost::system::system_category()};
        }
        return {};
    }

    // Runs beside a write: once the client has taken nothing for the stall time the answer
    // counts as stalled until the write ends (this task is then cancelled); when the client
    // already holds its share of stalled answers, it returns and the write is abandoned.
    Task<void> watch_stall() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(ctx->options.stall_after);
        co_await timer.async_wait(asio::use_awaitable);
        if (!ctx->stalls->enter(address, account)) {
            boost::system::error_code ignored;
            stream.socket().cancel(ignored);
            co_return;
        }
        struct Leave {
            StallLedger& ledger;
            const runtime::CallerKey& address;
            std::optional<std::int64_t> account;
            ~Leave() { ledger.leave(address, account); }
        } leave{*ctx->stalls, address, account};
        timer.expires_at(std::chrono::steady_clock::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// The body of the request being answered, read from the connection on demand.
class Http1Body final : public BodySource {
public:
    Http1Body(Connection& conn, Parser& parser, bool expects_continue)
        : conn_(conn), parser_(parser), expects_continue_(expects_continue) {}

    Task<std::size_t> read_some(std::span<char> out) override {
        if (parser_.is_done() || out.empty()) co_return 0;
        if (expects_continue_ && !continue_sent_) {
            // Only now, when the handler wants the body, is the client told to send it.
            continue_sent_ = true;
            try {
                co_await conn_.write("HTTP/1.1 100 Continue\r\n\r\n");
            } catch (const std::exception& e) {
                throw BodyReadError(e.what());
            }
        }
        if (!started_) {
            started_ = true;
            start_ = std::chrono::steady_clock::now();
        }
        for (;;) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            const auto now = std::chrono::steady_clock::now();
            const auto deadline = body_deadline();
            if (now >= deadline) {
                failed_ = true;
                throw BodyReadError("timed out");
            }
            conn_.stream.expires_after(std::min<std::chrono::steady_clock::duration>(conn_.ctx->options.io_timeout, deadline - now));
            conn_.arrival.wait(*conn_.place, now);
            auto [ec, n] = co_await bhttp::async_read_some(conn_.stream, conn_.buffer, parser_, asio::as_tuple(asio::use_awaitable));
            conn_.stream.expires_never();
            const std::size_t got = out.size() - parser_.get().body().size;
            conn_.arrival.got(*conn_.place, got, conn_.ctx->options.request_progress_bytes, std::chrono::steady_clock::now());
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                failed_ = true;
                if (conn_.gave_way) throw BodyReadError("the connection gave its place to another client");
                throw BodyReadError(ec == beast::error::timeout ? "timed out" : ec.message());
            }
            received_ += got;
            if (parser_.is_done()) read_whole_.cancel();
            if (got > 0 || parser_.is_done()) co_return got;
        }
    }

    std::optional<std::uint64_t> declared_length() const override {
        if (parser_.chunked()) return std::nullopt;
        auto len = parser_.content_length();
        return len ? std::optional<std::uint64_t>(*len) : std::optional<std::uint64_t>(0);
    }

    bool continue_pending() const { return expects_continue_ && !continue_sent_; }
    bool failed() const { return failed_; }
    // Cancelled (as an event) once the body has been read to its end; at once when the request
    // had none.
    const runtime::CancellationToken& read_whole() {
        if (parser_.is_done()) read_whole_.cancel();
        return read_whole_;
    }

private:
    std::chrono::steady_clock::time_point body_deadline() const {
        return detail::body_deadline(conn_.ctx->options, start_, received_);
    }

    Connection& conn_;
    Parser& parser_;
    bool expects_continue_;
    bool continue_sent_ = false;
    bool failed_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t received_ = 0;
    runtime::CancellationToken read_whole_;
};

// The watch of one request's client: once the request body is read whole (until then the body
// reader owns the socket), it waits for the socket to turn readable and cancels `gone` when the
// client has closed or reset the connection. Bytes of a pipelined next request are kept in the
// connection's buffer for later; past 64 KiB of them the watch stops, as the client is plainly
// still there. Runs on the connection's strand, started by the first ask for the signal; the
// session stops it once the handler is done and waits for `finished` before it reads on.
struct ClientWatch {
    runtime::CancellationToken stop;
    runtime::CancellationToken finished;
    bool started = false;
};

Task<void> watch_client_socket(Connection& conn, std::shared_ptr<Http1Body> body, runtime::CancellationToken gone) {
    co_await body->read_whole().cancelled();
    auto& socket = conn.stream.socket();
    while (conn.buffer.size() <= 65536) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        auto space = conn.buffer.prepare(4096);
        std::size_t n = 0;
        if (!ec) n = socket.read_some(space, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // woken early
        if (ec || n == 0) {
            gone.cancel();
            co_return;
        }
        conn.buffer.commit(n);
    }
}

Task<void> watch_client(Connection& conn, std::shared_ptr<Http1Body> body, runtime::CancellationToken gone,
                        std::shared_ptr<ClientWatch> watch) {
    struct Finish {
        ClientWatch& watch;
        ~Finish() { watch.finished.cancel(); }
    } finish{*watch};
    try {
        auto watching = watch_client_socket(conn, std::move(body), std::move(gone));
        co_await watch->stop.run_until_cancelled(std::move(watching));
    } catch (const std::exception&) {
        // Stopped while waiting for the body, or the socket failed: nothing more to watch.
    }
}

std::string hex(std::size_t n) {
    char buf[32];
    const int len = std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf, static_cast<std::size_t>(len));
}

bool status_has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string status_line(int version, int status) {
    std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    line += reason_phrase(status);
    line += "\r\n";
    return line;
}

// A write that failed because the client closed or reset its side.
bool is_client_gone(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::eof ||
           ec == asio::error::operation_aborted || ec == asio::error::not_connected || ec == asio::error::shut_down ||
           ec == asio::error::connection_aborted;
}

// The next piece of a stream, racing the idle timer and the client going away.
// Returns the piece, the idle piece, or nothing at the end; throws when the client is gone.
struct ClientGone {};

Task<std::optional<std::string>> next_piece(Connection& conn, StreamBody& body, bool& watching) {
    if (!body.idle_interval && !watching) co_return co_await body.next();
    for (;;) {
        asio::steady_timer timer(conn.stream.get_executor());
        timer.expires_after(body.idle_interval.value_or(std::chrono::hours(24 * 365)));
        if (watching) {
            auto r = co_await (body.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               conn.stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 0) co_return std::move(std::get<0>(r));
            if (r.index() == 1) co_return body.idle_piece;
            // Readable: either the client closed its side, or it sent more (a pipelined
            // request), which is kept for later.
            auto space = conn.buffer.prepare(4096);
            boost::system::error_code ec;
            const std::size_t n = conn.stream.socket().read_some(space, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // woken early
            if (ec || n == 0) throw ClientGone{};
            conn.buffer.commit(n);
            if (conn.buffer.size() > 65536) watching = false;
            continue;
        }
        auto r = co_await (body.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return body.idle_piece;
    }
}

// What the transfer codings of a request head leave of its framing: 0 when the body's end can
// be found, else the status to answer before closing. Only a lone final "chunked" is read
// here; any other last coding leaves the body's length unknown, so the rest of the stream
// would be taken for the next request (RFC 9112 6.1, 6.3).
int transfer_coding_fault(const bhttp::request_parser<bhttp::buffer_body>::value_type& head) {
    std::vector<std::string> codings;
    bool present = false;
    for (const auto& field : head) {
        if (!iequals(field.name_string(), "transfer-encoding")) continue;
        present = true;
        std::string_view rest = field.value();
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (item.empty()) continue;
            std::string lower(item);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            codings.push_back(std::move(lower));
        }
    }
    if (!present) return 0;
    // An HTTP/1.0 message has no transfer codings: its framing cannot be trusted.
    if (head.version() < 11) return 400;
    if (codings.empty() || codings.back() != "chunked") return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (codings[i] == "chunked") return 400;  // chunked applied twice
    }
    // A sound frame around a coding this server does not decode.
    return codings.size() == 1 ? 0 : 501;
}

// Reads until the connection's buffer holds a whole request head (or as much as a head may
// be), so that the parser then finds it there; the bytes count as the request's progress.
// `idle`: nothing of the request is there yet, and the connection waits idle for its first
// byte. False when the connection is to end without an answer (closed, reset, timed out,
// told to give way, or a read that failed).
Task<bool> await_head(Connection& conn, bool idle) {
    const auto& o = conn.ctx->options;
    constexpr std::string_view kEnd = "\r\n\r\n";
    std::size_t scanned = 0;
    const auto whole = [&] {
        const std::string_view seen(static_cast<const char*>(conn.buffer.data().data()), conn.buffer.size());
        if (seen.find(kEnd, scanned) != std::string_view::npos) return true;
        scanned = seen.size() < kEnd.size() ? 0 : seen.size() - kEnd.size() + 1;
        return false;
    };
    if (idle) conn.place->set(Place::Quiet::idle);
    else conn.arrival.start(std::chrono::steady_clock::now());
    while (!whole() && conn.buffer.size() < o.max_header_bytes) {
        if (!idle) conn.arrival.wait(*conn.place, std::chrono::steady_clock::now());
        const std::size_t want = std::min<std::size_t>(16384, o.max_header_bytes - conn.buffer.size());
        auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(want), asio::as_tuple(asio::use_awaitable));
        conn.buffer.commit(n);
        const auto now = std::chrono::steady_clock::now();
        if (idle) {
            idle = false;
            conn.arrival.start(now);
        }
        conn.arrival.got(*conn.place, n, o.request_progress_bytes, now);
        // Whatever ended the read (the client closed or reset, the head deadline, told to give
        // way) ends the connection: a client that closed before its head was whole is owed
        // nothing, and the stream is not read again once it has said it is done.
        if (ec) co_return false;
    }
    co_return true;
}

}  // namespace

Task<void> serve_http1(tcp::socket socket, std::string initial, std::shared_ptr<const SessionContext> ctx,
                       std::shared_ptr<Place> place) {
    Connection conn(std::move(socket), ctx, place);
    // Told to give way while quiet (between requests, or waiting for the client to read), the
    // connection's socket is cancelled on its strand, which ends what it waits for.
    auto alive = std::make_shared<bool>(true);
    {
        const auto home = co_await asio::this_coro::executor;
        std::function<void()> give_way = [home, alive, place, &conn] {
            asio::post(home, [alive, place, &conn] {
                if (!*alive || place->quiet() == Place::Quiet::busy) return;
                conn.gave_way = true;
                boost::system::error_code ignored;
                conn.stream.socket().cancel(ignored);
            });
        };
        place->on_give_way(std::move(give_way));
    }
    struct Gone {
        bool& alive;
        Place& place;
        ~Gone() {
            alive = false;
            place.on_give_way({});
        }
    } gone_guard{*alive, *place};
    place->set(Place::Quiet::busy);
    std::string peer;
    {
        boost::system::error_code ec;
        auto ep = conn.stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer = ep.address().to_string() + ":" + std::to_string(ep.port());
            conn.address = caller_of(ep);
        }
    }
    // The connection's own strand: a client watch runs there beside the handler.
    const auto strand = co_await asio::this_coro::executor;
    if (!initial.empty()) {
        auto space = conn.buffer.prepare(initial.size());
        std::memcpy(space.data(), initial.data(), initial.size());
        conn.buffer.commit(initial.size());
    }
    const auto& opts = ctx->options;

    for (bool first = true;; first = false) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
        parser.body_limit(boost::none);  // each route's limit is applied by the body reader
        // Between two requests a keep-alive connection is idle; with nothing read of the next
        // one it gives way to a new client while the server is full.
        conn.stream.expires_after(opts.header_timeout);
        if (!co_await await_head(conn, !first && conn.buffer.size() == 0)) co_return;
        auto [ec, n] = co_await bhttp::async_read_header(conn.stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
        conn.stream.expires_never();
        place->set(Place::Quiet::busy);
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
                ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                co_return;
            // A malformed head: say so and close, as the rest of the stream cannot be trusted.
            const bool too_large = ec == bhttp::error::header_limit;
            const int status = too_large ? 431 : 400;
            std::string reply = status_line(11, status) + "content-length: 0\r\nconnection: close\r\n\r\n";
            try {
                co_await conn.write(reply);
            } catch (...) {
            }
            co_return;
        }

        auto& head = parser.get();
        // Two Host lines leave the target's authority to whichever one a layer reads (RFC 9112 3.2).
        const int fault = head.count(bhttp::field::host) > 1 ? 400 : transfer_coding_fault(head);
        if (fault) {
            std::string reply = status_line(11, fault) + "content-length: 0\r\nconnection: close\r\n\r\n";
            try {
                co_await conn.write(reply);
            } catch (...) {
            }
            break;
        }
        Headers headers;
        for (const auto& field : head) headers.add(field.name_string(), field.value());
        const bool expects_continue =
            head.version() >= 11 && iequals(headers.get("expect").value_or(""), "100-continue");
        auto body = std::make_shared<Http1Body>(conn, parser, expects_continue);
        Request req(std::string(head.method_string()), std::string(head.target()), std::move(headers), body);
        req.set_version(head.version() == 10 ? 10 : 11);
        req.set_peer(peer);
        // The body's bytes count in the peer's network's share unless a layer names the caller.
        req.body().count_for([address = conn.address] { return address; });
        const bool is_head = head.method() == bhttp::verb::head;

        // Cancelled by the watch while the handler works, or once writing the answer fails.
        const runtime::CancellationToken gone;
        auto watch = std::make_shared<ClientWatch>();
        req.set_client_gone(gone, [&conn, strand, body, gone, watch] {
            watch->started = true;
            runtime::spawn(strand, watch_client(conn, body, gone, watch), "client watch");
        });
        Response res = co_await call_handler(*ctx, req);
        req.set_client_gone(gone);
        if (watch->started) {
            watch->stop.cancel();
            co_await watch->finished.cancelled();
        }
        // Its place went to a waiting client while the body came too slowly: nothing is owed.
        if (conn.gave_way) co_return;
        conn.account = request_account(req);

        if (auto* upgrade = std::get_if<std::shared_ptr<WebSocketUpgrade>>(&res.body())) {
            if (res.status() == 101 && *upgrade) {
                co_await run_websocket(std::move(conn.stream), std::move(conn.buffer), head, *upgrade);
                co_return;
            }
            res = Response::text(500, "Internal Server Error");
        }

        // A buffered body's bytes are held from here, before its head, until its last byte is taken.
        take_answer_memory(*ctx, req, res);

        // Whether the connection can carry another request after this one.
        bool keep_alive = head.keep_alive() && !body->failed();
        bool drain = false;
        if (keep_alive && !parser.is_done()) {
            const auto declared = body->declared_length();
            if (body->continue_pending()) keep_alive = false;  // the client may never send it
            else if (declared && *declared - req.body().bytes_read() <= kDrainLimit) drain = true;
            else keep_alive = false;
        }
        if (auto c = res.headers().get("connection"); c && iequals(*c, "close")) keep_alive = false;

        const int status = res.status();
        const bool has_body = status_has_body(status) && !is_head;
        std::string header_block = status_line(req.version(), status);
        res.headers().remove("connection");
        res.headers().remove("transfer-encoding");
        if (!res.headers().contains("date")) res.headers().set("date", http_date());

        enum class Send { nothing, bytes, file, stream_chunked, stream_raw } send = Send::nothing;
        std::uint64_t length = 0;
        std::string_view bytes;
        FileSlice* file = nullptr;
        StreamBody* stream = nullptr;
        if (auto* s = std::get_if<std::string>(&res.body())) {
            bytes = *s;
            length = s->size();
            send = Send::bytes;
        } else if (auto* b = std::get_if<StaticBytes>(&res.body())) {
            bytes = b->bytes;
            length = bytes.size();
            send = Send::bytes;
        } else if (auto* f = std::get_if<FileSlice>(&res.body())) {
            file = f;
            length = f->length;
            send = Send::file;
        } else if (auto* st = std::get_if<StreamBody>(&res.body())) {
            stream = st;
            send = Send::stream_chunked;
            if (auto cl = res.headers().get("content-length")) {
                std::uint64_t v = 0;
                if (std::from_chars(cl->data(), cl->data() + cl->size(), v).ec == std::errc()) {
                    length = v;
                    send = Send::stream_raw;
                }
            }
            // An HTTP/1.0 client knows no chunks: the end of the body is the end of the connection.
            if (send == Send::stream_chunked && req.version() == 10) keep_alive = false;
        }
        if (status_has_body(status)) {
            if (send == Send::stream_chunked) {
                res.headers().remove("content-length");
                if (req.version() == 11) res.headers().set("transfer-encoding", "chunked");
            } else {
                res.headers().set("content-length", std::to_string(length));
            }
        } else {
            res.headers().remove("content-length");
        }
        if (!keep_alive) res.headers().set("connection", "close");
        else if (req.version() == 10) res.headers().set("connection", "keep-alive");
        for (const auto& [k, v] : res.headers()) {
            header_block += k;
            header_block += ": ";
            header_block += v;
            header_block += "\r\n";
        }
        header_block += "\r\n";

        try {
            if (!has_body || send == Send::nothing) {
                co_await conn.write(header_block);
            } else if (send == Send::bytes) {
                // Piece by piece: a slow client's progress then shows as writes that end, and
                // only one that takes nothing is taken for a stall.
                const std::string_view all = bytes;
                const std::string_view first = all.substr(0, kFilePiece);
                co_await conn.write(seq(asio::buffer(header_block), asio::buffer(first)));
                for (std::size_t at = first.size(); at < all.size(); at += kFilePiece) co_await conn.write(all.substr(at, kFilePiece));
            } else if (send == Send::file) {
                co_await conn.write(header_block);
                std::uint64_t sent = co_await conn.send_file(file->file, file->offset, file->length);
                std::string piece;
                while (sent < file->length) {
                    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, file->length - sent));
                    piece.resize(want);
                    const std::size_t got = co_await runtime::blocking(
                        [&] { return file->file->read_at(file->offset + sent, piece.data(), want); });
                    // A file that shrank under us cannot honour the length already sent.
                    if (got == 0) throw std::runtime_error("file ended before the announced length");
                    co_await conn.write(std::string_view(piece.data(), got));
                    sent += got;
                }
            } else {
                co_await conn.write(header_block);
                bool watching = stream->watch_client;
                const bool chunked = send == Send::stream_chunked && req.version() == 11;
                std::uint64_t sent = 0;
                for (;;) {
                    std::optional<std::string> piece;
                    try {
                        piece = co_await next_piece(conn, *stream, watching);
                    } catch (const ClientGone&) {
                        gone.cancel();
                        co_return;
                    }
                    if (!piece) break;
                    if (piece->empty()) continue;
                    if (send == Send::stream_raw && sent + piece->size() > length)
                        throw std::runtime_error("stream is longer than its content-length");
                    sent += piece->size();
                    if (chunked) {
                        const std::string size_line = hex(piece->size()) + "\r\n";
                        co_await conn.write(seq(asio::buffer(size_line), asio::buffer(*piece),
                                                                             asio::buffer("\r\n", 2)));
                    } else {
                        co_await conn.write(*piece);
                    }
                }
                if (send == Send::stream_raw && sent != length) throw std::runtime_error("stream ended before its content-length");
                if (chunked) co_await conn.write("0\r\n\r\n");
            }
        } catch (const std::exception& e) {
            // The response cannot be completed: closing without its end (the final chunk, or the
            // rest of its length) is the only honest end, which the client sees as an abort.
            const bool client_left = gone.is_cancelled() || dynamic_cast<const runtime::Cancelled*>(&e) != nullptr;
            gone.cancel();
            const auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
            const bool too_often = dynamic_cast<const StalledTooOften*>(&e) != nullptr;
            if (too_often || (failure && failure->code() == beast::error::timeout)) {
                // A client that stops reading is dropped; the operator should be able to tell.
                log::warn(kHttp1SessionTarget, "client dropped for stalling",
                          {{"peer", peer},
                           {"path", logged_path(req)},
                           {"reason", too_often ? "too many stalled answers" : "write timeout"}});
            } else if (client_left || (failure && is_client_gone(failure->code()))) {
                log::debug(kHttp1SessionTarget, "client left during its answer",
                           {{"peer", peer}, {"path", logged_path(req)}, {"error", e.what()}});
            } else {
                // The server could not finish an answer it began: a fault the operator must see.
                log::warn(kHttp1SessionTarget, "answer cut after its head",
                          {{"peer", peer}, {"path", logged_path(req)}, {"status", std::to_string(status)},
                           {"error", e.what()}});
            }
            co_return;
        }

        if (!keep_alive) break;
        if (drain) {
            try {
                char sink[16384];
                while (co_await body->read_some(sink) > 0) {
                }
            } catch (...) {
                break;
            }
        }
    }
    if (conn.gave_way) co_return;
    place->set(Place::Quiet::idle);
    boost::system::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread input resets the connection, and a reset can destroy the answer
    // before the client has read it (a refused upload's 413 most of all). So the rest of what
    // the client sends is read and dropped until it closes too, for a short while.
    co_await (discard_until_closed(conn.stream.socket()) || runtime::sleep_for(kLingerTime));
}

}  // namespace folioark::http::detail
