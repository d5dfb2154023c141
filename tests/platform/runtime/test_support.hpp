#pragma once
// Helpers that let runtime tests wait for a state instead of for wall-clock time, so they
// hold on a loaded 2-core machine and under the sanitizers.

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace folioark::runtime::testing {

// Lets every task that is ready run once before the caller goes on.
inline Task<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Yields until `done()` holds; a bounded number of rounds, then the test fails.
template <typename Pred>
Task<void> settle(Pred done, int max_rounds = 200000) {
    for (int i = 0; i < max_rounds && !done(); ++i) co_await yield();
    EXPECT_TRUE(done()) << "state not reached after " << max_rounds << " rounds";
}

// Collects the events that pass the log filter while it lives.
class CapturedLog {
public:
    CapturedLog() : id_(log::add_sink(&CapturedLog::sink, this)) {}
    ~CapturedLog() { log::remove_sink(id_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Lines as "target: message key=value …".
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        std::lock_guard guard(mutex_);
        for (const auto& l : lines_) {
            if (l == line) return true;
        }
        return false;
    }

private:
    static void sink(const log::Event& e, void* self) {
        auto* captured = static_cast<CapturedLog*>(self);
        std::string line = std::string(e.target) + ": " + std::string(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard guard(captured->mutex_);
        captured->lines_.push_back(std::move(line));
    }
    int id_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace folioark::runtime::testing
