#include "core/budget/work_budget.hpp"

#include "platform/runtime/stop_point.hpp"

#include <algorithm>
#include <system_error>

namespace folioark::core::budget {
namespace {

// Adds `amount` to `spent` unless that would pass `limit`; false then, with `spent` unchanged.
bool charge(std::uint64_t& spent, std::uint64_t limit, std::uint64_t amount) {
    if (amount > limit - spent) return false;
    spent += amount;
    return true;
}

// The charges come every few KiB of a stream or every element of a list, so asking at every
// 32nd keeps the question's cost out of sight while a read still stops within a few MiB; a
// charge of a MiB or more goes before work in proportion, so it asks at once.
constexpr std::uint32_t kChargesPerQuestion = 32;
constexpr std::uint64_t kLargeCharge = 1024 * 1024;

std::uint64_t times_or_max(std::uint64_t size, std::uint64_t factor) {
    return size > UINT64_MAX / factor ? UINT64_MAX : size * factor;
}

}  // namespace

WorkLimits limits_for_size(std::uint64_t file_size) {
    constexpr std::uint64_t byte_floor = 512ull * 1024 * 1024;
    constexpr std::uint64_t item_floor = 4'000'000;
    constexpr std::uint64_t item_ceiling = 16'000'000;
    constexpr std::uint64_t step_floor = 256'000'000;
    return WorkLimits{
        .bytes = std::max(byte_floor, times_or_max(file_size, 16)),
        .items = std::clamp(file_size / 2, item_floor, item_ceiling),
        .steps = std::max(step_floor, times_or_max(file_size, 64)),
    };
}

WorkBudget::WorkBudget(WorkLimits limits, std::string subject) : limits_(limits), subject_(std::move(subject)) {}

WorkBudget WorkBudget::for_file(const std::filesystem::path& path, std::string subject) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    return WorkBudget(limits_for_size(ec ? 0 : size), std::move(subject));
}

WorkBudget WorkBudget::for_size(std::uint64_t size, std::string subject) {
    return WorkBudget(limits_for_size(size), std::move(subject));
}

void WorkBudget::stop_point(std::uint64_t amount) {
    if (++charges_since_asked_ < kChargesPerQuestion && amount < kLargeCharge) return;
    charges_since_asked_ = 0;
    runtime::file_work_stop_point();
}

void WorkBudget::inflate(std::uint64_t bytes) {
    stop_point(bytes);
    if (!charge(spent_.bytes, limits_.bytes, bytes)) {
        throw BudgetExceeded(subject_ + " inflates past " + std::to_string(limits_.bytes) + " bytes");
    }
}

void WorkBudget::keep(std::uint64_t items) {
    stop_point(items);
    if (!charge(spent_.items, limits_.items, items)) {
        throw BudgetExceeded(subject_ + " holds more than " + std::to_string(limits_.items) + " items");
    }
}

void WorkBudget::work(std::uint64_t steps) {
    stop_point(steps);
    if (!charge(spent_.steps, limits_.steps, steps)) {
        throw BudgetExceeded(subject_ + " takes more than " + std::to_string(limits_.steps) + " steps to read");
    }
}

}  // namespace folioark::core::budget
