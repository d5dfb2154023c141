#pragma once
// The one road by which a request puts many books on its caller's shelves or takes them off
// (`POST /api/v1/books/shelves`, `POST /api/v1/shelves/{id}/books/bulk`): the pairs are written
// in short steps (core/db/in_steps.hpp), so a large assignment never keeps other users' writes
// waiting for more than one step. Each step checks again on the writer what its pairs depend on:
// the route's own checks (the shelves still the caller's), the books still there and visible to
// the caller (a book deleted or hidden from the caller since is passed over, not put on a shelf), and the
// caller's kept bounds (the kept write of core/repository/kept.hpp). A step refused leaves what
// the steps before it wrote, and the refusal says how much that was.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "core/db/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace folioark::api::shelves {

// A book put on some of the caller's shelves and then taken off others.
struct ShelfMove {
    std::int64_t book_id = 0;
    std::span<const std::int64_t> onto;
    std::span<const std::int64_t> off;
};

// The book and shelf pairs one step writes at most.
inline constexpr std::size_t shelf_step_pairs = 500;

struct ShelfMoves {
    // The books whose shelves the moves changed (a pair put on and taken off again is no
    // change), each once, in the order first named.
    std::vector<std::int64_t> changed;
    // The pairs written: put on a shelf they were not on, taken off one they were on.
    std::int64_t added = 0;
    std::int64_t removed = 0;
};

struct ShelfMoveChecks {
    // Run first in every step, on the writer: throws to refuse the step.
    std::function<void(core::db::Connection&)> before;
    // Run after a step's writes with the books it changed, before its commit: throws to undo it.
    std::function<void(core::db::Connection&, std::span<const std::int64_t>)> after{};
};

// Writes the moves, in their order, in steps of at most `shelf_step_pairs` pairs; `noun` names
// the moves in a refusal met part way ("books").
runtime::Task<ShelfMoves> write_shelf_moves(const AppState& state, const Caller& caller, std::span<const ShelfMove> moves,
                                            ShelfMoveChecks checks, std::string_view noun);

}  // namespace folioark::api::shelves
