// Latency of the hot browse and search statements on one core: full-text search of one and of
// two words, a facet count set, and a page of 50 by title and by added date, over a generated
// catalogue (100,000 books by default) written through the repositories. Each statement's query
// plan is printed, then p50/p99 are measured twice: with the indexes of the query migrations
// and, as the peer, on the same file with those indexes dropped. The ratio is the gain. The
// searches are also held against the absolute target, p99 at most 20 ms.

#include "catalogue.hpp"
#include "core/db/database.hpp"
#include "core/query/browse.hpp"
#include "core/query/facets.hpp"
#include "core/query/search.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/metadata_relations.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace folioark;
using namespace folioark::core;
using Clock = std::chrono::steady_clock;

// The indexes the query migrations add; the peer run drops them.
const char* const query_indexes[] = {"idx_book_live_added_on", "idx_book_library_deleted"};

struct Figures {
    double p50 = 0, p99 = 0;
};

Figures measure(int runs, const std::function<void()>& fn) {
    fn();  // warm the page cache and the statement cache
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
    char pattern[] = "/tmp/folioark-query-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    runtime::Runtime rt(2);
    auto database = rt.block_on(db::Database::connect(dir + "/folioark.db"));
    rt.block_on(database.run_migrations());
    const std::int64_t user = rt.block_on(database.write([&](db::Connection& c) {
        return repository::user::create(c, "reader", "$2b$04$hash", "reader", std::nullopt,
                                        models::enums::ProvisioningMethod::Local)
            .id;
    }));
    const auto t0 = Clock::now();
    rt.block_on(database.write([&](db::Connection& c) { bench::fill_catalogue(c, books, user); }));
    const auto filled = std::chrono::duration<double>(Clock::now() - t0).count();
    rt.block_on(database.write([](db::Connection& c) { bench::fold_log(c); }));
    const auto catalogue = rt.block_on(database.read([](db::Connection& c) {
        return std::pair{c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book"), c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM author")};
    }));
    fmt::print("catalogue: {} books, {} authors (filled in {:.1f} s)\n", catalogue.first, catalogue.second, filled);

    query::BrowseContext ctx;
    ctx.user_id = user;
    ctx.library_ids = std::vector<std::int64_t>{1, 2};
    query::BookSearchFilter one;
    one.user_id = user;
    one.search = "river";
    one.size = 50;
    one.library_ids = ctx.library_ids;
    one.apply_restrictions = true;
    query::BookSearchFilter two = one;
    two.search = "river shadow";
    const auto by_title = query::book_browse::parse_sort("title");
    const auto by_added = query::book_browse::parse_sort("-addedOn");
    query::BrowseContext faceted = ctx;
    faceted.facets["genre"] = {"Genre 7"};

    struct Case {
        const char* name;
        std::function<void(db::Connection&)> run;
    };
    std::size_t sink = 0;
    const std::vector<Case> cases = {
        {"search, one word", [&](db::Connection& c) { sink += query::book_search::fuzzy_search(c, one).books.size(); }},
        {"search, two words", [&](db::Connection& c) { sink += query::book_search::fuzzy_search(c, two).books.size(); }},
        {"facet count set (5 facets, one genre selected)",
         [&](db::Connection& c) {
             for (const char* key : {"genre", "tag", "language", "read_status", "published_year"}) {
                 sink += query::book_browse::facet_counts(c, faceted, key, std::nullopt, 20).size();
             }
         }},
        {"facet count, genre over everything",
         [&](db::Connection& c) { sink += query::book_browse::facet_counts(c, ctx, "genre", std::nullopt, 20).size(); }},
        {"page of 50 by title", [&](db::Connection& c) { sink += query::book_browse::list_page(c, ctx, by_title, 500, 50).books.size(); }},
        {"page of 50 by added date",
         [&](db::Connection& c) { sink += query::book_browse::list_page(c, ctx, by_added, 500, 50).books.size(); }},
    };

    // Query plans of the statements behind the cases.
    rt.block_on(database.read([&](db::Connection& c) {
        const auto f = query::book_browse::visible_books_filter(c, ctx);
        const std::string where = query::join(f.conditions, " AND ");
        const auto title = query::book_browse::join_clauses(by_title, ctx);
        const auto added = query::book_browse::join_clauses(by_added, ctx);
        const std::pair<const char*, std::string> plans[] = {
            {"count", fmt::format("SELECT COUNT(*) {} WHERE {}", query::book_browse::from_clause(f.conditions), where)},
            {"page by title", fmt::format("SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {} "
                                          "ORDER BY {} LIMIT 50 OFFSET 500", title.joins, where, title.order_by)},
            {"page by added date", fmt::format("SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {} "
                                               "ORDER BY {} LIMIT 50 OFFSET 500", added.joins, where, added.order_by)},
            {"full-text hits", fmt::format("SELECT b.id, fts.rank FROM book b JOIN book_metadata_fts fts ON b.id = fts.rowid "
                                           "WHERE {} AND book_metadata_fts MATCH ?", where)},
            {"full-text titles of the candidate hits",
             "SELECT book_id, title FROM book_metadata WHERE book_id IN (SELECT value FROM json_each(?))"},
            {"read_status facet", fmt::format("SELECT COALESCE(fsp.read_status, 'UNREAD') AS value, COUNT(*) FROM book b LEFT JOIN "
                                              "user_book_progress fsp ON fsp.book_id = b.id AND fsp.user_id = {} WHERE {} GROUP BY 1",
                                              user, where)},
        };
        for (const auto& [name, sql] : plans) {
            fmt::print("plan, {}:\n", name);
            auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
            // The statements over the visible books take the filter's values first.
            int index = sql.find(where) == std::string::npos ? 1 : query::bind_list(*st, f.binds);
            while (index <= st->parameter_count()) st->bind_text(index++, "\"river\"*");
            while (st->step()) fmt::print("  {}\n", st->row().get<std::string>(3));
        }
    }));

    std::vector<Figures> with;
    for (const auto& k : cases) {
        with.push_back(rt.block_on(database.read([&](db::Connection& c) { return measure(runs, [&] { k.run(c); }); })));
    }
    rt.block_on(database.write([&](db::Connection& c) {
        for (const char* index : query_indexes) c.execute(fmt::format("DROP INDEX IF EXISTS {}", index));
    }));
    // Readers keep prepared statements of the old schema; a fresh handle plans anew.
    auto peer = rt.block_on(db::Database::connect(dir + "/folioark.db"));
    fmt::print("\n{:<50} {:>9} {:>9} | {:>14} {:>14} | {:>6}\n", "query", "p50 ms", "p99 ms", "peer p50 ms", "peer p99 ms",
               "ratio");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Figures without =
            rt.block_on(peer.read([&](db::Connection& c) { return measure(runs, [&] { cases[i].run(c); }); }));
        fmt::print("{:<50} {:>9.2f} {:>9.2f} | {:>14.2f} {:>14.2f} | {:>6.2f}\n", cases[i].name, with[i].p50, with[i].p99,
                   without.p50, without.p99, without.p99 / with[i].p99);
    }
    fmt::print("(peer: the same statements without the query migration's indexes; ratio = peer p99 / p99; {} rows)\n", sink);
    // Search has no server a user would run instead at this size: its figures stand against the
    // absolute target. A page's total is counted once and then remembered by the reader while
    // nothing is committed, so the page rows show the page itself.
    for (std::size_t i = 0; i < 2; ++i) {
        fmt::print("{}: target p99 <= 20 ms: {} (p99 {:.2f} ms)\n", cases[i].name, with[i].p99 <= 20 ? "met" : "not met",
                   with[i].p99);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
