/*
 * Turns events from an async source into the text of a streamed response: each pull on the body
 * awaits one event and formats it, and a source that yields nothing ends the stream.
 */
#include "platform/http/sse.hpp"

#include <string_view>

namespace folioark::http {

std::string format_sse_event(const SseEvent& event) {
    std::string out;
    if (!event.event.empty()) out += "event: " + event.event + "\n";
    std::string_view data = event.data;
    // Every line of the data becomes its own field; CR, LF and CRLF all end a line.
    for (;;) {
        const std::size_t eol = data.find_first_of("\r\n");
        out += "data: ";
        out += data.substr(0, eol);
        out += '\n';
        if (eol == std::string_view::npos) break;
        // CRLF counts as one line end: in "a\r\nb" eol is 1, so three bytes go and "b" is left.
        // Empty data still gives one bare data field.
        data.remove_prefix(eol + ((data[eol] == '\r' && eol + 1 < data.size() && data[eol + 1] == '\n') ? 2 : 1));
    }
    out += '\n';
    return out;
}

Response sse_response(SseSource source, std::chrono::milliseconds keep_alive) {
    StreamBody body;
    body.next = [source = std::move(source)]() -> Task<std::optional<std::string>> {
        auto event = co_await source();
        if (!event) co_return std::nullopt;
        co_return format_sse_event(*event);
    };
    body.idle_interval = keep_alive;
    body.idle_piece = ":\n\n";
    body.watch_client = true;
    Response r = Response::stream(200, std::move(body), "text/event-stream");
    r.headers().set("cache-control", "no-cache");
    return r;
}

}  // namespace folioark::http
