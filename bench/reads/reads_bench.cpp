// The reads whose cost grows with the catalogue, on the catalogue grown with SQL for the tests
// and benchmarks (100,000 books by default: 5,000 series holding nine books in ten, with gaps,
// repeats and halves in their numbers; a reader of every library with 20,000 progress rows and
// a restricted member), each run after a commit so that no count or order the readers keep
// serves it:
//   - a magic-shelf preview (the count and a sample of 20 by added date) for three series rules,
//     each against its peer: the same statements with the rule asked per candidate book by
//     correlated subqueries, as the rule compiler used to write it (cut off after a time limit);
//   - the series list (a page of 40 by name) against the statements it used to run, and by last
//     read time and for the restricted member against that; the authors by last read time
//     against the authors by name: the ratio is what the per-user order costs on top;
//   - a page of 50 books by last read time against the page by title.

#include "support/large_catalogue.hpp"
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
#include <tuple>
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
    const auto make_user = [&](const char* name) {
        return rt.block_on(database.write([&](db::Connection& c) {
            return repository::user::create(c, name, "$2b$04$hash", name, std::nullopt, models::enums::ProvisioningMethod::Local)
                .id;
        }));
    };
    const std::int64_t user = make_user("reader");
    const std::int64_t restricted = make_user("restricted");
    testing::LargeCatalogueSize size;
    size.books = books;
    size.authors = std::max(books / 5, 1);
    size.series = std::max(books / 20, 1);
    size.categories = std::max(books / 50, 1);
    size.progress_rows = books / 5;
    size.highlights = books / 2;
    size.reading_sessions = books * 2;
    const auto t0 = Clock::now();
    const auto made = testing::grow_large_catalogue(dir + "/folioark.db", {.reader_id = user, .restricted_id = restricted}, size);
    // As a server would have it: statistics gathered, the write-ahead log folded into the file.
    rt.block_on(database.write([](db::Connection& c) {
        c.execute("ANALYZE");
        c.fetch_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>("PRAGMA wal_checkpoint(TRUNCATE)");
    }));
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
    ctx.library_ids = made.library_ids;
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
    const auto series_page = [&](const query::BrowseContext& ctx, query::SeriesSort sort) {
        return [&, sort](db::Connection& c) {
            query::SeriesListQuery q;
            q.sort = sort;
            q.descending = sort == query::SeriesSort::LastReadTime;
            sink += query::book_aggregates::list_series(c, ctx, q).rows.size();
        };
    };
    // The series list as it was: the series counted by a grouping of their own, and the page's
    // authors, categories and covers each found by a scan of every visible book, since the
    // exact names cannot use the case-blind series index.
    const auto series_page_before = [&](db::Connection& c) {
        const auto f = query::book_browse::visible_books_filter(c, ctx);
        const std::string from = "FROM book b JOIN book_metadata bm ON b.id = bm.book_id";
        const std::string where = query::join(f.conditions, " AND ") + " AND bm.series_name IS NOT NULL AND TRIM(bm.series_name) != ''";
        sink += static_cast<std::size_t>(
            query::fetch_count(c, fmt::format("SELECT COUNT(DISTINCT bm.series_name) {} WHERE {}", from, where), f.binds));
        const auto names = query::fetch_rows<std::string>(
            c,
            fmt::format("SELECT bm.series_name AS name, COUNT(*) AS book_count, SUM(CASE WHEN ubp.read_status = 'READ' THEN 1 "
                        "ELSE 0 END) AS read_count, GROUP_CONCAT(DISTINCT COALESCE(ubp.read_status, 'UNREAD')) AS statuses, "
                        "MAX(ubp.last_read_time) AS last_read_time, MAX(b.added_on) AS added_on {} LEFT JOIN user_book_progress "
                        "ubp ON b.id = ubp.book_id AND ubp.user_id = {} WHERE {} GROUP BY bm.series_name ORDER BY name COLLATE "
                        "NOCASE ASC LIMIT 40",
                        from, user, where),
            f.binds);
        std::vector<query::SqlBind> binds = f.binds;
        for (const auto& n : names) binds.emplace_back(n);
        const std::string in = fmt::format("bm.series_name IN ({})", query::placeholders(names.size()));
        for (const std::string detail : {
                 fmt::format("SELECT bm.series_name, b.id {} WHERE {} AND {} ORDER BY bm.series_name, bm.series_number IS NULL, "
                             "bm.series_number, b.id", from, where, in),
                 fmt::format("SELECT DISTINCT bm.series_name, a.name {} JOIN book_metadata_author_mapping am ON am.book_id = b.id "
                             "JOIN author a ON a.id = am.author_id WHERE {} AND {} ORDER BY bm.series_name, a.name", from, where, in),
                 fmt::format("SELECT DISTINCT bm.series_name, c.name {} JOIN book_metadata_category_mapping cm ON cm.book_id = "
                             "b.id JOIN category c ON c.id = cm.category_id WHERE {} AND {} ORDER BY bm.series_name, c.name", from,
                             where, in)}) {
            sink += query::fetch_rows<std::string>(c, detail, binds).size();
        }
    };
    const Figures series_by_name = measure(runs, std::nullopt, series_page(ctx, query::SeriesSort::Name));
    const Figures series_before = measure(runs, std::nullopt, series_page_before);
    const Figures series_by_read = measure(runs, std::nullopt, series_page(ctx, query::SeriesSort::LastReadTime));
    print("series list, 40 by name", series_by_name, "as it was", series_before);
    print("series list, 40 by last read time", series_by_read, "by name", series_by_name);
    query::BrowseContext restricted_ctx = ctx;
    restricted_ctx.user_id = restricted;
    const Figures restricted_by_name = measure(runs, std::nullopt, series_page(restricted_ctx, query::SeriesSort::Name));
    print("series list, 40 by name, restricted member", restricted_by_name, "the reader's", series_by_name);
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
