/*
 * Registers itself as a log sink for its lifetime and lets a test query what was logged. The
 * filter and sink are process-wide state, so the destructor undoes both changes. Each event is
 * stored as one entry in three parallel vectors under a mutex, and the queries return copies.
 */
#pragma once
// Collects the log events emitted while it lives (debug level included), as
// "level target message key=value ..." lines.

#include "platform/log/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace folioark::media::test {

class LogCapture {
public:
    // The old filter is saved in the initializer list, before the body replaces it.
    LogCapture() : previous_(log::current_filter()) {
        log::init(log::Filter(log::Level::Debug));
        id_ = log::add_sink(&LogCapture::sink, this);
    }
    ~LogCapture() {
        log::remove_sink(id_);
        log::init(previous_);
    }
    // The sink is registered with this object's address, so a copy would remove the same id twice.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard g(mutex_);
        return lines_;
    }
    // Lines of events at `level` or above.
    std::vector<std::string> at_least(log::Level level) {
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        // Index i names the same event in all three vectors, which sink extends together under the
        // lock.
        for (std::size_t i = 0; i < levels_.size(); ++i) {
            if (levels_[i] >= level) out.push_back(lines_[i]);
        }
        return out;
    }
    // Lines whose message is exactly `message`.
    std::vector<std::string> with_message(const std::string& message) {
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            if (messages_[i] == message) out.push_back(lines_[i]);
        }
        return out;
    }

private:
    static void sink(const log::Event& e, void* self) {
        auto* c = static_cast<LogCapture*>(self);
        std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) + " " + std::string(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        // The line is formatted before the lock is taken, which keeps the locked part short.
        std::lock_guard g(c->mutex_);
        c->lines_.push_back(std::move(line));
        c->messages_.emplace_back(e.message);
        c->levels_.push_back(e.level);
    }

    log::Filter previous_;
    int id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> messages_;
    std::vector<log::Level> levels_;
};

}  // namespace folioark::media::test
