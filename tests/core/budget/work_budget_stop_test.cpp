// A read that charges a work budget stops once the file work it runs in is no longer wanted:
// its requester left (Cancelled) or the server stops (FileWorkBusy "The server is stopping").
// Each charge kind is driven on a real file-work thread of a real runtime.

#include "core/budget/work_budget.hpp"
#include "platform/runtime/file_work.hpp"

#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace folioark::core::budget {
namespace {

// Set once the flags are parsed: a server stop cannot be taken back in a process, so each such
// case runs in a child that re-executes the binary rather than one forked from its threads.
class BudgetStopDeathTests : public ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] ::testing::Environment* const budget_stop_death_tests =
    ::testing::AddGlobalTestEnvironment(new BudgetStopDeathTests);

enum class Charge { inflate, keep, work };

// Charges `budget` for ever in steps of one; bounded by the budget itself (2^40 steps).
void charge_until_stopped(Charge charge, std::atomic<bool>& charging) {
    WorkBudget budget(WorkLimits{1ull << 40, 1ull << 40, 1ull << 40}, "Test");
    for (;;) {
        switch (charge) {
            case Charge::inflate: budget.inflate(1); break;
            case Charge::keep: budget.keep(1); break;
            case Charge::work: budget.work(1); break;
        }
        charging = true;
    }
}

enum class Stop { client_leaves, server_stops };

// Runs the charging loop as file work, stops it once it runs, and says what came of it: "" when
// it ended as `stop` should end it and was counted as stopped.
std::string stopped_read(Charge charge, Stop stop) {
    runtime::Runtime rt(2);
    runtime::CancellationToken gone;
    std::atomic<bool> charging{false};
    std::atomic<bool> ended{false};
    std::string outcome;
    const auto before = runtime::file_work_counts();
    std::thread awaiting([&] {
        auto reading = [&]() -> runtime::Task<void> {
            auto job = [&] { charge_until_stopped(charge, charging); };
            try {
                co_await runtime::file_work(job, gone);
                outcome = "ran to its end";
            } catch (const runtime::Cancelled&) {
                outcome = "Cancelled";
            } catch (const runtime::FileWorkBusy& e) {
                outcome = std::string("FileWorkBusy: ") + e.what();
            } catch (const std::exception& e) {
                outcome = std::string("failed: ") + e.what();
            }
        };
        rt.block_on(reading());
        ended = true;
    });
    // Stopped while it runs and charges, not before it had a thread.
    const bool running = folioark::testing::comes_to_hold([&] { return charging.load() && runtime::file_work_counts().running == before.running + 1; });
    if (stop == Stop::client_leaves) gone.cancel();
    else runtime::stop_file_work();
    const bool finished = folioark::testing::comes_to_hold([&] { return ended.load(); });
    if (!finished) {
        // The loop never saw the stop: end the process rather than hang on it.
        std::cerr << "the read did not stop\n";
        std::_Exit(3);
    }
    awaiting.join();
    const auto after = runtime::file_work_counts();
    const std::string wanted = stop == Stop::client_leaves ? "Cancelled" : "FileWorkBusy: The server is stopping";
    if (!running) return "the read never ran";
    if (outcome != wanted) return "ended with " + outcome + ", not " + wanted;
    if (after.stopped != before.stopped + 1) return "not counted as stopped";
    if (after.running != before.running) return "still counted as running";
    return "";
}

TEST(WorkBudgetStop, EveryChargeStopsAReadWhoseClientLeft) {
    for (const auto charge : {Charge::inflate, Charge::keep, Charge::work}) {
        EXPECT_EQ(stopped_read(charge, Stop::client_leaves), "") << "charge " << static_cast<int>(charge);
    }
}

// In a child of its own: the stop holds for the rest of the process.
TEST(WorkBudgetStop, EveryChargeStopsAReadWhenTheServerStops) {
    for (const auto charge : {Charge::inflate, Charge::keep, Charge::work}) {
        EXPECT_EXIT(
            {
                const std::string why = stopped_read(charge, Stop::server_stops);
                std::cerr << "outcome: " << (why.empty() ? "stopped" : why) << "\n";
                std::_Exit(why.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "outcome: stopped")
            << "charge " << static_cast<int>(charge);
    }
}

}  // namespace
}  // namespace folioark::core::budget
