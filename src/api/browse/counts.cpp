// The sidebar counts: the request's totals and one count per magic shelf the caller may see.

#include "api/app/app_state.hpp"
#include "api/browse/handlers.hpp"
#include "api/browse/join.hpp"
#include "api/browse/params.hpp"
#include "api/browse/records.hpp"
#include "api/browse/scope.hpp"
#include "core/query/browse.hpp"
#include "core/query/facet_tally.hpp"
#include "core/query/magic_shelf_budget.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/magic_shelf.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <memory>

namespace folioark::api::browse {

namespace q = core::query;
namespace repo = core::repository;
namespace budgets = core::query::magic_shelf_budget;

namespace {

// One finished count: a share of the totals, or one magic shelf's count.
struct CountPiece {
    std::optional<q::book_aggregates::BrowseCountsShare> totals;
    std::int64_t shelf_id = 0;
    std::int64_t count = 0;
    // The shelf's rule could not be evaluated: the shelf is left out of the answer.
    bool failed = false;
    // Left out for what it would cost: another answer may count it.
    bool over_budget = false;
};

}  // namespace

runtime::Task<http::Response> counts(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const BrowseParams params = parse_browse_query(req);
    // Read before anything the answer is made of (see facets).
    const std::uint64_t generation = co_await catalogue_generation(state);
    const std::string cache_key = answer_key("counts", caller, req.query());
    if (const auto hit = state.answers->find(cache_key, generation)) co_return http::Response::json(200, *hit);
    auto resolved = co_await resolve_scope(state, caller, params);
    auto ctx = std::make_shared<const q::BrowseContext>(std::move(resolved));
    const std::int64_t user_id = caller.user_id;
    // Only shelves the caller owns or that are public: another user's private shelf is neither
    // counted nor named. The same trip finds where to halve the catalogue for the totals.
    const auto [shelves, middle] = co_await state.db.read([user_id](core::db::Connection& conn) {
        return std::pair{repo::magic_shelf::find_visible(conn, user_id), q::book_aggregates::middle_book_id(conn)};
    });

    // The totals pass reads every book, in two halves (within the route's heavy read, one after
    // the other).
    std::vector<runtime::Task<CountPiece>> work;
    std::vector<std::optional<q::book_aggregates::IdSplit>> sides{std::nullopt};
    if (middle) sides = {q::book_aggregates::IdSplit{*middle, false}, q::book_aggregates::IdSplit{*middle, true}};
    for (const auto side : sides) {
        auto totals = [ctx, side](core::db::Connection& conn) {
            return CountPiece{q::book_aggregates::browse_counts_share(conn, *ctx, side), 0, 0};
        };
        work.push_back(state.db.read(std::move(totals)));
    }
    // A shelf counted for this caller and request at this generation is not counted again.
    // What the others may cost this answer is bounded (see ShelfBudget): a shelf past its
    // bound is left out of the answer, and logged, as one that fails.
    BrowseCounts out;
    bool keepable = !reads_clock(*ctx);
    // Each shelf still to count: where its count is kept (none when its rule reads the clock).
    struct Pending {
        const repo::magic_shelf::MagicShelfRow* shelf;
        std::shared_ptr<const q::BrowseContext> ctx;
        std::optional<std::string> kept_as;
    };
    std::vector<Pending> pending;
    // Left out for what it cost a short while ago: such a shelf's rule is not even read (a page
    // of other users' rules near their size bound is megabytes to compile, answer after answer).
    bool known_costly = false;
    for (const auto& shelf : shelves) {
        const auto cost = budgets::shared_costs().find(budgets::shelf_key("counts", shelf.id, shelf.user_id, shelf.filter_json));
        if (cost && cost->past_bound) {
            known_costly = true;
            log::debug("folioark_api::browse", "Magic shelf left out of the counts",
                       {{"magic_shelf_id", std::to_string(shelf.id)},
                        {"reason", std::string(budgets::describe(budgets::LeftOut::KnownCostly))}});
            continue;
        }
        auto shelf_ctx = std::make_shared<const q::BrowseContext>(magic_shelf_context(*ctx, caller, shelf));
        std::optional<std::string> kept_as;
        if (reads_clock(*shelf_ctx)) {
            keepable = false;
        } else {
            kept_as = budgets::shelf_key(cache_key, shelf.id, shelf.user_id, shelf.filter_json);
            if (const auto known = state.shelf_counts->find(*kept_as, generation)) {
                out.magic_shelves[shelf.id] = std::stoll(*known);
                continue;
            }
        }
        pending.push_back({&shelf, std::move(shelf_ctx), std::move(kept_as)});
    }
    std::vector<std::int64_t> owners;
    std::vector<std::string> keys;
    for (const auto& p : pending) {
        owners.push_back(p.shelf->user_id);
        keys.push_back(budgets::shelf_key("counts", p.shelf->id, p.shelf->user_id, p.shelf->filter_json));
    }
    auto budget = std::make_shared<budgets::ShelfBudget>(user_id, owners, keys);
    for (const std::size_t index : budget->order()) {
        const auto* shelf = pending[index].shelf;
        const auto& shelf_ctx = pending[index].ctx;
        // The counts of every user who may see a shelf read its rule: one the database cannot
        // run is left out for them (and logged), not their whole answer. A busy or broken
        // catalogue still fails the answer.
        auto count = [shelf_ctx, id = shelf->id, owner = shelf->user_id, budget, key = keys[index]](core::db::Connection& conn) {
            try {
                const auto counted =
                    budget->evaluate(conn, owner, [&] { return q::book_browse::count_books(conn, *shelf_ctx); }, key);
                if (counted.value) return CountPiece{std::nullopt, id, *counted.value};
                // A shelf left out again for what it cost a short while ago was logged then.
                log::emit(counted.why == budgets::LeftOut::KnownCostly ? log::Level::Debug : log::Level::Warn,
                          "folioark_api::browse", "Magic shelf left out of the counts",
                          {{"magic_shelf_id", std::to_string(id)}, {"reason", std::string(budgets::describe(counted.why))}});
                return CountPiece{std::nullopt, id, 0, true, true};
            } catch (const core::DatabaseError& e) {
                if (e.is_time_limit() || e.is_corrupt() || e.is_full() || conn.abandoned() || conn.past_deadline()) throw;
                log::warn("folioark_api::browse", "Magic shelf could not be counted, leaving it out",
                          {{"magic_shelf_id", std::to_string(id)}, {"error", e.what()}});
                return CountPiece{std::nullopt, id, 0, true};
            }
        };
        work.push_back(state.db.read(std::move(count)));
    }
    auto pieces = co_await join_all(std::move(work));

    // The budget passes its turns on before the answer is sent.
    budget.reset();
    std::vector<q::book_aggregates::BrowseCountsShare> shares;
    for (auto& piece : pieces) {
        if (piece.totals) shares.push_back(std::move(*piece.totals));
        else if (!piece.failed) out.magic_shelves[piece.shelf_id] = piece.count;
    }
    for (const auto& p : pending) {
        const auto counted = out.magic_shelves.find(p.shelf->id);
        if (counted != out.magic_shelves.end() && p.kept_as) {
            state.shelf_counts->store(*p.kept_as, generation, std::to_string(counted->second));
        }
    }
    q::BrowseTotals totals = q::book_aggregates::merge_counts(shares);
    out.all = totals.all;
    out.unshelved = totals.unshelved;
    out.libraries = std::move(totals.libraries);
    out.shelves = std::move(totals.shelves);
    out.authors = totals.authors;
    out.series = totals.series;
    // An answer that left a shelf out for its cost is not kept: how far a shelf gets within
    // its time depends on the moment, and the next answer may count it. Nor one whose shelf
    // reads the clock ("added within the last week"): its count moves with no commit.
    const bool partial =
        known_costly || std::any_of(pieces.begin(), pieces.end(), [](const CountPiece& p) { return p.over_budget; });
    if (partial || !keepable) co_return http::Response::json(200, json::write_json(out));
    co_return cached_json(state, cache_key, generation, json::write_json(out));
}

}  // namespace folioark::api::browse
