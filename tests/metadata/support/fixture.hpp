#pragma once
// The loopback stand-in for the providers' outside services (fixture_server.py), its records
// of what was sent, a clock that tests step by hand, and a capture of log events.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "platform/log/log.hpp"
#include "support/line_peer.hpp"
#include "support/peer.hpp"

#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace folioark::metadata::testing {

// Started on first use, so that a test run that needs no server starts none.
class FixtureServer {
public:
    bool started() {
        if (!tried_) {
            tried_ = true;
            started_ = peer_.start({"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/metadata/support/fixture_server.py"});
            if (started_) base_ = "http://127.0.0.1:" + std::to_string(peer_.announcement().at("port").get<int>());
        }
        return started_;
    }
    // "http://127.0.0.1:PORT", without a final "/".
    const std::string& base() {
        started();
        return base_;
    }

    void route(nlohmann::json route) {
        route["op"] = "route";
        if (started()) peer_.ask(route);
    }
    nlohmann::json requests() { return started() ? peer_.ask({{"op", "requests"}}).at("requests") : nlohmann::json::array(); }
    void clear() {
        if (started()) peer_.ask({{"op", "clear"}});
    }

    // Every provider pointed at this server.
    ProviderEndpoints endpoints() {
        started();
        ProviderEndpoints e;
        e.google_books = base_;
        e.ranobedb = base_ + "/api/v0/";
        e.ranobedb_images = base_ + "/images/";
        e.douban = base_;
        e.douban_search = base_;
        e.douban_book = base_;
        e.lubimyczytac = base_;
        e.duckduckgo = base_;
        e.audnexus = base_;
        e.audible = base_;
        e.comicvine = base_ + "/api";
        e.amazon = base_;
        e.hardcover = base_ + "/v1/graphql";
        e.hardcover_website = base_;
        e.goodreads = base_;
        e.goodreads_graphql = base_ + "/graphql";
        e.allow_redirect = public_stand_in;
        return e;
    }

    // The redirect check the providers get here: this server (on 127.0.0.1) plays the public
    // sites, every other address is internal, 127.0.0.2 for one.
    static bool public_stand_in(const ::sockaddr& address) {
        if (address.sa_family != AF_INET) return false;
        return ntohl(reinterpret_cast<const ::sockaddr_in&>(address).sin_addr.s_addr) == INADDR_LOOPBACK;
    }

private:
    folioark::testing::LinePeer peer_;
    bool tried_ = false;
    bool started_ = false;
    std::string base_;
};

// Value of the first header of that (lower-case) name in a recorded request.
inline std::string header_of(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request.at("headers")) {
        if (h.at(0) == name) return h.at(1);
    }
    return {};
}

// Time stands still until a test or a sleeper moves it; every sleep is recorded and
// returns at once, having moved the clock by its length.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t start_ms = 1'700'000'000'000ULL) : now_(start_ms) {}
    std::uint64_t now_millis() const override {
        std::lock_guard g(mutex_);
        return now_;
    }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
        {
            std::lock_guard g(mutex_);
            sleeps_.push_back(duration);
            now_ += static_cast<std::uint64_t>(duration.count());
        }
        co_return;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard g(mutex_);
        now_ += static_cast<std::uint64_t>(d.count());
    }
    void set(std::uint64_t ms) {
        std::lock_guard g(mutex_);
        now_ = ms;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard g(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::uint64_t now_;
    mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// Log events of targets beginning with a prefix, as "LEVEL message key=value ...".
class LogCapture {
public:
    explicit LogCapture(std::string prefix = "folioark_metadata") : prefix_(std::move(prefix)) {
        id_ = log::add_sink(&sink, this);
    }
    ~LogCapture() { log::remove_sink(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard g(mutex_);
        return lines_;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

private:
    static void sink(const log::Event& e, void* self) {
        auto* c = static_cast<LogCapture*>(self);
        if (e.target.substr(0, c->prefix_.size()) != c->prefix_) return;
        std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard g(c->mutex_);
        c->lines_.push_back(std::move(line));
    }

    std::string prefix_;
    int id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace folioark::metadata::testing

// Ends the test when the fixture server could not start (python3 comes with scripts/setup).
#define FOLIOARK_REQUIRE_FIXTURE(server)                                                                     \
    do {                                                                                                       \
        if (!(server).started()) FOLIOARK_PEER_MISSING("python3 could not start the metadata fixture server"); \
    } while (0)
