#include "platform/runtime/file_work.hpp"
#include "platform/runtime/places.hpp"
#include "support/tested_places.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace folioark::runtime {
namespace {

using testing::settle;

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

Task<void> held_job(Door& door, std::atomic<int>& ran, std::int64_t user = 0) {
    auto job = [&door, &ran] {
        door.wait();
        ++ran;
    };
    co_await file_work(job, FileWorkFor({}, user));
}

// With every thread busy, a job whose requester is gone leaves the queue and never runs, and
// jobs past the queue's length are refused at once instead of waiting.
TEST(FileWork, QueuedJobsOfAGoneClientNeverRunAndAFullQueueRefuses) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Door door;
        std::atomic<int> ran{0};
        const auto threads = static_cast<int>(file_work_pool_size());
        for (int i = 0; i < threads; ++i) spawn(ex, held_job(door, ran), "holder");
        co_await settle([&] { return door.waiting.load() == threads; });

        const auto before = file_work_counts();
        CancellationToken gone;
        std::atomic<int> abandoned_ran{0};
        std::optional<bool> abandoned_cancelled;
        auto abandoned = [&]() -> Task<void> {
            auto job = [&abandoned_ran] { ++abandoned_ran; };
            try {
                co_await file_work(job, gone);
                abandoned_cancelled = false;
            } catch (const Cancelled&) {
                abandoned_cancelled = true;
            }
        };
        spawn(ex, abandoned(), "abandoned");
        co_await settle([&] { return file_work_counts().waiting == 1; });
        gone.cancel();
        co_await settle([&] { return abandoned_cancelled.has_value(); });
        EXPECT_TRUE(*abandoned_cancelled);
        EXPECT_EQ(file_work_counts().given_up, before.given_up + 1);

        // Fill the queue; the next one is refused without waiting.
        for (std::size_t i = 0; i < place_row(Place::FileWork).queue; ++i) spawn(ex, held_job(door, ran), "queued");
        co_await settle([&] { return file_work_counts().waiting == place_row(Place::FileWork).queue; });
        bool refused = false;
        try {
            auto job = [] {};
            co_await file_work(job);
        } catch (const FileWorkBusy&) {
            refused = true;
        }
        EXPECT_TRUE(refused);

        door.open();
        co_await settle([&] { return ran.load() == threads + static_cast<int>(place_row(Place::FileWork).queue); });
        co_await settle([&] { return file_work_counts().running == 0 && file_work_counts().waiting == 0; });
        EXPECT_EQ(abandoned_ran.load(), 0);
    }());
}

// One user's loop over a costly file holds at most their share of the threads and of the queue:
// their jobs past it wait behind their own, the ones past the queue's share are refused, and
// another user's job, and the server's own, run at once meanwhile.
TEST(FileWork, OneUserHoldsOnlyTheirShare) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Door door;
        std::atomic<int> ran{0};
        const auto share = static_cast<int>(place_row(Place::FileWork).share);
        EXPECT_LT(share, static_cast<int>(file_work_pool_size()));
        constexpr std::int64_t looping = 7;
        const int jobs = share + static_cast<int>(place_row(Place::FileWork).caller_queue);
        for (int i = 0; i < jobs; ++i) spawn(ex, held_job(door, ran, looping), "looping reader");
        co_await settle([&] {
            return door.waiting.load() == share && file_work_counts().waiting == place_row(Place::FileWork).caller_queue;
        });
        bool refused = false;
        try {
            auto job = [] {};
            co_await file_work(job, FileWorkFor({}, looping));
        } catch (const FileWorkBusy&) {
            refused = true;
        }
        EXPECT_TRUE(refused);

        auto other = [] { return std::string("another reader's page"); };
        EXPECT_EQ(co_await file_work(other, FileWorkFor({}, 8)), "another reader's page");
        auto own = [] { return 1; };
        EXPECT_EQ(co_await file_work(own), 1);
        EXPECT_EQ(door.waiting.load(), share) << "the looping reader's jobs past its share stay queued";

        door.open();
        co_await settle([&] { return ran.load() == jobs; });
        co_await settle([&] { return file_work_counts().running == 0 && file_work_counts().waiting == 0; });
    }());
}

