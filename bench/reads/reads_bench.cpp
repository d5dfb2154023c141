// The reads whose cost grows with the catalogue, on the generated catalogue of the query
// benchmark (100,000 books by default, about a third of them in 8,000 series numbered 1-12 with
// gaps and repeats, a reading state on every tenth book) for a reader of both libraries with one
// content restriction:
//   - a magic-shelf preview (the count and a sample of 20 by added date) for a series rule, each
//     against its peer: the same statements with the rule asked per candidate book by correlated
//     subqueries, as the rule compiler used to write it (cut off after a time limit);
//   - the series list (a page of 40 by name and by last read time) and the authors by last read
//     time, against the same list in its cheapest order (by name): the ratio is what the
//     per-user order costs on top;
//   - a page of 50 books by last read time against the page by title.
// Every run starts after a commit, so no count or order kept by the readers serves it.

#include "catalogue.hpp"
#include "core/db/database.hpp"
#include "core/query/authors.hpp"
#include "core/query/browse.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "core/query/series.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/user.hpp"
#include "core/query/per_book_series_rules.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace folioark;
using namespace folioark::core;
using Clock = std::chrono::steady_clock;

struct Figures {
    double p50 = 0, max = 0;
    bool cut_off = false;  // the limit was reached: the figures are a lower bound
};

}  // namespace

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // The peer of a magic-shelf rule is cut off after this long (one run).
    const auto peer_limit = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 60);
    char pattern[] = "/tmp/folioark-reads-bench-XXXXXX";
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
    rt.block_on(database.write([&](db::Connection& c) {
        bench::fill_catalogue(c, books, user);
        // Reading times on the reading states, announced totals on a few series, the reader's
        // libraries and a restriction every listing applies.
        c.execute_script(fmt::format(
            "UPDATE user_book_progress SET last_read_time = datetime('2024-01-01', '+' || (book_id * 7919 % 500000) || "
            "' minutes') WHERE user_id = {0};"
            "UPDATE book_metadata SET series_total = 12 WHERE series_name IS NOT NULL AND book_id % 3 = 0;"
            "INSERT INTO user_library_mapping (user_id, library_id) VALUES ({0}, 1), ({0}, 2);"
            "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES ({0}, 'TAG', 'EXCLUDE', "
            "'tag-7');"
            "ANALYZE;",
            user));
    }));
    rt.block_on(database.write([](db::Connection& c) { bench::fold_log(c); }));
    const auto filled = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto [book_count, series_count] = rt.block_on(database.read([](db::Connection& c) {
        return std::pair{c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book"),
                         c.fetch_one<std::int64_t>("SELECT COUNT(DISTINCT series_name) FROM book_metadata")};
    }));
    fmt::print("catalogue: {} books, {} series (filled in {:.1f} s); {} runs each\n", book_count, series_count, filled, runs);

    // Forgets every count and order the readers keep.
    const auto commit = [&] {
        rt.block_on(database.write([](db::Connection& c) { c.execute("UPDATE book SET added_on = added_on WHERE id = 1"); }));
    };
    const auto measure = [&](int n, std::optional<std::chrono::seconds> limit, const std::function<void(db::Connection&)>& fn) {
        std::vector<double> ms;
        bool cut_off = false;
        for (int i = 0; i < n && !cut_off; ++i) {
            commit();
            rt.block_on(database.read([&](db::Connection& c) {
                if (limit) c.stop_at(Clock::now() + *limit);
                const auto start = Clock::now();
                try {
                    fn(c);
                } catch (const std::exception&) {
                    if (!limit || !c.past_deadline()) throw;
                    cut_off = true;
                }
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                c.stop_at(std::nullopt);
            }));
        }
        std::sort(ms.begin(), ms.end());
        return Figures{ms[ms.size() / 2], ms.back(), cut_off};
    };
    const auto print = [](const std::string& name, const Figures& f, const std::string& peer_name, const Figures& peer) {
        fmt::print("{:<46} {:>10.1f} {:>10.1f} | {:<26} {:>11.1f}{} | ratio {}{:.1f}\n", name, f.p50, f.max, peer_name,
                   peer.p50, peer.cut_off ? "+" : " ", peer.cut_off ? ">" : "", peer.p50 / std::max(f.p50, 0.001));
    };

    query::BrowseContext ctx;
    ctx.user_id = user;
    ctx.library_ids = std::vector<std::int64_t>{1, 2};
    std::size_t sink = 0;
    fmt::print("\n{:<46} {:>10} {:>10} | {:<26} {:>12} |\n", "read", "p50 ms", "max ms", "peer", "peer p50 ms");

    // Magic-shelf previews: the count and the first 20 by added date, as the preview runs them.
    const std::pair<const char*, const char*> rules[] = {
        {"seriesGaps", "any_gap"}, {"seriesStatus", "completed"}, {"seriesPosition", "next_unread"}};
    for (const auto& [field, word] : rules) {
        const std::string filter =
            fmt::format(R"({{"join":"and","rules":[{{"field":"{}","operator":"equals","value":"{}"}}]}})", field, word);
        const auto preview = [&](query::MagicShelfFilterSql sql) {
            return [&ctx, &sink, sql = std::move(sql)](db::Connection& c) {
                query::BrowseContext shelf = ctx;
                shelf.scope_facets["shelf"] = {"magic:bench"};
                shelf.magic_shelf_filters.emplace("magic:bench", sql);
                const auto page = query::book_browse::list_page(c, shelf, query::book_browse::parse_sort("-addedOn"), 0, 20);
                sink += static_cast<std::size_t>(page.total) + page.books.size();
            };
        };
        const auto compiled = query::magic_shelf_filter::magic_shelf_filter_sql(filter, user);
        query::MagicShelfFilterSql per_book = compiled;
        per_book.condition = folioark::testing::correlated_series_rule(field, word, false, user);
        const Figures now = measure(runs, std::nullopt, preview(compiled));
        const Figures peer = measure(1, peer_limit, preview(per_book));
        print(fmt::format("magic shelf {} {}", field, word), now, "asked per book", peer);
    }

    // The series list and the authors, by last read time against by name.
    const auto series_page = [&](query::SeriesSort sort) {
        return [&, sort](db::Connection& c) {
            query::SeriesListQuery q;
            q.sort = sort;
            q.descending = sort == query::SeriesSort::LastReadTime;
            sink += query::book_aggregates::list_series(c, ctx, q).rows.size();
        };
    };
    const Figures series_by_name = measure(runs, std::nullopt, series_page(query::SeriesSort::Name));
    const Figures series_by_read = measure(runs, std::nullopt, series_page(query::SeriesSort::LastReadTime));
    print("series list, 40 by name", series_by_name, "-", series_by_name);
    print("series list, 40 by last read time", series_by_read, "by name", series_by_name);
    const auto authors_page = [&](const char* sort) {
        return [&, sort](db::Connection& c) {
            query::AuthorListQuery q;
            q.sort = sort;
            sink += query::book_aggregates::list_author_ids(c, ctx, q).authors.size();
        };
    };
    const Figures authors_by_name = measure(runs, std::nullopt, authors_page("name"));
    const Figures authors_by_read = measure(runs, std::nullopt, authors_page("-lastReadTime"));
    print("authors, 20 by last read time", authors_by_read, "by name", authors_by_name);

    // A page of books.
    const auto books_page = [&](const char* sort) {
        return [&, sort](db::Connection& c) {
            sink += query::book_browse::list_page(c, ctx, query::book_browse::parse_sort(sort), 500, 50).books.size();
        };
    };
    const Figures page_by_title = measure(runs, std::nullopt, books_page("title"));
    const Figures page_by_read = measure(runs, std::nullopt, books_page("-lastReadTime"));
    print("page of 50 books by last read time", page_by_read, "by title", page_by_title);
    fmt::print("(ratio = peer p50 / p50; a peer cut off after {} s shows \"+\" and a lower bound; {} rows)\n",
               peer_limit.count(), sink);
    std::filesystem::remove_all(dir);
    return 0;
}
