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
    }
    return "";
}

ShelfTurns& shared_turns() {
    static ShelfTurns turns;
    return turns;
}

ShelfBudget::ShelfBudget(std::int64_t caller, std::span<const std::int64_t> owners, Bounds bounds, ShelfTurns& turns)
    : caller_(caller), bounds_(bounds), turns_(turns),
      others_{bounds.others.steps, as_duration(bounds.others.time)} {
    // Each other owner's shelves in the order given, the owners in the order of their ids from
    // the one whose turn it is, wrapping round.
    std::map<std::int64_t, std::vector<std::size_t>> by_owner;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (owners[i] == caller) order_.push_back(i);
        else by_owner[owners[i]].push_back(i);
    }
    const std::int64_t first = turns_.first();
    for (const auto& [owner, shelves] : by_owner) {
        if (owner >= first) rotation_.push_back(owner);
    }
    for (const auto& [owner, shelves] : by_owner) {
        if (owner < first) rotation_.push_back(owner);
    }
    for (std::size_t place = 0; place < rotation_.size(); ++place) place_[rotation_[place]] = place;
    for (std::size_t round = 0; order_.size() < owners.size(); ++round) {
        for (const std::int64_t owner : rotation_) {
            const auto& shelves = by_owner[owner];
            if (round < shelves.size()) order_.push_back(shelves[round]);
        }
    }
}

ShelfBudget::~ShelfBudget() {
    if (left_out_places_.empty()) return;
    std::optional<std::size_t> next;
    for (const std::size_t place : left_out_places_) {
        if (place > 0 && (!next || place < *next)) next = place;
    }
    if (!next) next = rotation_.size() > 1 ? 1 : 0;
    turns_.begin_with(rotation_[*next]);
}

ShelfCost ShelfBudget::part_of(std::int64_t owner) const {
    return owner == caller_ ? bounds_.own_shelves : bounds_.one_owner;
}

ShelfBudget::Left& ShelfBudget::left_of(std::int64_t owner) {
    const ShelfCost part = part_of(owner);
    return owners_.try_emplace(owner, Left{part.steps, as_duration(part.time)}).first->second;
}

void ShelfBudget::note_left_out(std::int64_t owner) {
    if (owner == caller_) return;
    if (const auto it = place_.find(owner); it != place_.end()) left_out_places_.push_back(it->second);
}

std::optional<db::Connection::WorkLimit> ShelfBudget::take(std::int64_t owner, LeftOut& why,
                                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::lock_guard lock(mutex_);
    const bool own = owner == caller_;
    const auto refuse = [&](LeftOut reason) -> std::optional<db::Connection::WorkLimit> {
        why = reason;
        note_left_out(owner);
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

void ShelfBudget::left_out(std::int64_t owner) {
    const std::lock_guard lock(mutex_);
    note_left_out(owner);
}

}  // namespace folioark::core::query::magic_shelf_budget
