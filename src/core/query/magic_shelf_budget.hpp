#pragma once
// What evaluating magic shelves may cost one answer that evaluates many of them (the counts, a
// Kobo sync's collections). A rule is written by a user and read by every user who may see the
// shelf, so what another user's public shelves may cost a reader is bounded twice, in SQLite
// virtual machine steps (the same on every machine) and in time (a step can be long: one LIKE
// over a long text is one step): all the shelves of one other user together, and all other
// users' shelves together. The caller's own shelves are bounded each by itself, and beyond that
// only by the answer's own time limit. A shelf past what is left to it is left out of the
// answer (its caller logs why); the answer itself never fails for it.
//
//   ShelfBudget budget(caller);
//   auto count = budget.evaluate(conn, shelf.user_id, [&] { return count_books(conn, ctx); });
//   if (!count.value) log::warn(..., {{"reason", std::string(describe(count.why))}});

#include "core/db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

namespace folioark::core::query::magic_shelf_budget {

struct ShelfCost {
    std::uint64_t steps = 0;
    // Unbounded in time when empty.
    std::optional<std::chrono::milliseconds> time;
};

// Each of the caller's own shelves.
inline constexpr ShelfCost own_shelf_cost{256'000'000, std::nullopt};
// All the public shelves of one other user, together.
inline constexpr ShelfCost one_owner_cost{32'000'000, std::chrono::milliseconds(250)};
// All other users' public shelves, together.
inline constexpr ShelfCost others_cost{128'000'000, std::chrono::milliseconds(1000)};

struct Bounds {
    ShelfCost own = own_shelf_cost;
    ShelfCost one_owner = one_owner_cost;
    ShelfCost others = others_cost;
};

// Why a shelf was left out.
enum class LeftOut {
    // Its owner's shelves, or other users' shelves together, had spent what they may cost
    // before it ran.
    OwnerSpent,
    OthersSpent,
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
    explicit ShelfBudget(std::int64_t caller, Bounds bounds = {});

    // The bound for a shelf of `owner` now, or none (and why, in `why`). What it grants is
    // taken off at once, so that shelves evaluated at the same time never share one part.
    std::optional<db::Connection::WorkLimit> take(std::int64_t owner, LeftOut& why);
    // Gives back what a shelf of `owner` was granted and did not spend.
    void give_back(std::int64_t owner, const db::Connection::WorkLimit& granted, const db::Connection::WorkDone& done);

    // Runs `work` (the shelf's statements on `conn`) within the shelf's bound. A shelf left out
    // before it runs, or stopped at its bound, answers why; any other failure, and a stop
    // because the client has gone or the answer's time is up, is thrown as it came.
    template <class Work>
    auto evaluate(db::Connection& conn, std::int64_t owner, Work&& work)
        -> Evaluated<std::invoke_result_t<Work&>> {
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
        std::optional<std::chrono::steady_clock::duration> time;
    };
    static Left whole(const ShelfCost& cost);
    static void take_off(Left& left, const Left& part);
    static void add(Left& left, const Left& part);
    static bool spent(const Left& left);

    std::int64_t caller_;
    Bounds bounds_;
    std::mutex mutex_;
    Left others_;
    std::map<std::int64_t, Left> owners_;
};

}  // namespace folioark::core::query::magic_shelf_budget
