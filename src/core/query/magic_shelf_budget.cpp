#include "core/query/magic_shelf_budget.hpp"

#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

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

std::optional<ShelfCosts::Cost> ShelfCosts::find(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto it = known_.find(key);
    if (it == known_.end()) return std::nullopt;
    if (Clock::now() < it->second.second) return it->second.first;
    known_.erase(it);
    return std::nullopt;
}

void ShelfCosts::remember(const std::string& key, Cost cost) {
    // Stopped short before it had spent half what a shelf of unknown cost is first granted (what
    // was left to it was less), a shelf taught nothing of its cost: what was known stands.
    if (cost.at_least && cost.share < 0.5 / static_cast<double>(unknown_grant_parts)) return;
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    if (known_.size() >= costs_remembered_max && !known_.contains(key)) {
        std::erase_if(known_, [now](const auto& entry) { return entry.second.second <= now; });
        // Still full: the one remembered longest ago goes.
        if (known_.size() >= costs_remembered_max) {
            known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& x, const auto& y) {
                return x.second.second < y.second.second;
            }));
        }
    }
    known_[key] = {cost, now + costs_remembered_for};
}

ShelfCosts& shared_costs() {
    static ShelfCosts costs;
    return costs;
}

std::string shelf_key(std::string_view scope, std::int64_t shelf_id, std::int64_t owner, std::string_view rule) {
    return crypto::to_hex(crypto::sha256(fmt::format("{}\n{}\n{}\n{}", scope, shelf_id, owner, rule)));
}

ShelfBudget::ShelfBudget(std::int64_t caller, std::span<const std::int64_t> owners, std::span<const std::string> keys,
                         Bounds bounds, ShelfTurns& turns, ShelfCosts& costs)
    : caller_(caller), bounds_(bounds), turns_(turns), costs_(costs),
      others_{bounds.others.steps, as_duration(bounds.others.time)} {
    // Each other owner's shelves with what they cost last (none: unknown), and what all of
    // them that are known, and not past their bound, cost together (at most the owner's part).
    struct Shelf {
        std::size_t index;
        std::optional<ShelfCosts::Cost> cost;
    };
    std::map<std::int64_t, std::vector<Shelf>> by_owner;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (owners[i] == caller) {
            order_.push_back(i);
            continue;
        }
        ++others_shelves_;
        by_owner[owners[i]].push_back({i, i < keys.size() && !keys[i].empty() ? costs_.find(keys[i]) : std::nullopt});
    }
    // The owners in the order of their ids from the one whose turn it is, wrapping round.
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

    // Owners whose known shelves are cheap run first, the cheapest first, while their known
    // costs together fit cheap_owners_part of the others' part: so an owner of costly shelves
    // takes no part the cheap owners' shelves need, however many such owners there are (an even
    // share among all of them would leave the cheap ones out once there are many). Shelves of
    // unknown cost wait for the rest, in turns, as do the owners past that.
    const double owner_part = share_of_others({bounds.one_owner.steps, as_duration(bounds.one_owner.time)});
    const auto cheapest_first = [](const Shelf& a, const Shelf& b) {
        const double x = a.cost ? (a.cost->past_bound ? 2.0 : a.cost->share) : -1.0;
        const double y = b.cost ? (b.cost->past_bound ? 2.0 : b.cost->share) : -1.0;
        return x < y;
    };
    std::vector<std::pair<double, std::int64_t>> demands;
    for (const std::int64_t owner : rotation_) {
        auto& shelves = by_owner[owner];
        std::stable_sort(shelves.begin(), shelves.end(), cheapest_first);
        // A shelf stopped short of its bound cost at least what it spent: its owner is never
        // served whole on the strength of it.
        double demand = 0;
        bool known = false;
        for (const auto& shelf : shelves) {
            if (shelf.cost && !shelf.cost->past_bound) {
                demand += shelf.cost->at_least ? owner_part : shelf.cost->share;
                known = true;
            }
        }
        if (known) demands.emplace_back(std::min(demand, owner_part), owner);
    }
    std::stable_sort(demands.begin(), demands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double left = cheap_owners_part;
    std::set<std::int64_t> served;
    for (std::size_t i = 0; i < demands.size(); ++i) {
        if (demands[i].first > left) break;
        left -= demands[i].first;
        served.insert(demands[i].second);
        for (const auto& shelf : by_owner[demands[i].second]) {
            if (shelf.cost && !shelf.cost->past_bound) order_.push_back(shelf.index);
        }
    }
    // Then every shelf of unknown cost, in turns; then the owners past that share, in turns,
    // each owner's cheapest first; those known to pass their bound last of all.
    const auto in_turns = [&](auto&& wanted) {
        for (std::size_t round = 0, added = 1; added > 0; ++round) {
            added = 0;
            for (const std::int64_t owner : rotation_) {
                std::size_t seen = 0;
                for (const auto& shelf : by_owner[owner]) {
                    if (!wanted(owner, shelf)) continue;
                    if (seen++ == round) {
                        order_.push_back(shelf.index);
                        ++added;
                        break;
                    }
                }
            }
        }
    };
    in_turns([](std::int64_t, const Shelf& shelf) { return !shelf.cost; });
    in_turns([&](std::int64_t owner, const Shelf& shelf) {
        return shelf.cost && !shelf.cost->past_bound && !served.contains(owner);
    });
    in_turns([](std::int64_t, const Shelf& shelf) { return shelf.cost && shelf.cost->past_bound; });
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
                                                           std::optional<std::chrono::steady_clock::time_point> deadline,
                                                           bool unknown) {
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
        if (unknown) {
            grant.steps = std::min(grant.steps, bounds_.others.steps / unknown_grant_parts);
            grant.time = std::min(grant.time, as_duration(bounds_.others.time) / static_cast<long>(unknown_grant_parts));
        }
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

double ShelfBudget::share_of_others(const db::Connection::WorkDone& done) const {
    const double steps = static_cast<double>(done.steps) / static_cast<double>(std::max<std::uint64_t>(bounds_.others.steps, 1));
    const double time = std::chrono::duration<double>(done.time).count() /
                        std::max(std::chrono::duration<double>(bounds_.others.time).count(), 1e-9);
    return std::max(steps, time);
}

bool ShelfBudget::whole_bound(std::int64_t owner, const db::Connection::WorkLimit& limit) const {
    const ShelfCost bound = owner == caller_ ? bounds_.own_shelf : bounds_.one_owner;
    return limit.steps == bound.steps && limit.time == as_duration(bound.time);
}

}  // namespace folioark::core::query::magic_shelf_budget
