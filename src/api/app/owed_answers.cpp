/*
 * Keeps one process-wide count of live `Owed` objects: each handle from `owe_answer` adds one
 * until its last copy goes, and `owed_answers_sent` polls for zero.
 */
#include "api/app/owed_answers.hpp"

#include <atomic>
#include <cstdint>

namespace folioark::api {

namespace {

std::atomic<std::int64_t>& owed() {
    static std::atomic<std::int64_t> count{0};
    return count;
}

struct Owed {
    Owed() { owed().fetch_add(1); }
    ~Owed() { owed().fetch_sub(1); }
    Owed(const Owed&) = delete;
    Owed& operator=(const Owed&) = delete;
};

}  // namespace

OwedAnswer owe_answer() { return std::make_shared<const Owed>(); }

runtime::Task<bool> owed_answers_sent(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The count is looked at before the deadline, so with nothing owed even a zero `within` gives
    // true.
    while (owed().load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    co_return true;
}

}  // namespace folioark::api
