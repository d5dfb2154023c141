#pragma once
// A fresh work budget of the smallest file's limits, for tests that hand bytes to a reader
// directly rather than through a file's read.

#include "core/budget/work_budget.hpp"

#include <optional>

namespace folioark::media::testing {

inline core::budget::WorkBudget& fresh_budget() {
    thread_local std::optional<core::budget::WorkBudget> budget;
    budget.emplace(core::budget::limits_for_size(0), "Test");
    return *budget;
}

}  // namespace folioark::media::testing
