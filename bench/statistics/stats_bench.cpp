// Latency of every statistic over a generated catalogue (100,000 books and 1,000,000 reading
// sessions by default): the visible-books filter of a reader of both libraries, then the
// statistic's queries as the route runs them (independent members together on the reader
// pool). Prints p50 and p99 of each and names the three slowest. Targets: every
// statistic under 200 ms at p99, the library summary under 50 ms.

#include "catalogue.hpp"
#include "core/db/database.hpp"
#include "core/query/browse.hpp"
#include "core/query/statistics/library_stats.hpp"
#include "core/query/statistics/user_stats.hpp"
#include "core/repository/user.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace folioark;
using namespace folioark::core;
using Clock = std::chrono::steady_clock;
namespace agg = core::query::stats_aggregates;
namespace us = core::query::user_stats;

// One case's median and tail latency, both in milliseconds.
struct Figures {
    double p50 = 0, p99 = 0;
};

// Calls fn runs + 1 times: the first call is left out of the figures, so the cost of a cold start
// (pages not yet read, for one) does not land in the p99. The rest are timed one by one, because a
// percentile needs each duration and not just their sum.
Figures measure(int runs, const std::function<void()>& fn) {
    fn();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // Reads a percentile by rank from the sorted times, without interpolation. With 50 runs, 0.50
    // gives index 25, and 0.99 gives 49.5, cut to 49, the last one. So at the default the p99 is
    // the slowest run, and a single stall decides it. The min would only matter for a q of 1,
    // which would index one past the end.
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 50;
    // A writable array and not a string literal, since mkdtemp replaces the X's in place; dir
    // copies the finished name afterwards.
    char pattern[] = "/tmp/folioark-stats-bench-XXXXXX";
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
        // Must come first: the insert below selects from book. There a book's id alone decides its
        // row. Book 7 has 7 % 7 = 0, so it is READ, rated 7 and finished on 2023-08-08 (21 + 2, 1
        // + 7, 1 + 7). The day stays within 1 to 28, so it is valid in every month.
        bench::fill_catalogue(c, books, user);
        // Every book is someone's: statuses, ratings and finish dates over the catalogue, and
        // sessions spread over four years of evenings.
        c.execute(fmt::format(
            "INSERT OR IGNORE INTO user_book_progress (user_id, book_id, read_status, personal_rating, date_finished, "
            "koreader_progress_percent) SELECT {}, id, CASE id % 7 WHEN 0 THEN 'READ' WHEN 1 THEN 'READING' WHEN 2 THEN "
            "'PAUSED' WHEN 3 THEN 'ABANDONED' WHEN 4 THEN 'UNREAD' ELSE NULL END, id % 11, CASE WHEN id % 7 = 0 THEN "
            "printf('20%02d-%02d-%02d 21:00:00', 21 + id % 5, 1 + id % 12, 1 + id % 28) END, (id % 101) * 1.0 FROM book",
            user));
        // i runs from 0 to sessions - 1, a session starting every 120 s from 2021-01-01 UTC, 720 a
        // day. A million of them reach into October 2024. The cases below ask for 2023, which
        // begins 730 days in, so with fewer than about 525,600 sessions none would start in that
        // year. Multiplying by 7919 before the modulo makes consecutive sessions jump between
        // books, with ids from 1 to books.
        c.execute(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO reading_sessions "
            "(user_id, book_id, book_type, start_time, end_time, duration_seconds, start_progress, end_progress, "
            "progress_delta) SELECT {}, 1 + (i * 7919) % {}, 'EPUB', strftime('%Y-%m-%dT%H:%M:%fZ', 1609459200 + i * 120, "
            "'unixepoch'), strftime('%Y-%m-%dT%H:%M:%fZ', 1609459200 + i * 120 + 900, 'unixepoch'), 900, 0.1, 0.2, 0.1 FROM n",
            sessions - 1, user, books));
    }));
    fmt::print("catalogue: {} books, {} sessions (filled in {:.1f} s)\n", books, sessions,
               std::chrono::duration<double>(Clock::now() - t0).count());

    query::BrowseContext ctx;
    ctx.user_id = user;
    ctx.library_ids = std::vector<std::int64_t>{1, 2};
    // Runs the visibility filter as a database read on every call and keeps no result. The cases
    // call it inside their timed function, so their figures include the filter. Capturing ctx by
    // reference holds because block_on waits for the read to finish.
    const auto scope = [&] {
        auto build = [&ctx](db::Connection& c) { return query::book_browse::visible_books_filter(c, ctx); };
        return agg::stats_sql(rt.block_on(database.read(std::move(build))));
    };
    // Fixed instead of taken from the clock, so the debt case asks the same question whatever day
    // the benchmark runs.
    const us::CivilDate today{2025, 6, 15};
    // Adds up a size or total from every call, the untimed ones too, and is printed at the end, so
    // each result is really used.
    std::size_t sink = 0;
    // For statistics that work on one connection. What fn returns must have a size(), which is why
    // some cases below hand back just one member of their result.
    const auto read = [&](auto fn) { sink += rt.block_on(database.read(std::move(fn))).size(); };
    struct Case {
        std::string name;
        std::function<void()> run;
    };
    // Two shapes: a function given the database arranges its own reads and block_on waits for the
    // whole, while one given a connection runs inside a single read.
    const std::vector<Case> cases{
        {"library summary", [&] { sink += rt.block_on(agg::library_summary(database, scope())).total_books; }},
        {"metadata score", [&] { sink += rt.block_on(agg::metadata_score_distribution(database, scope())).scored; }},
        {"page count", [&] { sink += rt.block_on(agg::page_count_distribution(database, scope())).total; }},
        {"publication years", [&] { sink += rt.block_on(agg::publication_years(database, scope(), 2025)).years.size(); }},
        {"reading journey", [&] { sink += rt.block_on(agg::reading_journey(database, scope(), user)).months.size(); }},
        {"top items: authors",
         [&] { sink += rt.block_on(agg::top_items(database, scope(), user, *agg::top_item_kind("authors"), 15)).items.size(); }},
        {"top items: series",
         [&] { sink += rt.block_on(agg::top_items(database, scope(), user, *agg::top_item_kind("series"), 15)).items.size(); }},
        {"author universe", [&] { sink += rt.block_on(agg::author_universe(database, scope(), user, 50)).size(); }},
        {"heatmap", [&] { read([&](db::Connection& c) { return us::daily_counts_for_year(c, user, 2023); }); }},
        {"heatmap monthly", [&] { read([&](db::Connection& c) { return us::daily_counts_for_month(c, user, 2023, 5); }); }},
        {"timeline", [&] {
             // A span of seven days, in which 7 * 720 = 5,040 generated sessions start when the
             // default count is used.
             read([&](db::Connection& c) { return us::timeline_for_range(c, user, "2023-05-01T00:00:00", "2023-05-08T00:00:00"); });
         }},
        {"speed", [&] { read([&](db::Connection& c) { return us::speed_for_year(c, user, 2023); }); }},
        {"completion timeline",
         [&] { read([&](db::Connection& c) { return us::completion_timeline(us::status_counts_for_year(c, user, 2023)); }); }},
        {"peak hours", [&] { read([&](db::Connection& c) { return us::peak_hours(c, user, std::nullopt, std::nullopt); }); }},
        {"favorite days", [&] { read([&](db::Connection& c) { return us::favorite_days(c, user, 2023, std::nullopt); }); }},
        {"genres", [&] { read([&](db::Connection& c) { return us::genres(c, user); }); }},
        {"book completion heatmap", [&] { read([&](db::Connection& c) { return us::book_completion_heatmap(c, user); }); }},
        {"page-turner scores", [&] { read([&](db::Connection& c) { return us::page_turner_scores(c, user); }); }},
        {"completion race", [&] { read([&](db::Connection& c) { return us::completion_race(c, user, 2023); }); }},
        {"reading dates", [&] { read([&](db::Connection& c) { return us::reading_dates(c, user); }); }},
        {"session scatter", [&] { read([&](db::Connection& c) { return us::session_scatter(c, user, 2023); }); }},
        {"book distributions",
         [&] { read([&](db::Connection& c) { return us::book_distributions(c, user).status_distribution; }); }},
        {"book length", [&] {
             // Taken before read, not within its callback: scope blocks on a read of its own, and
             // the callback already runs inside one. The cases below that name s do the same.
             const auto s = scope();
             read([&](db::Connection& c) { return us::book_length(c, s, user, 5000); });
         }},
        {"rating taste", [&] {
             const auto s = scope();
             read([&](db::Connection& c) { return us::rating_taste(c, s, user, 5000); });
         }},
        {"series progress", [&] {
             const auto s = scope();
             read([&](db::Connection& c) { return us::series_progress(c, s, user, std::nullopt); });
         }},
        {"reading debt", [&] {
             const auto s = scope();
             read([&](db::Connection& c) { return us::reading_debt(c, s, user, today, 12); });
         }},
        {"book flow", [&] { sink += rt.block_on(us::book_flow(database, scope(), user)).quarter_status.size(); }},
        {"reading survival", [&] {
             const auto s = scope();
             read([&](db::Connection& c) { return us::reading_survival(c, s, user).survival_counts; });
         }},
        {"reading dna", [&] { sink += rt.block_on(us::reading_dna(database, scope(), user, 1995)).total_books; }},
        {"reading habits",
         [&] { sink += rt.block_on(us::reading_habits(database, scope(), user, "2024-12-15T00:00:00")).total_books; }},
        {"publication era", [&] {
             const auto s = scope();
             read([&](db::Connection& c) { return us::publication_era(c, s, user).decades; });
         }},
    };
    // The time comes first in the pair, so sorting the pairs orders them by p99 and uses the name
    // only for ties.
    std::vector<std::pair<double, std::string>> p99s;
    for (const auto& c : cases) {
        const Figures f = measure(runs, c.run);
        fmt::print("{:<26} p50 {:8.2f} ms   p99 {:8.2f} ms\n", c.name, f.p50, f.p99);
        p99s.emplace_back(f.p99, c.name);
    }
    // Sorting through reverse iterators leaves the largest p99 at the front.
    std::sort(p99s.rbegin(), p99s.rend());
    fmt::print("slowest: {}, {}, {}\n", p99s[0].second, p99s[1].second, p99s[2].second);
    fmt::print("(checksum {})\n", sink);
    // The database is still open here; on POSIX systems its removed files last until they are
    // closed. Removing the whole directory also takes any side files SQLite put next to the
    // database.
    std::filesystem::remove_all(dir);
}
