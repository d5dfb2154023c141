/*
 * Gives the HTTP tests a server on a free loopback port, and the client sockets and raw bytes to
 * drive it by hand. A test builds a TestServer from a Router, connects to its port and writes with
 * send_all; the caller must close the descriptors that the connect functions return.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace folioark::http::testing {

Handler whole_file(std::filesystem::path path) {
    return [path = std::move(path)](Request&) -> Task<Response> {
        auto file = co_await runtime::blocking([&] { return OpenFile::open(path); });
        co_return Response::file(200, FileSlice{file, 0, file->size()}, "application/octet-stream");
    };
}

TestServer::TestServer(const Router& router, ServerOptions options) : server_(rt_.executor(), router.build(), options) {
    // Port 0 lets the system pick a free one, so servers can run side by side. The port is known
    // before start().
    port_ = server_.listen("127.0.0.1", 0);
    server_.start();
}

TestServer::~TestServer() {
    // The server stops first, while the runtime whose executor it uses is still running.
    server_.stop();
    rt_.shutdown();
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int connect_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_loopback_from(std::uint16_t port, const char* source, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP window scale is settled in the handshake.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port stays 0, so only the source address is fixed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto len = static_cast<std::uint32_t>(payload.size());
    // The length takes three bytes, highest first: 300 becomes 0, 1, 44.
    out += static_cast<char>(len >> 16);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    out += payload;
    return out;
}

}  // namespace folioark::http::testing
