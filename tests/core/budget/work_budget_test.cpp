/*
 * Spends small fixed amounts on budgets, directly on the test's own thread, and compares the
 * refusal text or the totals with exact values. The later tests check how limits are derived from
 * a file's size, including a path that cannot be read.
 */
#include "core/budget/work_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace folioark::core::budget {
namespace {

// Only BudgetExceeded becomes text; another exception escapes and fails the test.
std::string refusal(const std::function<void()>& spend) {
    try {
        spend();
    } catch (const BudgetExceeded& e) {
        return e.what();
    }
    return "(not refused)";
}

TEST(WorkBudget, EachBoundAllowsItsLimitExactlyAndRefusesOneMoreNamingItself) {
    struct Case {
        const char* name;
        std::function<void(WorkBudget&, std::uint64_t)> spend;
        std::string text;
    };
    const Case cases[] = {
        {"bytes", [](WorkBudget& b, std::uint64_t n) { b.inflate(n); }, "Archive inflates past 100 bytes"},
        {"items", [](WorkBudget& b, std::uint64_t n) { b.keep(n); }, "Archive holds more than 100 items"},
        {"steps", [](WorkBudget& b, std::uint64_t n) { b.work(n); }, "Archive takes more than 100 steps to read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkBudget budget({100, 100, 100}, "Archive");
        // 60 + 40 lands exactly on 100; a bound that refused at its limit would throw here,
        // outside refusal().
        c.spend(budget, 60);
        c.spend(budget, 40);
        // In 64 bits 100 + UINT64_MAX wraps to 99, which a plain sum check would let through.
        EXPECT_EQ(refusal([&] { c.spend(budget, 1); }), c.text);
        // A refused amount is not counted, and a huge one cannot wrap the total around.
        EXPECT_EQ(refusal([&] { c.spend(budget, UINT64_MAX); }), c.text);
    }
}

// Each bound is filled to its limit, so with a shared total the second call would already throw.
TEST(WorkBudget, TheBoundsAreCountedApart) {
    WorkBudget budget({10, 10, 10}, "EPUB");
    budget.inflate(10);
    budget.keep(10);
    budget.work(10);
    EXPECT_EQ(budget.spent().bytes, 10u);
    EXPECT_EQ(budget.spent().items, 10u);
    EXPECT_EQ(budget.spent().steps, 10u);
}

TEST(WorkBudget, LimitsGrowWithTheFileBetweenTheirFloorsAndCeilings) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    const auto small = limits_for_size(1000);
    EXPECT_EQ(small.bytes, 512 * MiB);
    EXPECT_EQ(small.items, 4'000'000u);
    EXPECT_EQ(small.steps, 256'000'000u);
    // The bytes expected here are 16 times the file's size and the steps 64 times.
    const auto large = limits_for_size(100 * MiB);
    EXPECT_EQ(large.bytes, 1600 * MiB);
    EXPECT_EQ(large.items, 16'000'000u);
    EXPECT_EQ(large.steps, 6400 * MiB);
    // No product wraps around for an absurd size.
    EXPECT_EQ(limits_for_size(UINT64_MAX).bytes, UINT64_MAX);
}

TEST(WorkBudget, AFileThatCannotBeReadGetsTheFloor) {
    // A missing file must not throw here: it counts as size 0.
    const auto budget = WorkBudget::for_file("/nonexistent/folioark-budget-test", "PDF");
    EXPECT_EQ(budget.limits().bytes, limits_for_size(0).bytes);
    EXPECT_EQ(budget.subject(), "PDF");
}

}  // namespace
}  // namespace folioark::core::budget
