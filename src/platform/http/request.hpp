#pragma once
// The request that handlers and layers see: method, target, headers, the matched path
// parameters, a per-request context and a body that is streamed from the connection.
// Nothing here knows the wire protocol, so a handler can be driven without a socket.

#include "platform/http/headers.hpp"
#include "platform/http/task.hpp"
#include "platform/runtime/body_memory.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/places.hpp"

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace folioark::http {

// The body limit of a router that sets none.
inline constexpr std::uint64_t default_body_limit = 2 * 1024 * 1024;
// The most a body read whole into memory (read_all: JSON, text, forms, raw bytes) may hold,
// whatever larger limit the route sets for bodies it streams (to disk, say): a client must
// not make the server buffer gigabytes it never meant to stream. What every body together holds
// in memory is the "request-bodies" place (runtime/body_memory.hpp).
inline constexpr std::uint64_t in_memory_body_limit = runtime::kInMemoryBodyLimit;

// The methods a route table names. The router itself takes any method text.
enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options };

// "GET", "POST", ...
std::string_view method_name(Method method);

// A body read went past the limit of the route (413).
class BodyTooLarge : public std::runtime_error {
public:
    BodyTooLarge() : std::runtime_error("length limit exceeded") {}
};

// The body could not be read: the client went away, a malformed chunk, a read timeout.
class BodyReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where body bytes come from; the connection implements it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to out.size() bytes; 0 at the end of the body. Throws BodyReadError.
    virtual Task<std::size_t> read_some(std::span<char> out) = 0;
    // The declared length, when the peer sent one.
    virtual std::optional<std::uint64_t> declared_length() const = 0;
    // The whole body, moved out, when it is held in memory already and none of it was read;
    // the bytes are then counted wherever they were counted when they came.
    virtual std::optional<std::string> take_whole() { return std::nullopt; }
};

// A body held in memory, for requests built without a connection.
std::shared_ptr<BodySource> memory_body(std::string bytes);

class RequestBody {
public:
    RequestBody() = default;
    explicit RequestBody(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}

    // Reads never return more than the limit allows: a body longer than the limit fails with
    // BodyTooLarge, before any byte is read when its declared length already says so.
    Task<std::size_t> read_some(std::span<char> out);
    // The next piece of the body (at most `max` bytes), or nothing at the end.
    Task<std::optional<std::string>> chunk(std::size_t max = 65536);
    // The whole body in memory: only for handlers that ask for it. Bounded by the lower of the
    // route's limit and `most` (BodyTooLarge past it, before any byte is read when the declared
    // length says so). Its bytes are held in the "request-bodies" place before they are read
    // (the declared length at once, else in steps that double as the body grows), until the
    // request ends: past the caller's share or the whole it throws runtime::ServerBusy, before
    // the body is read when its length is declared.
    Task<std::string> read_all(std::uint64_t most = in_memory_body_limit);
    // Reads the whole body into memory (as read_all) and keeps it there, so that the handler
    // reads it afterwards from memory, without a second copy: a layer that must have the body
    // before it waits (so that the client is watched meanwhile) reads it so.
    Task<void> buffer();

    // Holds `bytes` more in the "request-bodies" place until the request ends, in the share of
    // the caller counted_for names: for what a handler keeps in memory of a body it reads
    // piece by piece (a form's text field). Throws runtime::ServerBusy as read_all does.
    void hold(std::size_t bytes);
    std::size_t held_bytes() const { return held_.bytes(); }
    // Whose share the held bytes count in: asked once, when the first byte is held. Without it
    // they count as an unknown client's.
    void count_for(std::function<runtime::CallerKey()> caller) { caller_ = std::move(caller); }
    // The caller count_for names now (an unknown client without it).
    runtime::CallerKey counted_caller() const { return caller_ ? caller_() : runtime::CallerKey(); }
    // Names the caller counted_for gives now, once for good: for a body about to leave the
    // request whose layers named its caller (a twin of the request).
    void settle_caller();

    void set_limit(std::uint64_t limit) { limit_ = limit; }
    std::uint64_t limit() const { return limit_; }
    std::optional<std::uint64_t> declared_length() const { return source_ ? source_->declared_length() : std::uint64_t{0}; }
    // Refuses, before reading, a body whose declared length is over the limit.
    void check_declared_length() const;
    std::uint64_t bytes_read() const { return read_; }
    bool finished() const { return done_; }

private:
    void hold_at_least(std::size_t bytes);