// The piece of an answer whose head has gone out, with its user's share and the whole queue
// full: a new job of the user is refused, the piece waits its turn and runs once the share
// frees, as a 200 under way must not be cut short. A place that is not held makes no piece.
TEST(FileWork, APieceOfAnAnswerUnderWayWaitsWhereANewJobIsRefused) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Door door;
        std::atomic<int> ran{0};
        const auto share = static_cast<int>(place_row(Place::FileWork).share);
        constexpr std::int64_t reader = 7;
        const int jobs = share + static_cast<int>(place_row(Place::FileWork).caller_queue);
        for (int i = 0; i < jobs; ++i) spawn(ex, held_job(door, ran, reader), "reader's share");
        co_await settle([&] {
            return door.waiting.load() == share && file_work_counts().waiting == place_row(Place::FileWork).caller_queue;
        });
        // The other threads and the rest of the queue, by the server's own work (no share).
        const int others = static_cast<int>(file_work_pool_size()) - share;
        for (int i = 0; i < others; ++i) spawn(ex, held_job(door, ran), "server's work");
        co_await settle([&] { return door.waiting.load() == share + others; });
        const int rest = static_cast<int>(place_row(Place::FileWork).queue - place_row(Place::FileWork).caller_queue);
        for (int i = 0; i < rest; ++i) spawn(ex, held_job(door, ran), "server's queued work");
        co_await settle([&] { return file_work_counts().waiting == place_row(Place::FileWork).queue; });
        const int held = jobs + others + rest;

        const auto refused = [&](FileWorkFor requester) -> Task<bool> {
            try {
                auto job = [] {};
                co_await file_work(job, std::move(requester));
            } catch (const FileWorkBusy&) {
                co_return true;
            }
            co_return false;
        };
        EXPECT_TRUE(co_await refused(FileWorkFor({}, reader))) << "a new job past the share";
        EXPECT_TRUE(co_await refused(FileWorkFor::piece_of(OpenFilePlace(), {}, reader))) << "no place held";

        const auto place = co_await open_files().take(CallerKey::user(7));
        std::optional<std::string> piece;
        auto reading = [&]() -> Task<void> {
            auto job = [] { return std::string("the page's next piece"); };
            piece = co_await file_work(job, FileWorkFor::piece_of(place, {}, reader));
        };
        spawn(ex, reading(), "piece under way");
        co_await settle([&] { return file_work_counts().waiting == place_row(Place::FileWork).queue + 1; });
        EXPECT_FALSE(piece) << "the piece waits its turn";
        door.open();
        co_await settle([&] { return piece.has_value(); });
        EXPECT_EQ(*piece, "the page's next piece");
        co_await settle([&] { return ran.load() == held; });
        co_await settle([&] { return file_work_counts().running == 0 && file_work_counts().waiting == 0; });
    }());
}

// A running job sees its requester leave and may stop; it ends as Cancelled, counted as stopped.
TEST(FileWork, ARunningJobSeesItsClientLeave) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_FALSE(file_work_stopped()) << "off the pool nothing is stopped";
        CancellationToken gone;
        std::atomic<bool> started{false};
        std::optional<bool> cancelled;
        const auto before = file_work_counts();
        auto reading = [&]() -> Task<void> {
            auto job = [&started] {
                started = true;
                // Bounded: a job that never saw the cancellation ends the test as a failure.
                for (long i = 0; i < 4'000'000'000L; ++i) throw_if_file_work_stopped();
            };
            try {
                co_await file_work(job, gone);
                cancelled = false;
            } catch (const Cancelled&) {
                cancelled = true;
            }
        };
        spawn(ex, reading(), "reading");
        co_await settle([&] { return started.load(); });
        gone.cancel();
        co_await settle([&] { return cancelled.has_value(); });
        EXPECT_TRUE(*cancelled);
        EXPECT_EQ(file_work_counts().stopped, before.stopped + 1);
        EXPECT_EQ(file_work_counts().running, 0u);
    }());
}

// A job's value and its failure come back to the caller.
TEST(FileWork, ValuesAndFailuresComeBack) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto answer = [] { return std::string("forty-two"); };
        EXPECT_EQ(co_await file_work(answer), "forty-two");
        bool thrown = false;
        try {
            auto failing = []() -> int { throw std::runtime_error("unreadable"); };
            co_await file_work(failing);
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "unreadable";
        }
        EXPECT_TRUE(thrown);
    }());
}

