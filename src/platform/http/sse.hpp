#pragma once
// Server-sent events: a text/event-stream response fed by an async source, with a keep-alive
// comment after an idle interval; the source is dropped as soon as the client goes away.

#include "platform/http/response.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace folioark::http {

struct SseEvent {
    std::string event;  // omitted when empty
    std::string data;   // one "data:" line per line of text
};

// "event: name\ndata: ...\n\n"
std::string format_sse_event(const SseEvent& event);

// The next event, or nothing to end the stream. Waiting for it must be safe to cancel (a
// channel or broadcast receive is): the wait is abandoned for keep-alives and when the
// client leaves.
using SseSource = std::function<Task<std::optional<SseEvent>>()>;

inline constexpr std::chrono::milliseconds default_sse_keep_alive{15000};

// 200, "text/event-stream", "cache-control: no-cache"; ":\n\n" after `keep_alive` without an event.
Response sse_response(SseSource source, std::chrono::milliseconds keep_alive = default_sse_keep_alive);

}  // namespace folioark::http
