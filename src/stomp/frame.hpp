#pragma once
// The STOMP frames exchanged with browsers over the /ws WebSocket, one frame per text message.
// The framing is STOMP 1.2 in outline with three simplifications every reader and writer here
// relies on: header names and values are never escaped, no content-length is read or written,
// and the body runs to the end of the message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace folioark::stomp::frame {

enum class StompCommand : std::uint8_t {
    Connect,
    Stomp,
    Subscribe,
    Unsubscribe,
    Send,
    Disconnect,
    Connected,
    Message,
    Receipt,
    Error,
};

std::string_view command_text(StompCommand command);

// Header order is unspecified: readers look headers up by name.
using Headers = std::unordered_map<std::string, std::string>;

struct StompFrame {
    StompCommand command = StompCommand::Connect;
    Headers headers;
    // Never an empty string: an empty body is absent.
    std::optional<std::string> body;

    const std::string* header(std::string_view name) const;
};

// Why a text is not a frame. Callers drop such a frame; the error is never shown or logged.
struct StompFrameError {
    enum class Kind : std::uint8_t { Empty, NoNewline, UnknownCommand };
    Kind kind;
    // UnknownCommand only: the first line as received, trailing CRs included.
    std::string command_line;
};

StompFrame make(StompCommand command);
// Sets (or replaces) one header and hands the frame back, so calls chain. The value is taken
// over when given as an owned string, copied otherwise.
StompFrame with_header(StompFrame frame, std::string_view name, std::string value);

std::variant<StompFrame, StompFrameError> parse(std::string_view text);
std::string serialize(const StompFrame& frame);

}  // namespace folioark::stomp::frame