    std::shared_ptr<BodySource> source_;
    std::uint64_t limit_ = default_body_limit;
    std::uint64_t read_ = 0;
    bool done_ = false;
    std::function<runtime::CallerKey()> caller_;
    runtime::HeldBytes held_;
};

// Per-request values that travel with the request across threads: the trace id and any
// typed value a layer puts there for the handlers behind it (one value per type).
class RequestContext {
public:
    std::string trace_id;

    template <class T>
    void insert(T value) {
        for (auto& [type, held] : values_) {
            if (type == std::type_index(typeid(T))) {
                held = std::move(value);
                return;
            }
        }
        values_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, held] : values_)
            if (type == std::type_index(typeid(T))) return std::any_cast<T>(&held);
        return nullptr;
    }
    template <class T>
    T* get() {
        return const_cast<T*>(std::as_const(*this).get<T>());
    }

private:
    std::vector<std::pair<std::type_index, std::any>> values_;
};

struct PathParam {
    std::string name;
    std::string value;  // percent-decoded
    bool decoded = true;  // false: the segment was not valid percent-encoded UTF-8; value is raw
};

class Request {
public:
    Request(std::string method, std::string target, Headers headers = {}, std::shared_ptr<BodySource> body = nullptr);

    // Upper case as sent for the standard methods; any other method text unchanged.
    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    // The path part of the target, not decoded.
    std::string_view path() const;
    // The raw query after '?', or nothing when the target has no '?'.
    std::optional<std::string_view> query() const;

    const Headers& headers() const { return headers_; }
    Headers& headers() { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

    // 11 for HTTP/1.1, 10 for HTTP/1.0, 20 for HTTP/2.
    int version() const { return version_; }
    void set_version(int version) { version_ = version; }
    const std::string& peer() const { return peer_; }
    void set_peer(std::string peer) { peer_ = std::move(peer); }

    const std::vector<PathParam>& path_params() const { return params_; }
    const PathParam* path_param(std::string_view name) const;
    void set_path_params(std::vector<PathParam> params) { params_ = std::move(params); }

    // The pattern of the route the router matched ("/api/v1/books/{bookId}"), or of the path
    // whose routes refused the method; empty when no route matched. Labels and traces use it
    // in place of the raw path, which may hold ids or credentials.
    const std::string& route_pattern() const { return route_pattern_; }
    void set_route_pattern(std::string pattern) { route_pattern_ = std::move(pattern); }

    RequestContext& context() { return context_; }
    const RequestContext& context() const { return context_; }

    RequestBody& body() { return body_; }
    // Whose shares what the request holds counts in (its body's bytes, its answer's): the caller
    // its layers name (RequestBody::count_for), asked anew each time.
    runtime::CallerKey caller_key() const { return body_.counted_caller(); }

    // Cancelled once the client can no longer receive the answer: its HTTP/1.1 connection
    // closed or reset after the request was read whole, or its HTTP/2 stream reset or
    // connection gone. Work done only for the answer polls it, or runs under a child of it,
    // and stops. Never cancelled for a request built without a connection.
    //
    // Watching a connection costs every request something, so an HTTP/1.1 connection is only
    // watched once a handler first asks for the signal: ask for it before the work it guards.
    const runtime::CancellationToken& client_gone() const {
        if (arm_client_watch_) std::exchange(arm_client_watch_, nullptr)();
        return client_gone_;
    }
    // `arm`, when given, starts the watch the first time the signal is asked for.
    void set_client_gone(runtime::CancellationToken token, std::function<void()> arm = {}) {
        client_gone_ = std::move(token);
        arm_client_watch_ = std::move(arm);
    }

private:
    std::string method_;
    std::string target_;
    Headers headers_;
    int version_ = 11;
    std::string peer_;
    std::vector<PathParam> params_;
    std::string route_pattern_;
    RequestContext context_;
    RequestBody body_;
    runtime::CancellationToken client_gone_;
    mutable std::function<void()> arm_client_watch_;
};

}  // namespace folioark::http
