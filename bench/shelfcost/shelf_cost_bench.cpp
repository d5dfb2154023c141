// What each field and operator of the magic-shelf rule language costs a read of the shelf's
// books, on the catalogue grown with SQL for the tests and benchmarks (100,000 books by default,
// no statistics gathered, as a server has it): for each rule alone, the database steps a book
// past the bare scan's, the time a book, and the estimate a save judges the rule by
// (magic_shelf_filter::steps_per_book), with the ratio of the measured to the estimate. Every
// field with every operator it takes, given a value of the first kind it reads (the series and
// metadata-presence words each). Target: no rule past its estimate (ratio at most 1), since a
// save refuses by the estimate what a reader's budget would stop.

#include "support/large_catalogue.hpp"
#include "support/magic_shelf_rules.hpp"
#include "core/db/database.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/user.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace folioark;
using namespace folioark::core;
using Clock = std::chrono::steady_clock;
namespace msf = query::magic_shelf_filter;

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::atoi(argv[1]) : 100000;
    char pattern[] = "/tmp/folioark-shelf-cost-bench-XXXXXX";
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
    testing::LargeCatalogueSize size;
    size.books = books;
    size.authors = std::max(books / 5, 1);
    size.series = std::max(books / 20, 1);
    size.categories = std::max(books / 50, 1);
    size.progress_rows = books / 5;
    size.highlights = 0;
    size.reading_sessions = 0;
    const auto made =
        testing::grow_large_catalogue(dir + "/folioark.db", {.reader_id = user, .restricted_id = 0, .other_ids = {}}, size);
    rt.block_on(database.write([](db::Connection& c) {
        c.fetch_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>("PRAGMA wal_checkpoint(TRUNCATE)");
    }));

    const auto run = [&](const std::string& filter) {
        const auto compiled = msf::compile_filter_json(filter, user);
        std::string joins;
        for (const auto& j : compiled.joins) joins += " " + j;
        const std::string sql = fmt::format("SELECT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id{} WHERE ({})",
                                            joins, compiled.where_clause.value_or("1 = 1"));
        return rt.block_on(database.read([&](db::Connection& c) {
            db::LimitedWork scope(c, {std::uint64_t{1} << 60, std::nullopt});
            const auto start = Clock::now();
            const auto rows = query::fetch_rows<std::int64_t>(c, sql, compiled.binds);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return std::tuple{scope.done().steps, ms, rows.size()};
        }));
    };
    const auto [bare_steps, bare_ms, bare_rows] = run(R"({"rules":[]})");
    fmt::print("{} books; the bare scan: {:.1f} steps a book, {:.0f} ns a book ({} rows)\n", books,
               double(bare_steps) / books, bare_ms * 1e6 / books, bare_rows);
    fmt::print("{:<58} {:>10} {:>9} {:>7} {:>9} {:>8}\n", "rule", "steps/book", "estimate", "ratio", "ns/book", "rows");

    int past = 0, measured = 0;
    double worst = 0;
    for (const auto& [rule, name] : testing::every_language_rule(made.library_ids.front(), made.shelf_id)) {
        const auto [steps, ms, rows] = run(rule);
        const double each = (double(steps) - double(bare_steps)) / books;
        const double estimate = double(msf::steps_per_book(msf::parse_filter_json(rule)) - msf::scan_steps_per_book);
        const double ratio = each / std::max(estimate, 1.0);
        worst = std::max(worst, ratio);
        ++measured;
        if (ratio > 1) ++past;
        fmt::print("{:<58} {:>10.1f} {:>9.0f} {:>7.2f} {:>9.0f} {:>8}{}\n", name, each, estimate, ratio,
                   (ms - bare_ms) * 1e6 / books, rows, ratio > 1 ? "  past its estimate" : "");
    }
    fmt::print("\n{} rules measured; {} past their estimate, the worst at {:.2f} of it (target none: {})\n", measured, past,
               worst, past == 0 ? "met" : "NOT met");
    std::filesystem::remove_all(dir);
}