// A job that comes to a place when none is free gives its thread back: it waits for the place
// without a thread, in the gate's queue, while another job runs on the thread it left; once it
// has the place it runs again from its start, holding it.
TEST(FileWork, AJobWantingAPlaceGivesItsThreadBackAndRunsAgainHoldingOne) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        PlaceGate gate(TestedPlaces::of(1));
        std::optional<PlaceGate::Place> held = co_await gate.take();
        std::atomic<int> runs{0};
        std::optional<bool> placed;
        auto reading = [&]() -> Task<void> {
            auto job = [&gate, &runs] {
                ++runs;
                return static_cast<bool>(file_work_place(gate));
            };
            placed = co_await file_work(job, FileWorkFor({}, 7));
        };
        spawn(ex, reading(), "wants a place");
        co_await settle([&] { return gate.waiting_tasks() == 1; });
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(gate.waiting_threads(), 0u);
        // Every thread is free for other work meanwhile, another user's and this one's.
        std::atomic<std::size_t> others{0};
        const std::size_t threads = file_work_pool_size();
        Door door;
        auto other = [&door, &others](std::int64_t user) -> Task<void> {
            auto job = [&door, &others] {
                ++others;
                door.wait();
            };
            co_await file_work(job, FileWorkFor({}, user));
        };
        for (std::size_t i = 0; i < threads; ++i) spawn(ex, other(100 + static_cast<std::int64_t>(i)), "other work");
        co_await settle([&] { return others == threads; });
        EXPECT_FALSE(placed.has_value());
        door.open();
        held.reset();
        co_await settle([&] { return placed.has_value(); });
        EXPECT_TRUE(*placed);
        EXPECT_EQ(runs.load(), 2);
        co_await settle([&] { return gate.in_use() == 0 && file_work_counts().running == 0; });
    }());
}

// A job holding its place (taken before its thread) decodes picture after picture in it: a
// place it frees comes back to it, not to a task waiting in the gate's queue, which is served
// once the job has ended. Asking for a second place while the first is still out is refused.
TEST(FileWork, AJobsFreedPlaceComesBackToItAndASecondOneIsRefused) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        PlaceGate gate(TestedPlaces::of(1));
        Door door;
        std::atomic<int> taken{0};
        std::optional<bool> done;
        auto pages = [&]() -> Task<void> {
            auto job = [&gate, &door, &taken] {
                for (int page = 0; page < 3; ++page) {
                    if (file_work_place(gate)) ++taken;
                    if (page == 0) door.wait();
                }
            };
            co_await file_work_holding(gate, job, FileWorkFor({}, 7));
            done = true;
        };
        spawn(ex, pages(), "pages");
        co_await settle([&] { return door.waiting == 1; });
        std::optional<bool> served;
        auto another = [&]() -> Task<void> {
            auto place = co_await gate.take({}, 8);
            served = static_cast<bool>(place);
        };
        spawn(ex, another(), "another user");
        co_await settle([&] { return gate.waiting_tasks() == 1; });
        door.open();
        co_await settle([&] { return done.has_value(); });
        EXPECT_EQ(taken.load(), 3);
        co_await settle([&] { return served.has_value(); });
        EXPECT_TRUE(*served);

        bool refused = false;
        try {
            auto two = [&gate] {
                PlaceGate::Place first = file_work_place(gate);
                PlaceGate::Place second = file_work_place(gate);
            };
            co_await file_work_holding(gate, two);
        } catch (const std::logic_error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        co_await settle([&] { return gate.in_use() == 0; });
    }());
}

// On a worker of the runtime or a thread of a blocking pool, waiting for a place is refused at
// once, whatever the places: only a thread of no pool waits for one.
TEST(FileWork, NoThreadOfThePoolsWaitsForAPlace) {
    PlaceGate gate(TestedPlaces::of(1));
    Runtime rt(2);
    rt.block_on([&gate]() -> Task<void> {
        for (const bool on_blocking_pool : {false, true}) {
            bool refused = false;
            auto take = [&gate, &refused] {
                try {
                    (void)file_work_place(gate);
                } catch (const std::logic_error&) {
                    refused = true;
                }
            };
            if (on_blocking_pool) co_await blocking(take);
            else take();
            EXPECT_TRUE(refused) << (on_blocking_pool ? "blocking pool" : "worker");
        }
        EXPECT_EQ(gate.in_use(), 0u);
    }());
    EXPECT_TRUE(static_cast<bool>(file_work_place(gate))) << "a thread of no pool waits for its place";
}

}  // namespace
}  // namespace folioark::runtime
