/*
 * Drives the WebSocket endpoint with real clients. The networked tests start an in-process server
 * on a loopback port, run a Python or curl process against it, and compare that process's output
 * with an exact text. The endpoint is steered by message text: three command words make it ping,
 * report or close, and any other message is echoed. The choice of subprotocol is also checked
 * directly, without a server.
 */
#include "platform/http/websocket.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace folioark::http {
namespace {

using testing::run_process;
using testing::TestServer;

std::string script() { return std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/ws_client.py"; }

// An endpoint shaped like the event socket: three STOMP versions, 131072-byte messages.
Router ws_router() {
    Router r;
    r.get("/ws", [](Request& req) -> Task<Response> {
        // The protocols stand in order of the server's preference, which the SubProtocol cases
        // rely on. The size test probes this same limit, so the two numbers must change together.
        WebSocketOptions options{{"v12.stomp", "v11.stomp", "v10.stomp"}, 131072};
        co_return websocket_upgrade(req, options, [](WebSocket ws) -> Task<void> {
            struct Seen {
                std::mutex mutex;
                std::string text;
            };
            // Shared between the control callback and the read loop; the callback holds its own
            // reference, so the record stays alive as long as the callback does.
            auto seen = std::make_shared<Seen>();
            ws.on_control([seen](WebSocket::Control c, std::string_view payload) {
                std::lock_guard g(seen->mutex);
                seen->text += (c == WebSocket::Control::ping ? "ping:" : c == WebSocket::Control::pong ? "pong:" : "close:");
                seen->text += std::string(payload) + ";";
            });
            // An empty result from `read` ends the loop and with it the handler.
            while (auto m = co_await ws.read()) {
                if (m->data == "ping-me") {
                    co_await ws.ping("srv");
                    co_await ws.send_text("pinged");
                } else if (m->data == "report") {
                    std::lock_guard g(seen->mutex);
                    co_await ws.send_text(seen->text);
                } else if (m->data == "close-me") {
                    co_await ws.close();
                } else {
                    co_await ws.send_text(std::move(m->data));
                }
            }
        });
    });
    return r;
}

std::string ws_url(const TestServer& s) { return "ws://127.0.0.1:" + std::to_string(s.port()) + "/ws"; }

// An empty `arg` is left out of argv altogether, which is why the case that offers no protocol
// passes "-" and not an empty string.
std::string run_client(const TestServer& s, std::string scenario, std::string arg = "") {
    std::vector<std::string> argv{"/usr/bin/python3", script(), scenario, ws_url(s)};
    if (!arg.empty()) argv.push_back(arg);
    auto res = run_process(argv, 60);
    // A failed client shows its stderr here, and its output is still returned for the caller's own
    // comparison.
    EXPECT_EQ(res.exit_code, 0) << res.err;
    return res.out;
}

struct ProtocolCase {
    const char* name;
    const char* offered;
    const char* chosen;
};

class SubProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(SubProtocol, ServerOrderWins) {
    TestServer server(ws_router());
    EXPECT_EQ(run_client(server, "protocols", GetParam().offered), std::string(GetParam().chosen) + "\n");
}

INSTANTIATE_TEST_SUITE_P(WebSocket, SubProtocol,
                         ::testing::Values(ProtocolCase{"server_preference_over_client_order", "v10.stomp,v12.stomp", "v12.stomp"},
                                           ProtocolCase{"only_one_offered", "v11.stomp", "v11.stomp"},
                                           ProtocolCase{"unknown_only_still_upgrades", "mqtt", "none"},
                                           ProtocolCase{"none_offered_still_upgrades", "-", "none"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocket, ChoiceTrimsBlanksAndIgnoresUnreadableHeaders) {
    const std::vector<std::string> order{"v12.stomp", "v11.stomp", "v10.stomp"};
    EXPECT_EQ(choose_subprotocol(" v10.stomp ,x", order), "v10.stomp");
    // One byte outside ASCII spoils the whole header, so even the name in front of it is not
    // matched.
    EXPECT_EQ(choose_subprotocol("v10.stomp\xff", order), std::nullopt);
    EXPECT_EQ(choose_subprotocol(std::nullopt, order), std::nullopt);
}

// 1009 is the protocol's status for a message too big to process.
TEST(WebSocket, MessageOfExactlyTheLimitPassesAndOneByteMoreCloses) {
    TestServer server(ws_router());
    EXPECT_EQ(run_client(server, "size", "131072"), "echo 131072\n");
    EXPECT_EQ(run_client(server, "size", "131073"), "closed 1009\n");
}

TEST(WebSocket, PingAndPongReachTheApplication) {
    TestServer server(ws_router());
    // The ping's payload is the client's; "srv" is what the endpoint put in its own ping, come
    // back in the pong.
    EXPECT_EQ(run_client(server, "control"), "ping:cli;pong:srv;\n");
}

TEST(WebSocket, CloseCarriesNoStatusCode) {
    TestServer server(ws_router());
    // 1005: the close frame came without a code.
    EXPECT_EQ(run_client(server, "close"), "closed 1005\n");
}

TEST(WebSocket, PlainGetIsRefusedWithoutUpgrading) {
    TestServer server(ws_router());
    // curl's `-w` text follows the body, so one comparison covers both the refusal's text and its
    // status.
    auto res = run_process({"curl", "-sS", "-w", " %{http_code}", server.url("/ws")});
    EXPECT_EQ(res.out, "WebSocket upgrade needs `Connection: upgrade` 400");
}

}  // namespace
}  // namespace folioark::http
