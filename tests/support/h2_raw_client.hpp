#pragma once
// HTTP/2 spoken frame by frame over a raw loopback socket (RFC 9113), for the tests that hold
// streams open on purpose: a client window the test gives out itself, streams left unread, header
// blocks no library client would send. The server's header blocks are read by a real HPACK
// decoder (libnghttp2's), as the connection's header table needs every block in order.

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::testing::h2 {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum : std::uint8_t { kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoaway = 7, kWindowUpdate = 8, kContinuation = 9 };
enum : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

// One frame: the nine-byte head (length, type, flags, stream) and the payload.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto len = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(len >> 16);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>((stream >> 24) & 0x7f);
    out += static_cast<char>(stream >> 16);
    out += static_cast<char>(stream >> 8);
    out += static_cast<char>(stream);
    out += payload;
    return out;
}

// A 32-bit big-endian value, as frames carry them.
inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// SETTINGS_INITIAL_WINDOW_SIZE: every stream's window, from now on.
inline std::string stream_windows(std::uint32_t bytes) { return frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(bytes)); }

// An HPACK integer with an n-bit prefix whose high bits are `first`.
inline std::string hpack_int(std::uint8_t first, int bits, std::size_t value) {
    std::string out;
    const std::size_t max = (1u << bits) - 1;
    if (value < max) return std::string(1, static_cast<char>(first | value));
    out += static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
        out += static_cast<char>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// A literal field without indexing, with its name spelled out.
inline std::string field(std::string_view name, std::string_view value) {
    return hpack_int(0x00, 4, 0) + hpack_int(0x00, 7, name.size()) + std::string(name) + hpack_int(0x00, 7, value.size()) +
           std::string(value);
}

inline std::string request_block(std::string_view method, std::string_view path, std::string_view extra = {}) {
    return field(":method", method) + field(":scheme", "http") + field(":path", path) + field(":authority", "a") +
           std::string(extra);
}

// A header block as HEADERS plus CONTINUATION frames of at most 16 KB.
inline std::string headers_frames(std::uint32_t stream, const std::string& block, bool end_stream) {
    std::string out;
    std::size_t at = 0;
    bool first = true;
    do {
        const std::size_t n = std::min<std::size_t>(16384, block.size() - at);
        const bool last = at + n == block.size();
        std::uint8_t flags = last ? kEndHeaders : 0;
        if (first && end_stream) flags |= kEndStream;
        out += frame(first ? kHeaders : kContinuation, flags, stream, std::string_view(block).substr(at, n));
        at += n;
        first = false;
    } while (at < block.size());
    return out;
}

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

// The frames in what a client received, and whether the connection was closed.
struct Received {
    std::vector<Frame> frames;
    bool closed = false;

    const Frame* find(std::uint8_t type, std::uint32_t stream) const {
        for (const auto& f : frames) {
            if (f.type == type && f.stream == stream) return &f;
        }
        return nullptr;
    }
    std::uint32_t code(const Frame& f) const {  // RST_STREAM's code, or GOAWAY's
        const std::size_t at = f.type == kGoaway ? 4 : 0;
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4 && i < f.payload.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(f.payload[i]);
        return v;
    }
};

// A TCP connection to the server on 127.0.0.1 from `source` (another loopback address is another
// client to it); -1 on failure. A receive buffer above zero is set before connecting.
inline int connect_from(std::uint16_t port, const char* source, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class Client {
public:
    // A receive buffer above zero is set before connecting: a small one lets a client that reads
    // slowly back the server's writes up.
    explicit Client(std::uint16_t port, int receive_buffer = 0, const char* source = "127.0.0.1")
        : fd_(connect_from(port, source, receive_buffer)) {
        if (fd_ >= 0) send_all(fd_, std::string(kPreface) + frame(kSettings, 0, 0, ""));
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(std::string_view bytes) { send_all(fd_, bytes); }

    // Reads until `done` holds for what was received, the connection closes, or `wait` passes.
    template <class Done>
    Received read_until(Done done, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (!received_.closed && !done(received_) && Clock::now() < until) pump(until);
        return received_;
    }
    Received read_for(std::chrono::milliseconds wait) {
        return read_until([](const Received&) { return false; }, wait);
    }
    const Received& received() const { return received_; }
    // Reads at most `most` bytes, waiting up to `wait` for some, and takes the frames they
    // complete: a reader paced by the bytes it takes.
    const Received& read_at_most(std::size_t most, std::chrono::milliseconds wait) {
        if (!received_.closed) pump(Clock::now() + wait, most);
        return received_;
    }
    // Sends `bytes` one at a time, `gap` apart, for as long as the connection stays open.
    void trickle(std::string_view bytes, std::chrono::milliseconds gap, std::chrono::milliseconds limit) {
        // The server's settings are acknowledged first: an acknowledgement sent later would
        // land inside the trickled frame.
        read_until([](const Received& r) { return r.find(kSettings, 0) != nullptr; }, std::chrono::seconds(2));
        const auto until = Clock::now() + limit;
        for (char c : bytes) {
            if (received_.closed || Clock::now() >= until) return;
            send_all(fd_, std::string_view(&c, 1));
            pump(Clock::now() + gap);
        }
    }

private:
    void pump(Clock::time_point until, std::size_t most = 65536) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most), 0);
        if (n <= 0) {
            received_.closed = true;
            return;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        while (buffer_.size() >= 9) {
            const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
            const std::size_t len = std::size_t(b(0)) << 16 | std::size_t(b(1)) << 8 | b(2);
            if (buffer_.size() < 9 + len) break;
            Frame f{b(3), b(4), (std::uint32_t(b(5)) << 24 | std::uint32_t(b(6)) << 16 | std::uint32_t(b(7)) << 8 | b(8)) & 0x7fffffffu,
                    buffer_.substr(9, len)};
            buffer_.erase(0, 9 + len);
            if (f.type == kSettings && !(f.flags & kAck)) send_all(fd_, frame(kSettings, kAck, 0, ""));
            received_.frames.push_back(std::move(f));
        }
    }

    int fd_;
    std::string buffer_;
    Received received_;
};

// The answers' statuses on one connection, read by a real HPACK decoder: the header table is the
// connection's, so every block is decoded once, in the order it came. The servers tried here send
// a block in one HEADERS frame, unpadded.
class Statuses {
public:
    Statuses() { nghttp2_hd_inflate_new(&inflater_); }
    ~Statuses() { nghttp2_hd_inflate_del(inflater_); }
    Statuses(const Statuses&) = delete;
    Statuses& operator=(const Statuses&) = delete;

    // The status of each stream answered in `got`; -1 for a block no decoder reads.
    const std::map<std::uint32_t, int>& of(const Received& got) {
        for (; seen_ < got.frames.size(); ++seen_) {
            const Frame& f = got.frames[seen_];
            if (f.type == kHeaders) decode(f);
        }
        return statuses_;
    }
    std::size_t count(int status) const {
        std::size_t n = 0;
        for (const auto& [stream, s] : statuses_) n += s == status;
        return n;
    }

private:
    void decode(const Frame& f) {
        const auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
        std::size_t left = f.payload.size();
        for (;;) {
            nghttp2_nv nv{};
            int flags = 0;
            const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) {
                statuses_[f.stream] = -1;
                return;
            }
            in += n;
            left -= static_cast<std::size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                if (name == ":status")
                    statuses_[f.stream] = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return;
            }
            if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return;
        }
    }

    nghttp2_hd_inflater* inflater_ = nullptr;
    std::size_t seen_ = 0;
    std::map<std::uint32_t, int> statuses_;
};

// What each stream's DATA frames carried, whether it ended (END_STREAM), and the streams reset.
struct Bodies {
    std::map<std::uint32_t, std::string> bytes;
    std::map<std::uint32_t, bool> ended;
    std::map<std::uint32_t, std::uint32_t> reset;  // the code
    explicit Bodies(const Received& got) {
        for (const auto& f : got.frames) {
            if (f.type == kData) {
                bytes[f.stream] += f.payload;
                if (f.flags & kEndStream) ended[f.stream] = true;
            } else if (f.type == kHeaders && (f.flags & kEndStream)) {
                ended[f.stream] = true;
            } else if (f.type == kRst) {
                reset[f.stream] = got.code(f);
            }
        }
    }
};

}  // namespace folioark::testing::h2
