#pragma once
// What evaluating magic shelves may cost one answer that evaluates many of them (the counts, a
// Kobo sync's collections). A rule is written by one user and read by every user who may see
// the shelf, so what shelves may cost is bounded twice, in SQLite virtual machine steps (the
// same on every machine) and in time (a step can be long: one LIKE over a long text is one
// step): each of the caller's own shelves and all of them together; all the public shelves of
// one other user together; and all other users' shelves together. What each shelf cost when it
// last ran is remembered (ShelfCosts): the owners of known cheap shelves run first, cheapest
// first, while they fit most of the others' part together, so that owners of costly shelves
// share only what the cheap ones leave; shelves of unknown cost run next, each first on a small
// grant; the other owners last. Each group runs in turns, each owner's first before any owner's second,
// and a caller's next answer begins with the first owner none of whose shelves ran in this one;
// a shelf stopped at the whole of its own bound is left out without running while that is
// remembered. No grant reaches past the answer's own time, less what it needs to finish. A shelf
// past what is left to it is left out of the answer (its caller logs why); the answer itself
// never fails for it.
//
//   ShelfBudget budget(caller, owners, keys);   // keys[i]: shelf_key("counts", ...) of shelf i
//   for (const std::size_t i : budget.order()) ... shelves[i] ...
//   auto count = budget.evaluate(conn, shelf.user_id, [&] { return count_books(conn, ctx); }, keys[i]);
//   if (!count.value) log::warn(..., {{"reason", std::string(describe(count.why))}});

#include "core/db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace folioark::core::query::magic_shelf_budget {

struct ShelfCost {
    std::uint64_t steps = 0;
    std::chrono::milliseconds time{0};
};

