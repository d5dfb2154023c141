#pragma once
// An HTTP/1.1 client over a raw loopback socket with a small receive buffer, for the tests of
// slow readers: it reads its answer's head, then nothing more until drain(), so the server's
// answer waits in its socket and in what the server holds for it.

#include "support/h2_raw_client.hpp"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace folioark::testing {

// The most a loopback connection takes of an answer the client does not read: the server's
// send buffer, and the client's small receive buffer beside it.
inline std::size_t socket_takes() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, most = 0;
    if (!(in >> low >> initial >> most)) most = 4 << 20;
    return most + (64 << 10);
}

// Whether `raw` holds a whole chunked body, and its bytes into `out` when given.
inline bool whole_chunks(std::string_view raw, std::string* out = nullptr) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = raw.find("\r\n", at);
        if (line_end == std::string_view::npos) return false;
        std::size_t size = 0;
        if (std::from_chars(raw.data() + at, raw.data() + line_end, size, 16).ec != std::errc()) return false;
        at = line_end + 2;
        if (size == 0) return raw.substr(at).starts_with("\r\n");
        if (raw.size() < at + size + 2) return false;
        if (out) out->append(raw.substr(at, size));
        at += size + 2;
    }
}

struct HeadAndBody {
    int status = 0;
    std::string head;
    std::string body;
    std::size_t length = 0;  // as its head declares it
    bool chunked = false;

    // Whether the head holds the line `line`, its name in any case.
    bool has_header(std::string_view line) const {
        std::string lower = head;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
    }
};

// The Authorization value of a bearer token; none for no token.
inline std::string bearer(const std::string& token) { return token.empty() ? std::string() : "Bearer " + token; }

class HeadOnlyReader {
public:
    // Without an Authorization value it asks as an anonymous client of `source`'s network.
    HeadOnlyReader(std::uint16_t port, std::string_view method, std::string_view target, const std::string& authorization,
                   std::string_view body = {}, const char* source = "127.0.0.1")
        : fd_(h2::connect_from(port, source, 4096)) {
        if (fd_ < 0) return;
        timeval patience{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        h2::send_all(fd_, request + "\r\n" + std::string(body));
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = got.find("\r\n\r\n") + 4;
        reply_.head = got.substr(0, end);
        raw_ = got.substr(end);
        reply_.status = std::stoi(reply_.head.substr(9, 3));
        std::istringstream lines(reply_.head);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) reply_.length = std::stoull(line.substr(15));
            if (line.size() > 18 && strncasecmp(line.c_str(), "transfer-encoding:", 18) == 0)
                reply_.chunked = line.find("chunked") != std::string::npos;
        }
    }
    ~HeadOnlyReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeadOnlyReader(const HeadOnlyReader&) = delete;
    HeadOnlyReader& operator=(const HeadOnlyReader&) = delete;

    const HeadAndBody& reply() const { return reply_; }
    // Reads the rest of the answer, to the end its head declares.
    const HeadAndBody& drain() {
        char buf[65536];
        const auto whole = [&] { return reply_.chunked ? whole_chunks(raw_) : raw_.size() >= reply_.length; };
        while (fd_ >= 0 && !whole()) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw_.append(buf, static_cast<std::size_t>(n));
        }
        reply_.body.clear();
        if (!reply_.chunked) reply_.body = raw_;
        else if (!whole_chunks(raw_, &reply_.body)) reply_.body = "(cut) " + raw_.substr(0, 200);
        return reply_;
    }

private:
    int fd_;
    std::string raw_;
    HeadAndBody reply_;
};

}  // namespace folioark::testing
