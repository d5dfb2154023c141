#include "core/query/magic_shelf_budget.hpp"

#include <algorithm>

namespace folioark::core::query::magic_shelf_budget {

namespace {
// Fewer steps than the connection counts between two looks would stop a shelf at its first.
constexpr std::uint64_t least_steps = 4096;
}  // namespace

std::string_view describe(LeftOut why) {
    switch (why) {
        case LeftOut::OwnerSpent: return "its owner's shelves have used what they may cost this answer";
        case LeftOut::OthersSpent: return "other users' shelves have used what they may cost this answer";
        case LeftOut::TooCostly: return "its rule costs more than it may";
    }
    return "";
}

ShelfBudget::ShelfBudget(std::int64_t caller, Bounds bounds)
    : caller_(caller), bounds_(bounds), others_(whole(bounds.others)) {}

ShelfBudget::Left ShelfBudget::whole(const ShelfCost& cost) {
    Left left{cost.steps, std::nullopt};
    if (cost.time) left.time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*cost.time);
    return left;
}

void ShelfBudget::take_off(Left& left, const Left& part) {
    left.steps -= std::min(left.steps, part.steps);
    if (left.time && part.time) *left.time = std::max(std::chrono::steady_clock::duration::zero(), *left.time - *part.time);
}

void ShelfBudget::add(Left& left, const Left& part) {
    left.steps += part.steps;
    if (left.time && part.time) *left.time += *part.time;
}

bool ShelfBudget::spent(const Left& left) {
    return left.steps < least_steps || (left.time && *left.time <= std::chrono::steady_clock::duration::zero());
}

std::optional<db::Connection::WorkLimit> ShelfBudget::take(std::int64_t owner, LeftOut& why) {
    if (owner == caller_) {
        const Left own = whole(bounds_.own);
        return db::Connection::WorkLimit{own.steps, own.time};
    }
    const std::lock_guard lock(mutex_);
    Left& mine = owners_.try_emplace(owner, whole(bounds_.one_owner)).first->second;
    if (spent(mine)) {
        why = LeftOut::OwnerSpent;
        return std::nullopt;
    }
    if (spent(others_)) {
        why = LeftOut::OthersSpent;
        return std::nullopt;
    }
    Left grant{std::min(mine.steps, others_.steps), mine.time};
    if (others_.time) grant.time = grant.time ? std::min(*grant.time, *others_.time) : *others_.time;
    take_off(mine, grant);
    take_off(others_, grant);
    return db::Connection::WorkLimit{grant.steps, grant.time};
}

void ShelfBudget::give_back(std::int64_t owner, const db::Connection::WorkLimit& granted,
                            const db::Connection::WorkDone& done) {
    if (owner == caller_) return;
    Left unspent{granted.steps.value_or(0) - std::min(granted.steps.value_or(0), done.steps), std::nullopt};
    if (granted.time) unspent.time = std::max(std::chrono::steady_clock::duration::zero(), *granted.time - done.time);
    const std::lock_guard lock(mutex_);
    add(owners_.try_emplace(owner, whole(bounds_.one_owner)).first->second, unspent);
    add(others_, unspent);
}

}  // namespace folioark::core::query::magic_shelf_budget
