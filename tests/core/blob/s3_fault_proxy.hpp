#pragma once
// The fault-injecting proxy (tests/support/s3_fault_proxy.py) in front of the shared s3rver: a
// store pointed at endpoint() reaches s3rver through it, and the test sets what goes wrong.
//
//   S3FaultProxy proxy(peer->endpoint());
//   proxy.set_rules(R"([{"method":"PUT","action":"stall"}])");
//   ... start the operation ...
//   ASSERT_TRUE(proxy.wait_stalled(1));
//   proxy.clear();

#include "platform/http_client/child_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace folioark::core::blob::testing {

class S3FaultProxy {
public:
    explicit S3FaultProxy(const std::string& upstream)
        : process_({"python3", (std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/support/s3_fault_proxy.py").string(),
                    "--upstream", upstream, "--port-file", port_file()}) {
        auto line = process_.wait_for_line("listening on");
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
        endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    ~S3FaultProxy() {
        std::error_code ec;
        std::filesystem::remove(port_file_, ec);
    }
    S3FaultProxy(const S3FaultProxy&) = delete;
    S3FaultProxy& operator=(const S3FaultProxy&) = delete;

    const std::string& endpoint() const { return endpoint_; }

    // Replaces the rules (a JSON array of rule objects).
    void set_rules(const std::string& rules_json) { control("PUT", R"({"rules":)" + rules_json + "}"); }
    // Drops every rule and lets every stalled request go (its connection closed).
    void clear() { control("DELETE", ""); }
    // {"rules":[{..., "hits":N}], "stalled":N}
    nlohmann::json state() { return nlohmann::json::parse(control("GET", "")); }

    int hits(std::size_t rule) { return state()["rules"].at(rule).value("hits", 0); }

    // Waits (bounded) until at least `count` requests are held by a stall rule.
    bool wait_stalled(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for([&] { return state().value("stalled", 0) >= count; }, limit);
    }
    // Waits (bounded) until rule number `rule` has matched at least `count` times.
    bool wait_hits(std::size_t rule, int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for([&] { return hits(rule) >= count; }, limit);
    }

private:
    template <typename Done>
    static bool wait_for(Done done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    const std::string& port_file() {
        port_file_ = (std::filesystem::temp_directory_path() /
                      ("folioark-fault-proxy-" + std::to_string(::getpid()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".port"))
                         .string();
        return port_file_;
    }

    // One blocking HTTP/1.1 exchange with the proxy's control path; the answer's body.
    std::string control(const std::string& method, const std::string& body) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            throw std::runtime_error("fault proxy: connect failed");
        }
        std::string request = method + " /__faults__ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < request.size();) {
            auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("fault proxy: send failed");
            }
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        auto split = answer.find("\r\n\r\n");
        if (answer.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos)
            throw std::runtime_error("fault proxy: " + answer.substr(0, 200));
        return answer.substr(split + 4);
    }

    std::string port_file_;
    folioark::testing::ChildProcess process_;
    int port_ = 0;
    std::string endpoint_;
};

}  // namespace folioark::core::blob::testing
