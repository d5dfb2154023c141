/*
 * Converts between the text of one WebSocket message and a StompFrame. Parsing cuts the text into
 * a command line, a header block and a body, working on views of the input and copying into owned
 * strings only what the result keeps. Serializing writes the same layout back and ends it with a
 * NUL, which parsing strips again. Both directions share one table of command words, indexed by
 * the enum's value.
 */
#include "stomp/frame.hpp"

#include <array>

namespace folioark::stomp::frame {

namespace {

// Must stay in the order of StompCommand: the index is cast to the enum and back.
constexpr std::array<std::string_view, 10> kCommandTexts = {
    "CONNECT", "STOMP", "SUBSCRIBE", "UNSUBSCRIBE", "SEND", "DISCONNECT", "CONNECTED", "MESSAGE", "RECEIPT", "ERROR",
};

std::string_view strip_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

void read_headers(std::string_view block, Headers& headers) {
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
        line = strip_trailing(line, '\r');
        // Only the first colon splits, so "destination:/a:b" yields the value "/a:b". A line
        // without a colon is skipped.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.insert_or_assign(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
}

}  // namespace

std::string_view command_text(StompCommand command) { return kCommandTexts[static_cast<std::size_t>(command)]; }

// The pointer refers into this frame's map, so it must not outlive the frame.
const std::string* StompFrame::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

StompFrame make(StompCommand command) { return StompFrame{command, {}, std::nullopt}; }

StompFrame with_header(StompFrame frame, std::string_view name, std::string value) {
    frame.headers.insert_or_assign(std::string(name), std::move(value));
    return frame;
}

std::variant<StompFrame, StompFrameError> parse(std::string_view text) {
    // A lone heart-beat "\n" survives this, then fails below as UnknownCommand with an empty
    // command line.
    text = strip_trailing(text, '\0');
    if (text.empty()) return StompFrameError{StompFrameError::Kind::Empty, {}};
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return StompFrameError{StompFrameError::Kind::NoNewline, {}};
    std::string_view command_line = text.substr(0, lf);
    std::string_view rest = text.substr(lf + 1);

    std::string_view word = strip_trailing(command_line, '\r');
    StompFrame frame;
    bool known = false;
    for (std::size_t i = 0; i < kCommandTexts.size(); ++i) {
        if (kCommandTexts[i] == word) {
            frame.command = static_cast<StompCommand>(i);
            known = true;
            break;
        }
    }
    if (!known) return StompFrameError{StompFrameError::Kind::UnknownCommand, std::string(command_line)};

    std::string_view header_block;
    std::optional<std::string_view> body;
    // No headers. Tested before the searches below, or "SEND\n\na\n\nb" would be split at the
    // blank line inside its body.
    if (rest.starts_with("\n")) {
        body = rest.substr(1);
    } else if (rest.starts_with("\r\n")) {
        body = rest.substr(2);
    } else if (std::size_t sep = rest.find("\n\n"); sep != std::string_view::npos) {
        header_block = rest.substr(0, sep);
        body = rest.substr(sep + 2);
    } else if (std::size_t crsep = rest.find("\r\n\r\n"); crsep != std::string_view::npos) {
        header_block = rest.substr(0, crsep);
        body = rest.substr(crsep + 4);
    } else {
        // Without a blank line everything left is headers and the body stays absent.
        header_block = rest;
    }
    read_headers(header_block, frame.headers);
    if (body && !body->empty()) frame.body = std::string(*body);
    return frame;
}

std::string serialize(const StompFrame& frame) {
    std::string_view command = command_text(frame.command);
    // The 3 covers the LF after the command, the blank line's LF and the final NUL; the 2 per
    // header is its colon and LF.
    std::size_t size = command.size() + 3 + (frame.body ? frame.body->size() : 0);
    for (const auto& [name, value] : frame.headers) size += name.size() + value.size() + 2;
    std::string out;
    out.reserve(size);
    out.append(command);
    out.push_back('\n');
    for (const auto& [name, value] : frame.headers) {
        out.append(name);
        out.push_back(':');
        out.append(value);
        out.push_back('\n');
    }
    out.push_back('\n');
    if (frame.body) out.append(*frame.body);
    out.push_back('\0');
    return out;
}

}  // namespace folioark::stomp::frame
