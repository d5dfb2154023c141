#include "core/query/magic_shelf_budget.hpp"

#include <algorithm>
#include <set>

namespace folioark::core::query::magic_shelf_budget {

namespace {
// Fewer steps than the connection counts between two looks would stop a shelf at its first.
constexpr std::uint64_t least_steps = 4096;

using Duration = std::chrono::steady_clock::duration;
}  // namespace

std::string_view describe(LeftOut why) {
    switch (why) {
        case LeftOut::OwnerSpent: return "its owner's shelves have used what they may cost this answer";
        case LeftOut::TooCostly: return "its rule costs more than it may";
    }
    return "";
}

ShelfBudget::ShelfBudget(std::int64_t caller, std::span<const std::int64_t> owners, Bounds bounds)
    : caller_(caller), bounds_(bounds) {
    std::set<std::int64_t> others;
    for (const std::int64_t owner : owners) {
        if (owner != caller) others.insert(owner);
    }
    const auto n = std::max<std::size_t>(others.size(), 1);
    each_other_owner_ = {std::min(bounds.one_owner.steps, bounds.others.steps / n),
                         std::min(bounds.one_owner.time, std::chrono::milliseconds(bounds.others.time.count() / static_cast<long>(n)))};
}

ShelfCost ShelfBudget::part_of(std::int64_t owner) const { return owner == caller_ ? bounds_.own_shelves : each_other_owner_; }

ShelfBudget::Left& ShelfBudget::left_of(std::int64_t owner) {
    const ShelfCost part = part_of(owner);
    return owners_.try_emplace(owner, Left{part.steps, std::chrono::duration_cast<Duration>(part.time)}).first->second;
}

std::optional<db::Connection::WorkLimit> ShelfBudget::take(std::int64_t owner, LeftOut& why) {
    const std::lock_guard lock(mutex_);
    Left& left = left_of(owner);
    if (left.steps < least_steps || left.time <= Duration::zero()) {
        why = LeftOut::OwnerSpent;
        return std::nullopt;
    }
    Left grant = left;
    if (owner == caller_) {
        grant.steps = std::min(grant.steps, bounds_.own_shelf.steps);
        grant.time = std::min(grant.time, std::chrono::duration_cast<Duration>(bounds_.own_shelf.time));
    }
    left.steps -= grant.steps;
    left.time -= grant.time;
    return db::Connection::WorkLimit{grant.steps, grant.time};
}

void ShelfBudget::give_back(std::int64_t owner, const db::Connection::WorkLimit& granted,
                            const db::Connection::WorkDone& done) {
    const std::uint64_t steps = granted.steps.value_or(0);
    const Duration time = granted.time.value_or(Duration::zero());
    const std::lock_guard lock(mutex_);
    Left& left = left_of(owner);
    left.steps += steps - std::min(steps, done.steps);
    left.time += std::max(Duration::zero(), time - done.time);
}

}  // namespace folioark::core::query::magic_shelf_budget
