#pragma once
// File-work jobs a test holds on the pool until it lets them go: a way to fill the pool, or one
// user's share of it, without guessing at time.

#include "platform/runtime/file_work.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace folioark::runtime::testing {

// A door the jobs on the pool wait at until the test opens it.
struct Door {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    std::atomic<int> waiting{0};

    void wait() {
        ++waiting;
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [this] { return opened; });
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        opened_cv.notify_all();
    }
};

// A job of `user` (0: the server's own) that waits at the door, then counts itself in `ran`.
inline Task<void> held_job(Door& door, std::atomic<int>& ran, std::int64_t user = 0) {
    auto job = [&door, &ran] {
        door.wait();
        ++ran;
    };
    co_await file_work(job, FileWorkFor({}, user));
}

}  // namespace folioark::runtime::testing
