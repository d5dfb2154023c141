#pragma once
// What evaluating magic shelves may cost one answer that evaluates many of them (the counts, a
// Kobo sync's collections). A rule is written by one user and read by every user who may see
// the shelf, so what shelves may cost is bounded twice, in SQLite virtual machine steps (the
// same on every machine) and in time (a step can be long: one LIKE over a long text is one
// step): each of the caller's own shelves and all of them together; all the public shelves of
// one other user together; and all other users' shelves together, shared evenly between the
// users whose shelves the answer holds, so that no user's shelves can spend another's part.
// A shelf past what is left to it is left out of the answer (its caller logs why); the answer
// itself never fails for it.
//
//   ShelfBudget budget(caller, owners);
//   auto count = budget.evaluate(conn, shelf.user_id, [&] { return count_books(conn, ctx); });
//   if (!count.value) log::warn(..., {{"reason", std::string(describe(count.why))}});

#include "core/db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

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
// All other users' public shelves together, shared evenly between their owners.
inline constexpr ShelfCost others_cost{128'000'000, std::chrono::milliseconds(2000)};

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
    // It ran past what was left to it.
    TooCostly,
};
std::string_view describe(LeftOut why);

// What a shelf's evaluation came to: its value, or why it was left out.
template <class T>
struct Evaluated {
    std::optional<T> value;
    LeftOut why = LeftOut::TooCostly;
};

// Shared by the evaluations of one answer, which may run at once on several connections.
class ShelfBudget {
public:
    // `owners`: the owner of each shelf the answer evaluates (repeats and the caller allowed).
    ShelfBudget(std::int64_t caller, std::span<const std::int64_t> owners, Bounds bounds = {});

    // The part of `owner`'s shelves in all, before any is spent.
    ShelfCost part_of(std::int64_t owner) const;
    // The bound for a shelf of `owner` now, or none (and why, in `why`). What it grants is
    // taken off at once, so that shelves evaluated at the same time never share one part.
    std::optional<db::Connection::WorkLimit> take(std::int64_t owner, LeftOut& why);
    // Gives back what a shelf of `owner` was granted and did not spend.
    void give_back(std::int64_t owner, const db::Connection::WorkLimit& granted, const db::Connection::WorkDone& done);

    // Runs `work` (the shelf's statements on `conn`) within the shelf's bound. A shelf left out
    // before it runs, or stopped at its bound, answers why; any other failure, and a stop
    // because the client has gone or the answer's time is up, is thrown as it came.
    template <class Work>
    auto evaluate(db::Connection& conn, std::int64_t owner, Work&& work) -> Evaluated<std::invoke_result_t<Work&>> {
        Evaluated<std::invoke_result_t<Work&>> out;
        const auto limit = take(owner, out.why);
        if (!limit) return out;
        db::LimitedWork scope(conn, *limit);
        try {
            out.value = work();
            give_back(owner, *limit, scope.done());
            return out;
        } catch (const DatabaseError&) {
            give_back(owner, *limit, scope.done());
            if (!scope.past_limit() || conn.abandoned() || conn.past_deadline()) throw;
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
    Bounds bounds_;
    ShelfCost each_other_owner_;
    std::mutex mutex_;
    std::map<std::int64_t, Left> owners_;
};

}  // namespace folioark::core::query::magic_shelf_budget
