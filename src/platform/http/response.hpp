#pragma once
// The response a handler returns: a status, header fields and one of the body kinds the
// server knows how to send: nothing, bytes held in memory, a slice of an open file, a
// stream pulled from an async source, or a protocol upgrade.

#include "platform/http/headers.hpp"
#include "platform/http/task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace folioark::http {

// An open, read-only file whose descriptor is closed with the last reference.
class OpenFile {
public:
    // Blocking: call it on the blocking pool. Throws std::system_error.
    static std::shared_ptr<OpenFile> open(const std::filesystem::path& path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Blocking positional read; fewer bytes only at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;
    // Blocking: asks the kernel to bring [offset, offset + n) into the page cache, so that a
    // later copy from the cache (sendfile) does not wait for the disk. Advice only: never fails.
    void prefetch(std::uint64_t offset, std::uint64_t n) const;
    // True when the kernel says every page of [offset, offset + n) is in the page cache, so a
    // prefetch would change nothing. Does not block; false when the kernel cannot tell.
    bool cached(std::uint64_t offset, std::uint64_t n) const;
    // The descriptor, owned by this object.
    int native_handle() const { return fd_; }

private:
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// Bytes [offset, offset + length) of a file, read piece by piece while sending.
struct FileSlice {
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A body pulled piece by piece: the next piece is asked for only when the previous one is
// sent, so a slow client slows the source down. Without a Content-Length set by the
// handler it goes out chunked.
struct StreamBody {
    // The next piece (never empty), or nothing at the end. Throwing ends the response
    // abruptly (the connection is closed), so the client sees it incomplete.
    std::function<Task<std::optional<std::string>>()> next;
    // When set: after this long without a piece, `idle_piece` is sent. The source must then be
    // safe to cancel while it waits (a channel or queue receive is).
    std::optional<std::chrono::milliseconds> idle_interval;
    std::string idle_piece;
    // Stop pulling (and cancel the waiting source) as soon as the client closes its side,
    // instead of at the next write: for long-lived streams that are mostly idle.
    bool watch_client = false;
};

// Bytes that live as long as the program (the assets built into it): answered from where they
// are, so that many answers of one asset waiting for slow clients hold no copy of it each.
struct StaticBytes {
    std::string_view bytes;
};

struct WebSocketUpgrade;  // websocket.hpp

class Response {
public:
    using Body =
        std::variant<std::monostate, std::string, FileSlice, StreamBody, std::shared_ptr<WebSocketUpgrade>, StaticBytes>;

    Response() = default;
    explicit Response(int status) : status_(status) {}

    static Response empty(int status) { return Response(status); }
    // "text/plain; charset=utf-8"
    static Response text(int status, std::string body);
    // "application/json"
    static Response json(int status, std::string body);
    static Response bytes(int status, std::string body, std::string_view content_type);
    // `body` must outlive every answer made of it.
    static Response static_bytes(int status, std::string_view body, std::string_view content_type);
    static Response file(int status, FileSlice slice, std::string_view content_type);
    static Response stream(int status, StreamBody body, std::string_view content_type);

    int status() const { return status_; }
    void set_status(int status) { status_ = status; }
    Headers& headers() { return headers_; }
    const Headers& headers() const { return headers_; }
    Body& body() { return body_; }
    const Body& body() const { return body_; }
    void set_body(Body body) { body_ = std::move(body); }

    // The buffered body, when it is one (empty otherwise).
    std::string_view body_text() const;

    // Something the answer holds until its body is sent or dropped: a place it took before its
    // head (the open-file place of the file it sends, say), so that what its body needs while
    // it goes out is never asked for after the status has gone.
    void hold(std::shared_ptr<const void> held) { held_.push_back(std::move(held)); }
    // What the answer holds, moved out to whatever keeps its body from here on (an HTTP/2
    // stream keeps a buffered body after the response is gone).
    std::vector<std::shared_ptr<const void>> take_held() { return std::exchange(held_, {}); }

    // Whether a buffered body that finds no room in the server's answer memory may be refused
    // in its place (a read, which its client may simply ask again) or must go out counted past
    // the shares (the answer of a change already made). Unset: a GET's or a HEAD's may be.
    void set_refusable(bool refusable) { refusable_ = refusable; }
    std::optional<bool> refusable() const { return refusable_; }

private:
    int status_ = 200;
    Headers headers_;
    Body body_;
    std::vector<std::shared_ptr<const void>> held_;
    std::optional<bool> refusable_;
};

// The standard reason phrase, or "" for an unknown status.
std::string_view reason_phrase(int status);

}  // namespace folioark::http
