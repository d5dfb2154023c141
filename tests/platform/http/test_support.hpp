#pragma once
// An in-process server on an ephemeral loopback port, and a way to run real clients at it.

#include "platform/http/answer_memory.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace folioark::http::testing {

class TestServer {
public:
    explicit TestServer(const Router& router, ServerOptions options = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;
    runtime::Runtime& runtime() { return rt_; }
    const AnswerMemory& answer_memory() const { return server_.answer_memory(); }

private:
    runtime::Runtime rt_{2};
    Server server_;
    std::uint16_t port_ = 0;
};

using folioark::testing::ProcessResult;
using folioark::testing::TempDir;

inline ProcessResult run_process(std::vector<std::string> argv, int timeout_seconds = 60) {
    return folioark::testing::run_process(std::move(argv), std::nullopt, timeout_seconds);
}

// A handler that answers the whole file at `path` (opened on the blocking pool) as an
// octet stream.
Handler whole_file(std::filesystem::path path);

// Connects a plain TCP socket to the loopback port; -1 on failure.
int connect_loopback(std::uint16_t port);

// Connects from another loopback address (`source`, "127.0.0.2"): to the server, another client.
// A receive buffer above zero is set before connecting (a small one makes a slow reader).
int connect_loopback_from(std::uint16_t port, const char* source, int receive_buffer = 0);

// Sends every byte unless the peer stops taking them.
void send_all(int fd, std::string_view bytes);

// One HTTP/2 frame: the nine-byte head (length, type, flags, stream) and the payload.
std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);

}  // namespace folioark::http::testing
