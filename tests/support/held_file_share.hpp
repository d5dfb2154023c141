#pragma once
// A user's whole share of file work, threads and queue, taken by jobs of theirs that wait until
// the hold ends: what a user who loops over a costly file holds. While it is held, that user's
// next job is refused (runtime::FileWorkBusy) and another user's runs on a free thread.

#include "platform/runtime/file_work.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/condition.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace folioark::testing {

class HeldFileShare {
public:
    HeldFileShare(runtime::Runtime& rt, std::int64_t user) : state_(std::make_shared<State>()) {
        const auto threads = runtime::place_row(runtime::Place::FileWork).share;
        jobs_ = static_cast<int>(threads + runtime::place_row(runtime::Place::FileWork).caller_queue);
        for (int i = 0; i < jobs_; ++i) runtime::spawn(rt.executor(), held(state_, user), "looping user's job");
        filled_ = comes_to_hold([&] {
            return state_->waiting.load() == static_cast<int>(threads) &&
                   runtime::file_work_counts().waiting == runtime::place_row(runtime::Place::FileWork).caller_queue;
        });
    }
    // Lets the jobs end and waits (bounded) until they have.
    ~HeldFileShare() {
        {
            std::lock_guard lock(state_->mutex);
            state_->opened = true;
        }
        state_->opened_cv.notify_all();
        comes_to_hold([&] { return state_->ran.load() == jobs_; });
    }
    HeldFileShare(const HeldFileShare&) = delete;
    HeldFileShare& operator=(const HeldFileShare&) = delete;
    // Whether the jobs came to hold every thread and place of the share.
    bool filled() const { return filled_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable opened_cv;
        bool opened = false;
        std::atomic<int> waiting{0};
        std::atomic<int> ran{0};
    };
    static runtime::Task<void> held(std::shared_ptr<State> state, std::int64_t user) {
        auto job = [&state] {
            ++state->waiting;
            std::unique_lock lock(state->mutex);
            state->opened_cv.wait(lock, [&state] { return state->opened; });
            ++state->ran;
        };
        co_await runtime::file_work(job, runtime::FileWorkFor({}, user));
    }

    std::shared_ptr<State> state_;
    int jobs_ = 0;
    bool filled_ = false;
};

}  // namespace folioark::testing
