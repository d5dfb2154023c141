#include "api/shelves/shelf_moves.hpp"

#include "api/auth/access.hpp"
#include "core/db/in_steps.hpp"
#include "core/repository/shelf.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>
#include <utility>

namespace folioark::api::shelves {

namespace shelf_repo = core::repository::shelf;
using shelf_repo::BookOnShelf;

namespace {

// Each pair's net change: +1 put on, -1 taken off, 0 none.
using Net = std::map<std::pair<std::int64_t, std::int64_t>, int>;

// The books of the moves, each once, in the order first named, with a pair whose change (`base`
// and `delta` together) is not none.
std::vector<std::int64_t> books_changed(std::span<const ShelfMove> moves, const Net& delta, const Net& base) {
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> listed;
    for (const auto& move : moves) {
        if (listed.contains(move.book_id)) continue;
        for (auto it = delta.lower_bound({move.book_id, INT64_MIN}); it != delta.end() && it->first.first == move.book_id;
             ++it) {
            const auto was = base.find(it->first);
            if (it->second + (was == base.end() ? 0 : was->second) != 0) {
                out.push_back(move.book_id);
                listed.insert(move.book_id);
                break;
            }
        }
    }
    return out;
}

}  // namespace

runtime::Task<ShelfMoves> write_shelf_moves(const AppState& state, const Caller& caller, std::span<const ShelfMove> moves,
                                            ShelfMoveChecks checks, std::string_view noun) {
    std::size_t widest = 1;
    for (const auto& move : moves) widest = std::max(widest, move.onto.size() + move.off.size());
    const std::size_t step = std::max<std::size_t>(1, shelf_step_pairs / widest);

    // The whole request's, so far.
    Net net;
    ShelfMoves out;
    const std::int64_t user_id = caller.user_id;
    co_await core::db::transactions_in_steps(
        state.db, moves.size(), step, noun, [&](core::db::Connection& c, std::size_t from, std::size_t to) {
            checks.before(c);
            const auto part = moves.subspan(from, to - from);
            std::vector<std::int64_t> adding;
            for (const auto& move : part) {
                if (!move.onto.empty()) adding.push_back(move.book_id);
            }
            const auto reachable = auth::accessible_book_ids(c, user_id, shelf_repo::existing_books(c, adding));
            const std::unordered_set<std::int64_t> still(reachable.begin(), reachable.end());
            std::vector<BookOnShelf> on, off;
            for (const auto& move : part) {
                if (still.contains(move.book_id)) {
                    for (const auto shelf : move.onto) on.push_back({move.book_id, shelf});
                }
                for (const auto shelf : move.off) off.push_back({move.book_id, shelf});
            }
            // Additions before removals, as one request names them: a shelf in both ends without the book.
            const auto added = shelf_repo::add_pairs(c, user_id, on);
            const auto removed = shelf_repo::remove_pairs(c, off);
            Net delta;
            for (const auto& p : added) ++delta[{p.book_id, p.shelf_id}];
            for (const auto& p : removed) --delta[{p.book_id, p.shelf_id}];
            const auto changed = books_changed(part, delta, net);
            if (checks.after) checks.after(c, changed);
            // Kept only once the step commits: a step undone leaves the counts as they were.
            for (const auto& [pair, d] : delta) net[pair] += d;
            out.added += static_cast<std::int64_t>(added.size());
            out.removed += static_cast<std::int64_t>(removed.size());
        });
    out.changed = books_changed(moves, net, {});
    co_return out;
}

}  // namespace folioark::api::shelves
