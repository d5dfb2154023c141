#include "core/query/magic_shelf_budget.hpp"

#include <algorithm>

namespace folioark::core::query::magic_shelf_budget {

namespace {
// Fewer steps than the connection counts between two looks would stop a shelf at its first.
constexpr std::uint64_t least_steps = 4096;
// Less time than this is no grant: the shelf would be stopped before it had read anything.
constexpr std::chrono::milliseconds least_time{5};

using Duration = std::chrono::steady_clock::duration;

Duration as_duration(std::chrono::milliseconds ms) { return std::chrono::duration_cast<Duration>(ms); }
}  // namespace

std::string_view describe(LeftOut why) {
    switch (why) {
        case LeftOut::OwnerSpent: return "its owner's shelves have used what they may cost this answer";
        case LeftOut::OthersSpent: return "other users' shelves have used what they may cost this answer";
        case LeftOut::TooCostly: return "its rule costs more than it may";
        case LeftOut::OutOfTime: return "the answer's time is nearly up";
        case LeftOut::KnownCostly: return "its rule cost more than it may a short while ago";
    }
    return "";
}

std::int64_t ShelfTurns::first(std::int64_t caller) const {
    const std::lock_guard lock(mutex_);
    const auto it = first_.find(caller);
    return it == first_.end() ? 0 : it->second;
}

void ShelfTurns::begin_with(std::int64_t caller, std::int64_t owner) {
    const std::lock_guard lock(mutex_);
    if (first_.size() >= max_callers && !first_.contains(caller)) first_.clear();
    first_[caller] = owner;
}

ShelfTurns& shared_turns() {
    static ShelfTurns turns;
    return turns;
}

bool CostlyShelves::known(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto it = until_.find(key);
    if (it == until_.end()) return false;
    if (Clock::now() < it->second) return true;
    until_.erase(it);
    return false;
}

void CostlyShelves::remember(const std::string& key) {
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    if (until_.size() >= costly_remembered_max && !until_.contains(key)) {
        std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
        // Still full: the one remembered longest ago goes.
        if (until_.size() >= costly_remembered_max) {
            until_.erase(std::min_element(until_.begin(), until_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    until_[key] = now + costly_remembered_for;
}

CostlyShelves& shared_costly() {
    static CostlyShelves costly;
    return costly;
}

ShelfBudget::ShelfBudget(std::int64_t caller, std::span<const std::int64_t> owners, Bounds bounds, ShelfTurns& turns,
                         CostlyShelves& costly)
    : caller_(caller), bounds_(bounds), turns_(turns), costly_(costly),
      others_{bounds.others.steps, as_duration(bounds.others.time)} {
    // Each other owner's shelves in the order given, the owners in the order of their ids from
    // the one whose turn it is, wrapping round.
    std::map<std::int64_t, std::vector<std::size_t>> by_owner;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (owners[i] == caller) order_.push_back(i);
        else by_owner[owners[i]].push_back(i);
    }
    const std::int64_t first = turns_.first(caller);
    for (const auto& [owner, shelves] : by_owner) {
        if (owner >= first) rotation_.push_back(owner);
    }
    for (const auto& [owner, shelves] : by_owner) {
        if (owner < first) rotation_.push_back(owner);
    }
    for (std::size_t place = 0; place < rotation_.size(); ++place) place_[rotation_[place]] = place;
    ran_.assign(rotation_.size(), false);
    refused_.assign(rotation_.size(), false);
    for (std::size_t round = 0; order_.size() < owners.size(); ++round) {
        for (const std::int64_t owner : rotation_) {
            const auto& shelves = by_owner[owner];
            if (round < shelves.size()) order_.push_back(shelves[round]);
        }
    }
}

ShelfBudget::~ShelfBudget() {
    for (std::size_t place = 0; place < rotation_.size(); ++place) {
        if (refused_[place] && !ran_[place]) {
            turns_.begin_with(caller_, rotation_[place]);
            return;
        }
    }
}

ShelfCost ShelfBudget::part_of(std::int64_t owner) const {
    return owner == caller_ ? bounds_.own_shelves : bounds_.one_owner;
}

ShelfBudget::Left& ShelfBudget::left_of(std::int64_t owner) {
    const ShelfCost part = part_of(owner);
    return owners_.try_emplace(owner, Left{part.steps, as_duration(part.time)}).first->second;
}

std::optional<db::Connection::WorkLimit> ShelfBudget::take(std::int64_t owner, LeftOut& why,
                                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::lock_guard lock(mutex_);
    const bool own = owner == caller_;
    const auto place = own ? place_.end() : place_.find(owner);
    const auto refuse = [&](LeftOut reason) -> std::optional<db::Connection::WorkLimit> {
        why = reason;
        if (place != place_.end() && reason != LeftOut::OwnerSpent) refused_[place->second] = true;
        return std::nullopt;
    };
    Left& left = left_of(owner);
    if (left.steps < least_steps || left.time < as_duration(least_time)) return refuse(LeftOut::OwnerSpent);
    Left grant = left;
    if (own) {
        grant.steps = std::min(grant.steps, bounds_.own_shelf.steps);
        grant.time = std::min(grant.time, as_duration(bounds_.own_shelf.time));
    } else {
        grant.steps = std::min(grant.steps, others_.steps);
        grant.time = std::min(grant.time, others_.time);
        if (grant.steps < least_steps || grant.time < as_duration(least_time)) return refuse(LeftOut::OthersSpent);
    }
    if (deadline) {
        const Duration room = *deadline - std::chrono::steady_clock::now() - as_duration(answer_reserve);
        if (room < as_duration(least_time)) return refuse(LeftOut::OutOfTime);
        grant.time = std::min(grant.time, room);
    }
    left.steps -= grant.steps;
    left.time -= grant.time;
    if (!own) {
        others_.steps -= grant.steps;
        others_.time -= grant.time;
    }
    if (place != place_.end()) ran_[place->second] = true;
    return db::Connection::WorkLimit{grant.steps, grant.time};
}

void ShelfBudget::give_back(std::int64_t owner, const db::Connection::WorkLimit& granted,
                            const db::Connection::WorkDone& done) {
    const std::uint64_t steps = granted.steps.value_or(0);
    const Duration time = granted.time.value_or(Duration::zero());
    const std::uint64_t unspent_steps = steps - std::min(steps, done.steps);
    const Duration unspent_time = std::max(Duration::zero(), time - done.time);
    const std::lock_guard lock(mutex_);
    Left& left = left_of(owner);
    left.steps += unspent_steps;
    left.time += unspent_time;
    if (owner != caller_) {
        others_.steps += unspent_steps;
        others_.time += unspent_time;
    }
}

bool ShelfBudget::whole_bound(std::int64_t owner, const db::Connection::WorkLimit& limit) const {
    const ShelfCost bound = owner == caller_ ? bounds_.own_shelf : bounds_.one_owner;
    return limit.steps == bound.steps && limit.time == as_duration(bound.time);
}

}  // namespace folioark::core::query::magic_shelf_budget
