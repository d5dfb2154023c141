#include "core/query/magic_shelf_books.hpp"

#include "core/error/api_error.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "core/query/sql_text.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::query::magic_shelf_books {

namespace budgets = magic_shelf_budget;
namespace filter = magic_shelf_filter;

namespace {

constexpr std::string_view log_target = "folioark_api::magic_shelf_books";

// The books of one shelf, as every road reads them: the same statement as the rule's condition
// in a browse facet, so a shelf selects the same books by its ids.
std::string books_sql(const filter::CompiledFilter& compiled) {
    std::string joins;
    for (const auto& join : compiled.joins) joins += " " + join;
    return fmt::format("SELECT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id{} WHERE ({})", joins,
                       *compiled.where_clause);
}

std::shared_ptr<const std::vector<std::int64_t>> sorted(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ids.shrink_to_fit();
    return std::make_shared<const std::vector<std::int64_t>>(std::move(ids));
}

std::string millions(std::uint64_t steps) {
    return steps >= 1'000'000 ? fmt::format("{} million", steps / 1'000'000) : std::to_string(steps);
}

// Whose read a saved rule's bound is: every other user's, or the owner's own.
std::string_view readers(bool is_public) { return is_public ? "a public magic shelf" : "a private magic shelf"; }

std::string within_text(const budgets::ShelfCost& bound, std::string_view whose) {
    return fmt::format("the {} database steps and {} ms {} may cost a read", millions(bound.steps), bound.time.count(), whose);
}

}  // namespace

budgets::ShelfCost readers_bound(bool is_public) {
    return is_public ? budgets::one_owner_cost : budgets::own_shelf_cost;
}

namespace {

// Reads the shelves in the budget's order; with `refusing`, stops at the first one left out
// (the answer is refused for it, so the rest would be read for nothing), and before reading any
// when one of them is known to pass its bound: a request naming many costly shelves costs at most
// one shelf's grant, not all other users' part.
// `refused`: the shelf it stopped at.
std::vector<budgets::Evaluated<Books>> read_shelves(db::Connection& conn, std::int64_t viewer,
                                                    std::span<const Shelf> shelves, bool refusing,
                                                    std::optional<std::size_t>* refused = nullptr) {
    std::vector<budgets::Evaluated<Books>> out(shelves.size());
    std::vector<std::int64_t> owners;
    std::vector<std::string> keys;
    for (const auto& shelf : shelves) {
        owners.push_back(shelf.owner);
        keys.push_back(budgets::shelf_key("books", shelf.id, shelf.owner, shelf.rule));
    }
    if (refusing) {
        for (std::size_t i = 0; i < shelves.size(); ++i) {
            const auto known = budgets::shared_costs().find(keys[i]);
            if (known && known->past_bound) {
                out[i].why = budgets::LeftOut::KnownCostly;
                *refused = i;
                return out;
            }
        }
    }
    budgets::ShelfBudget budget(viewer, owners, keys);
    std::size_t held = 0;
    for (const std::size_t i : budget.order()) {
        const Shelf& shelf = shelves[i];
        // Compiled only once the shelf may run: one left out for what it cost a short while ago
        // costs its reader the look at what was remembered, not the reading of its rule.
        out[i] = budget.evaluate(
            conn, shelf.owner,
            [&] {
                const auto compiled = filter::compile_filter_json(shelf.rule, viewer, shelf.owner);
                if (!compiled.where_clause) return Books{};
                const std::string sql = books_sql(compiled);
                return Books{sorted(fetch_rows<std::int64_t>(conn, sql, compiled.binds)), reads_clock_or_chance(sql)};
            },
            keys[i]);
        if (refusing && !out[i].value) {
            *refused = i;
            return out;
        }
        // Bounded as they are read, not once all are held.
        if (out[i].value && out[i].value->ids) held += out[i].value->ids->size();
        if (held > max_answer_ids) {
            throw ApiError::unprocessable(
                fmt::format("The magic shelves of this request hold more than {} books together", max_answer_ids));
        }
    }
    return out;
}

}  // namespace

std::vector<budgets::Evaluated<Books>> read(db::Connection& conn, std::int64_t viewer, std::span<const Shelf> shelves) {
    return read_shelves(conn, viewer, shelves, false);
}

std::vector<Books> read_or_refuse(db::Connection& conn, std::int64_t viewer, std::span<const Shelf> shelves) {
    std::optional<std::size_t> refused;
    auto found = read_shelves(conn, viewer, shelves, true, &refused);
    if (refused) {
        const std::size_t i = *refused;
        const auto why = found[i].why;
        // One left out again for what it cost a short while ago was logged then.
        log::emit(why == budgets::LeftOut::KnownCostly ? log::Level::Debug : log::Level::Warn, log_target,
                  "Magic shelf left out of the answer",
                  {{"magic_shelf_id", std::to_string(shelves[i].id)}, {"reason", std::string(budgets::describe(why))}});
        if (why == budgets::LeftOut::OutOfTime) {
            throw DatabaseError::time_limit(fmt::format(
                "The query's time was nearly up before magic shelf {} could be read; try again later", shelves[i].id));
        }
        throw ApiError::unprocessable(
            fmt::format("Magic shelf {} could not be read: {}", shelves[i].id, budgets::describe(why)));
    }
    std::vector<Books> out;
    for (auto& shelf : found) out.push_back(std::move(*shelf.value));
    return out;
}

void check_estimate(std::string_view rule, bool is_public) {
    const std::uint64_t each = filter::steps_per_book(filter::parse_filter_json(rule));
    const budgets::ShelfCost bound = readers_bound(is_public);
    if (each * judged_books <= bound.steps) return;
    throw ApiError::bad_request(fmt::format(
        "Filter JSON costs too much to read: about {} database steps a book, {} over {} books, more than the {} {} may "
        "cost a read",
        each, millions(each * judged_books), judged_books, millions(bound.steps), readers(is_public)));
}

void check_cost(db::Connection& conn, std::string_view rule, std::int64_t owner, bool is_public) {
    check_estimate(rule, is_public);
    check_run(conn, rule, owner, is_public, readers_bound(is_public));
}

void check_run(db::Connection& conn, std::string_view rule, std::int64_t owner, bool is_public,
               const budgets::ShelfCost& bound) {
    const auto compiled = filter::compile_filter_json(rule, owner, owner);
    if (!compiled.where_clause) return;
    db::LimitedWork scope(conn, {bound.steps, std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound.time)});
    try {
        auto st = conn.prepare(books_sql(compiled));
        bind_list(*st, compiled.binds);
        while (st->step()) {
        }
    } catch (const DatabaseError&) {
        if (!scope.past_limit() || conn.abandoned() || conn.past_deadline()) throw;
        throw ApiError::bad_request(fmt::format("Filter JSON costs too much to read: it did not finish within {} over this "
                                                "catalogue",
                                                within_text(bound, readers(is_public))));
    }
}

void refuse_preview(budgets::LeftOut why) {
    if (why == budgets::LeftOut::OutOfTime) {
        throw DatabaseError::time_limit("The query's time was nearly up before the preview could be read; try again later");
    }
    throw ApiError::bad_request(fmt::format("Filter JSON costs too much to read: it did not finish within {}{}",
                                            within_text(readers_bound(false), "one of your own magic shelves"),
                                            why == budgets::LeftOut::KnownCostly ? " a short while ago" : ""));
}

}  // namespace folioark::core::query::magic_shelf_books