// Each of the caller's own shelves, and all of them together.
inline constexpr ShelfCost own_shelf_cost{256'000'000, std::chrono::milliseconds(2000)};
inline constexpr ShelfCost own_shelves_cost{1'024'000'000, std::chrono::milliseconds(5000)};
// All the public shelves of one other user together, at most.
inline constexpr ShelfCost one_owner_cost{32'000'000, std::chrono::milliseconds(1000)};
// All other users' public shelves together.
inline constexpr ShelfCost others_cost{128'000'000, std::chrono::milliseconds(2000)};
// What an answer keeps of its time for itself once its shelves are done: no grant reaches past
// its deadline less this.
inline constexpr std::chrono::milliseconds answer_reserve{250};
// Other owners whose shelves are known to be cheap run first, the cheapest first, while what
// they are known to cost together fits this share of all other users' part: the rest is left
// for shelves of unknown cost and, in turns, for the costly owners. An owner's cost never
// counts against another cheaper one, so however many owners keep costly shelves, the cheap
// owners' shelves run in every answer.
inline constexpr double cheap_owners_part = 0.75;
// Another user's shelf of unknown cost first runs on at most this share of all other users'
// part, so that one found costly costs little before it is known, and many are learnt in one
// answer; stopped there, it is known to cost at least that, and the next answers give it its
// owner's part in turn. The only other user's shelf of an answer has nothing to share with.
inline constexpr std::uint64_t unknown_grant_parts = 8;
// How long what a shelf cost is remembered (a shelf stopped at the whole of its own bound is
// left out without running meanwhile), and how many shelves' costs are remembered (past that,
// the oldest remembered go first).
inline constexpr std::chrono::minutes costs_remembered_for{15};
inline constexpr std::size_t costs_remembered_max = 8192;

struct Bounds {
    ShelfCost own_shelf = own_shelf_cost;
    ShelfCost own_shelves = own_shelves_cost;
    ShelfCost one_owner = one_owner_cost;
    ShelfCost others = others_cost;
};

// Why a shelf was left out.
enum class LeftOut {
    // Its owner's shelves (the caller's own, or one other user's) had spent their part before
    // it ran.
    OwnerSpent,
    // All other users' shelves had spent their part before it ran.
    OthersSpent,
    // It ran past what was left to it.
    TooCostly,
    // The answer's time was nearly up before it ran.
    OutOfTime,
    // It was stopped at the whole of its own bound a short while ago, and did not run again.
    KnownCostly,
};
std::string_view describe(LeftOut why);

// What a shelf's evaluation came to: its value, or why it was left out.
template <class T>
struct Evaluated {
    std::optional<T> value;
    LeftOut why = LeftOut::TooCostly;
};

// Which other user's shelves each caller's next answer begins its turns with. Shared by the
// answers of the process (shared_turns()); a test keeps its own. At most `max_callers` callers
// are remembered; past that the turns start over.
class ShelfTurns {
public:
    static constexpr std::size_t max_callers = 65536;
    std::int64_t first(std::int64_t caller) const;
    void begin_with(std::int64_t caller, std::int64_t owner);

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::int64_t> first_;
};
ShelfTurns& shared_turns();

// What each shelf cost when it last ran, under the key its caller gives (the shelf and its
// rule: what a rule costs hardly depends on who reads it): a share of all other users'
// part (the larger of its steps' and its time's), and whether it was stopped at the whole of its
// own bound. Shared by the answers of the process (shared_costs()); a test keeps its own.
class ShelfCosts {
public:
    struct Cost {
        double share = 0;
        bool past_bound = false;
        // Stopped short of its own bound (what was left to it ran out): it costs at least this.
        // One stopped before it had spent half an unknown shelf's first grant is not remembered.
        bool at_least = false;
    };
    std::optional<Cost> find(const std::string& key);
    void remember(const std::string& key, Cost cost);

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    std::map<std::string, std::pair<Cost, Clock::time_point>> known_;
};
ShelfCosts& shared_costs();

// A digest naming one shelf (its id, owner and rule) within `scope`: a kind of answer ("counts",
// "kobo") for what it costs, or one answer's own key for what it counted.
std::string shelf_key(std::string_view scope, std::int64_t shelf_id, std::int64_t owner, std::string_view rule);

// Shared by the evaluations of one answer, which may run at once on several connections.
class ShelfBudget {
public:
    // `owners`: the owner of each shelf the answer evaluates (repeats and the caller allowed);
    // `keys`: each one's key for what it cost (none: every cost unknown).
    ShelfBudget(std::int64_t caller, std::span<const std::int64_t> owners, std::span<const std::string> keys = {},
                Bounds bounds = {}, ShelfTurns& turns = shared_turns(), ShelfCosts& costs = shared_costs());
    // Passes the turn on: the caller's next answer begins with the first owner of this one's
    // turns none of whose shelves ran (all other users' part, or the answer's time, was spent
    // before); when every owner's ran, where this one began.
    ~ShelfBudget();
    ShelfBudget(const ShelfBudget&) = delete;
    ShelfBudget& operator=(const ShelfBudget&) = delete;

    // The order to run the shelves in, as indexes into `owners`: the caller's own first; then the
    // owners whose known costs, cheapest owner and shelf first, fit cheap_owners_part of the
    // others' part together; then the shelves of unknown cost, then those of the other owners, then
    // those known to pass their bound, each in turns (each owner's first before any owner's
    // second) beginning with the owner whose turn it is.
    const std::vector<std::size_t>& order() const { return order_; }

    // The most `owner`'s shelves may cost in all, before any is spent.
    ShelfCost part_of(std::int64_t owner) const;
    // The bound for a shelf of `owner` now, or none (and why, in `why`). What it grants is
    // taken off at once, so that shelves evaluated at the same time never share one part; no
    // grant reaches past `deadline` less answer_reserve.
    // `unknown`: the shelf's cost is not known, so another user's is granted at most
    // unknown_grant_parts' share of all others' part (evaluate asks so only when the answer
    // holds more than one other user's shelf).
    std::optional<db::Connection::WorkLimit> take(std::int64_t owner, LeftOut& why,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                                  bool unknown = false);
    // Gives back what a shelf of `owner` was granted and did not spend.
    void give_back(std::int64_t owner, const db::Connection::WorkLimit& granted, const db::Connection::WorkDone& done);
    // Whether `limit` is the whole of a shelf of `owner`'s own bound (none of it held back
    // for other shelves or the answer's time).
    bool whole_bound(std::int64_t owner, const db::Connection::WorkLimit& limit) const;
    // What `done` is of all other users' part: the larger of its steps' share and its time's.
    double share_of_others(const db::Connection::WorkDone& done) const;

    // Runs `work` (the shelf's statements on `conn`) within the shelf's bound. A shelf left out
    // before it runs, or stopped at its bound, answers why. What it cost is remembered under
    // `key` (when given); one stopped at the whole of its own bound is left out without running
    // while that is remembered.
    // Any other failure, and a stop because the client has gone or the answer's time is up, is
    // thrown as it came.
    template <class Work>
    auto evaluate(db::Connection& conn, std::int64_t owner, Work&& work, const std::string& key = {})
        -> Evaluated<std::invoke_result_t<Work&>> {
        Evaluated<std::invoke_result_t<Work&>> out;
        const auto known = key.empty() ? std::nullopt : costs_.find(key);
        if (known && known->past_bound) {
            out.why = LeftOut::KnownCostly;
            return out;
        }
        const auto limit = take(owner, out.why, conn.deadline(), !key.empty() && !known && others_shelves_ > 1);
        if (!limit) return out;
        db::LimitedWork scope(conn, *limit);
        try {
            out.value = work();
            const auto done = scope.done();
            give_back(owner, *limit, done);
            if (!key.empty()) costs_.remember(key, {share_of_others(done), false});
            return out;
        } catch (const DatabaseError&) {
            const auto done = scope.done();
            give_back(owner, *limit, done);
            if (!scope.past_limit() || conn.abandoned() || conn.past_deadline()) throw;
            if (!key.empty()) {
                const bool whole = whole_bound(owner, *limit);
                costs_.remember(key, {share_of_others(done), whole, !whole});
            }
            out.why = LeftOut::TooCostly;
            return out;
        }
    }

private:
    struct Left {
        std::uint64_t steps = 0;
        std::chrono::steady_clock::duration time{};
    };
    Left& left_of(std::int64_t owner);

    std::int64_t caller_;
    // How many of the answer's shelves are other users': one alone is granted its owner's
    // whole part, known or not (the first grant of an unknown shelf shares the others' part
    // among many).
    std::size_t others_shelves_ = 0;
    Bounds bounds_;
    ShelfTurns& turns_;
    ShelfCosts& costs_;
    std::vector<std::size_t> order_;
    // Other owners in this answer's turns, and each one's place in them.
    std::vector<std::int64_t> rotation_;
    std::map<std::int64_t, std::size_t> place_;
    std::mutex mutex_;
    std::map<std::int64_t, Left> owners_;
    Left others_;
    // The places in the turns of the other owners a shelf of which ran, and of those refused
    // for all others' part or the answer's time.
    std::vector<bool> ran_;
    std::vector<bool> refused_;
};

}  // namespace folioark::core::query::magic_shelf_budget
