/*
 * Pins down how STOMP frames are read by parse and written by serialize. Two helpers unwrap
 * parse's variant result, one expecting a frame and the other an error, and the tests compare the
 * fields. The last test sends a frame through both directions.
 */
#include "stomp/frame.hpp"

#include <gtest/gtest.h>

namespace folioark::stomp::frame {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Kind = StompFrameError::Kind;

StompFrame parsed(std::string_view text) {
    auto out = parse(text);
    EXPECT_TRUE(std::holds_alternative<StompFrame>(out)) << text;
    // EXPECT_TRUE does not stop the test, so a default frame is returned where std::get would
    // throw.
    return std::holds_alternative<StompFrame>(out) ? std::get<StompFrame>(out) : StompFrame{};
}

StompFrameError failed(std::string_view text) {
    auto out = parse(text);
    EXPECT_TRUE(std::holds_alternative<StompFrameError>(out)) << text;
    return std::holds_alternative<StompFrameError>(out) ? std::get<StompFrameError>(out) : StompFrameError{};
}

TEST(StompFrame, SubscribeWithLfOrCrLfLineEnds) {
    // The sv suffix keeps the closing NUL in the view; converting a plain literal would stop
    // before it.
    for (std::string_view text : {"SUBSCRIBE\nid:sub-0\ndestination:/queue/log\n\n\0"sv,
                                  "SUBSCRIBE\r\nid:sub-0\r\ndestination:/queue/log\r\n\r\n\0"sv}) {
        auto f = parsed(text);
        EXPECT_EQ(f.command, StompCommand::Subscribe);
        EXPECT_EQ(f.headers, (Headers{{"id", "sub-0"}, {"destination", "/queue/log"}}));
        EXPECT_FALSE(f.body);
    }
}

TEST(StompFrame, Failures) {
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        std::string command_line;
    };
    // Text of nothing but NULs is Empty, though it lacks an LF too; other text without an LF is
    // NoNewline even when it spells a command. Only UnknownCommand carries the first line, so a
    // lone LF gives an empty command_line.
    const Case cases[] = {
        {"empty text", "", Kind::Empty, ""},
        {"only NULs", std::string(3, '\0'), Kind::Empty, ""},
        {"no LF even with a command word", "CONNECT", Kind::NoNewline, ""},
        {"lower case", "connect\n\n", Kind::UnknownCommand, "connect"},
        {"ACK is unknown", "ACK\n\n", Kind::UnknownCommand, "ACK"},
        {"NACK is unknown", "NACK\n\n", Kind::UnknownCommand, "NACK"},
        {"BEGIN is unknown", "BEGIN\n\n", Kind::UnknownCommand, "BEGIN"},
        {"leading space", " CONNECT\n\n", Kind::UnknownCommand, " CONNECT"},
        {"leading empty line", "\nCONNECT\n\n", Kind::UnknownCommand, ""},
        {"client heart-beat", "\n", Kind::UnknownCommand, ""},
        {"CRs stay in the error", "BOGUS\r\r\n\n", Kind::UnknownCommand, "BOGUS\r\r"},
    };
    for (const auto& c : cases) {
        auto e = failed(c.text);
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.command_line, c.command_line) << c.name;
    }
}

TEST(StompFrame, HeaderLines) {
    // A header splits at its first colon, so a:b:c gives a the value b:c. Spaces stay, an empty
    // name is kept, a line without a colon is dropped, and the later rep wins.
    auto f = parsed("SEND\r\r\na:b:c\n x : y \n:empty-name\nno colon\nrep:1\nrep:2\n\n");
    EXPECT_EQ(f.command, StompCommand::Send) << "several CRs before the LF";
    EXPECT_EQ(f.headers, (Headers{{"a", "b:c"}, {" x ", " y "}, {"", "empty-name"}, {"rep", "2"}}));
}

TEST(StompFrame, Bodies) {
    EXPECT_EQ(parsed("MESSAGE\nk:v\n\nhello\nworld").body, "hello\nworld");
    EXPECT_FALSE(parsed("MESSAGE\nk:v\n\n\0\0"sv).body) << "blank line then only NULs";
    auto no_headers = parsed("SEND\n\nkey:value\n");
    EXPECT_TRUE(no_headers.headers.empty());
    EXPECT_EQ(no_headers.body, "key:value\n");
    auto crlf_blank = parsed("SEND\r\n\r\nbody");
    EXPECT_TRUE(crlf_blank.headers.empty());
    EXPECT_EQ(crlf_blank.body, "body");
    // A NUL inside does not end the frame: two frames in one message are one frame.
    const std::string two = "SEND\na:1\n\nfirst\0SEND\n\nsecond\0"s;
    // Only the NUL at the very end is cut off; the inner one stays in the body.
    EXPECT_EQ(parsed(two).body, "first\0SEND\n\nsecond"s);
    // Headers may stop without a blank line or even a last LF; the body is then absent.
    auto headers_only = parsed("UNSUBSCRIBE\nid:7");
    EXPECT_EQ(headers_only.headers, (Headers{{"id", "7"}}));
    EXPECT_FALSE(headers_only.body);
    // The declared length of 2 does not cut the body: all 15 characters come back.
    EXPECT_EQ(parsed("SEND\ncontent-length:2\n\nlonger than two").body, "longer than two");
}

TEST(StompFrame, SerializeWritesEverythingUnescaped) {
    EXPECT_EQ(serialize(make(StompCommand::Receipt)), "RECEIPT\n\n\0"s);
    auto f = with_header(make(StompCommand::Error), "message", "Invalid token: a:b\nc");
    f.body = "x";
    EXPECT_EQ(serialize(f), "ERROR\nmessage:Invalid token: a:b\nc\n\nx\0"s);
    const std::string owned = "1.2";
    auto connected = with_header(with_header(make(StompCommand::Connected), "version", owned), "heart-beat", "10000,10000");
    auto text = serialize(connected);
    // Either order passes, so the test does not depend on how Headers orders its entries.
    EXPECT_TRUE(text == "CONNECTED\nversion:1.2\nheart-beat:10000,10000\n\n\0"s ||
                text == "CONNECTED\nheart-beat:10000,10000\nversion:1.2\n\n\0"s)
        << text;
}

TEST(StompFrame, RoundTrip) {
    auto f = with_header(with_header(make(StompCommand::Message), "destination", "/queue/log"), "message-id", "9");
    f.body = R"({"a":1})";
    auto back = parsed(serialize(f));
    EXPECT_EQ(back.command, f.command);
    EXPECT_EQ(back.headers, f.headers);
    EXPECT_EQ(back.body, f.body);
}

}  // namespace
}  // namespace folioark::stomp::frame
