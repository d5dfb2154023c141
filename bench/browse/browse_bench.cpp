// Requests per second, tail latency and memory of the browse routes on the generated
// 100,000-book catalogue of the query benchmark, served by the assembled application on two
// workers pinned to CPUs 0 and 1, and driven by wrk (pinned to CPUs 2 and 3) over HTTP/1.1
// keep-alive: GET /api/v1/books/page (50 per page, default order), GET /api/v1/books/facets
// and /counts (warm: the catalogue unchanged since the identical request, so the kept answer
// serves; cold under load: a query string never asked before on every request) and GET
// /api/v1/search?q=. The targets are absolute (no server a user would run instead answers
// these routes), so each route's figures are printed beside its target, with the server's RSS. Then facets and counts
// one request at a time, timed by curl: cold, each right after a catalogue write (a book's
// publisher changes), and warm, the same request again on the unchanged catalogue; their p50
// and p99 against the targets.

#include "../wrk_support.hpp"
#include "api/app/app_state.hpp"
#include "api/router/build_router.hpp"
#include "catalogue.hpp"
#include "core/auth/access_token.hpp"
#include "core/query/facet_tally.hpp"
#include "core/repository/user.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace folioark;
using bench::p99;
using bench::requests_per_second;
using bench::run;
using bench::Measured;
using bench::measure;
using bench::status_kib;

// The server's CPUs (this process, its runtime and blocking pool) and its clients'.
constexpr int server_cpus[] = {0, 1};
constexpr const char* client_cpus = "2,3";

// The value at fraction q of the sorted samples (nearest rank).
double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
    const int books = argc > 3 ? std::atoi(argv[3]) : 100000;

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : server_cpus) CPU_SET(cpu, &cpus);
    // Before any thread starts, so that every thread of the server inherits it.
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity");

    char pattern[] = "/tmp/folioark-browse-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;

    runtime::Runtime rt(2);
    auto db = rt.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto db = co_await core::db::Database::connect(path);
        co_await db.run_migrations();
        co_return db;
    }((dir / "folioark.db").string()));
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t user = rt.block_on(db.write([&](core::db::Connection& c) {
        const auto id = core::repository::user::create(c, "reader", "$2b$04$hash", "reader", std::nullopt,
                                                       core::models::enums::ProvisioningMethod::Local)
                            .id;
        c.execute("INSERT INTO user_permissions (user_id) VALUES (?)", id);
        bench::fill_catalogue(c, books, id);
        c.execute("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1), (?, 2)", id, id);
        return id;
    }));
    rt.block_on(db.write([](core::db::Connection& c) { bench::fold_log(c); }));
    fmt::print("catalogue of {} books filled in {:.1f} s\n", books,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    const std::string secret = "a-benchmark-secret-of-thirty-two-bytes-or-more";
    const auto jwt = core::auth::jwt::JwtService::from_secret(secret);
    const std::string token = core::auth::jwt::create_access_token(jwt, user, "reader", false, 3600);
    api::AppState state{db, config::AppConfig{}, nullptr, jwt};
    http::Server server(rt.executor(), api::build_app(std::move(state)));
    const auto port = server.listen("127.0.0.1", 0);
    server.start();

    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    const std::string header = "-H 'Authorization: Bearer " + token + "'";
    const std::string client = fmt::format("taskset -c {} ", client_cpus);
    // A query string never asked before on every request: each answer is counted afresh
    // (the kept answers are for an unchanged catalogue and an identical request).
    const auto cold_script = dir / "cold.lua";
    std::ofstream(cold_script) << "local threads = 0\n"
                                  "function setup(thread) threads = threads + 1; thread:set('tid', threads) end\n"
                                  "function init(args) n = (tid or 1) * 100000000 end\n"
                                  "function request() n = n + 1; return wrk.format(nil, wrk.path .. '?cold=' .. n) end\n";
    struct Route {
        std::string name, url, extra, target;
    };
    const std::vector<Route> routes{
        {"GET /api/v1/books/page?size=50", base + "/api/v1/books/page?size=50", "", "target >= 2,000 req/s, p99 <= 20 ms"},
        {"GET /api/v1/books/facets (unchanged catalogue)", base + "/api/v1/books/facets", "", "target p99 <= 5 ms"},
        {"GET /api/v1/books/counts (unchanged catalogue)", base + "/api/v1/books/counts", "", "target p99 <= 5 ms"},
        {"GET /api/v1/search?q=orchard river", base + "/api/v1/search?q=orchard%20river", "", "target p99 <= 20 ms"},
        {"GET /api/v1/search?q=lantern", base + "/api/v1/search?q=lantern", "", "target p99 <= 20 ms"},
        // Last: the answers still being counted when wrk stops would delay the next route.
        {"GET /api/v1/books/counts (cold)", base + "/api/v1/books/counts", " -s '" + cold_script.string() + "'",
         "target p99 <= 150 ms"},
        {"GET /api/v1/books/facets (cold)", base + "/api/v1/books/facets", " -s '" + cold_script.string() + "'",
         "target p99 <= 150 ms"},
    };

    fmt::print("HTTP/1.1 keep-alive, wrk -t2 -c{} -d{}s on CPUs {}; server workers: {} on CPUs {},{}; load average {}",
               connections, seconds, client_cpus, rt.worker_count(), server_cpus[0], server_cpus[1],
               run("cut -d' ' -f1-3 /proc/loadavg"));
    for (const auto& [name, url, extra, target] : routes) {
        const auto body_file = dir / "answer.json";
        const auto status =
            run(fmt::format("{}curl -s -o '{}' -w '%{{http_code}}' {} '{}'", client, body_file.string(), header, url));
        run(fmt::format("{}wrk -t1 -c2 -d1s {} '{}' >/dev/null 2>&1", client, header, url));  // warm-up
        const auto ours = measure(url, header + extra, seconds, connections, client_cpus);
        fmt::print("{} (HTTP {}, {} bytes)\n", name, status, std::filesystem::file_size(body_file));
        fmt::print("  folioark:  {:>9.0f} req/s   p99 {}\n", ours.rps, ours.p99);
        fmt::print("  {}\n", target);
    }
    // Cold: the first request after a catalogue change, one at a time.
    const int cold_requests = std::max(10, 10 * seconds);
    fmt::print("one at a time: {} requests of each, cold and then warm; load average {}",
               cold_requests, run("cut -d' ' -f1-3 /proc/loadavg"));
    for (const std::string path : {"/api/v1/books/facets", "/api/v1/books/counts"}) {
        const auto timed_ms = [&] {
            const auto seconds_taken = run(fmt::format("{}curl -s -o /dev/null -w '%{{time_total}}' {} '{}{}'", client,
                                                       header, base, path));
            return std::atof(seconds_taken.c_str()) * 1000;
        };
        std::vector<double> cold, warm;
        for (int i = 0; i < cold_requests; ++i) {
            rt.block_on(db.write([i](core::db::Connection& c) {
                c.execute("UPDATE book_metadata SET publisher = ? WHERE book_id = ?", fmt::format("Publisher {}", i % 400),
                          1 + i % 1000);
            }));
            cold.push_back(timed_ms());
        }
        // The same request again and again on the unchanged catalogue: the kept answer.
        for (int i = 0; i < cold_requests; ++i) warm.push_back(timed_ms());
        fmt::print("GET {} cold, after a catalogue write: p50 {:.1f} ms, p99 {:.1f} ms (target p99 <= 150 ms)\n", path,
                   quantile(cold, 0.5), quantile(cold, 0.99));
        fmt::print("GET {} warm, one at a time on the unchanged catalogue: p50 {:.1f} ms, p99 {:.1f} ms (target p99 <= 5 ms)\n",
                   path, quantile(warm, 0.5), quantile(warm, 0.99));
    }
    // The same counts in process on one reader, without HTTP: a grouping statement per facet
    // against the passes that answer now.
    {
        core::query::BrowseContext ctx;
        ctx.user_id = user;
        ctx.library_ids = std::vector<std::int64_t>{1, 2};
        const std::vector<std::string_view> keys{
            "author", "genre", "tag", "mood", "series", "publisher", "language", "narrator", "file_type",
            "read_status", "personal_rating", "published_year", "library", "shelf", "shelf_status", "match_score",
            "file_size", "page_count", "amazon_rating", "goodreads_rating", "hardcover_rating", "age_rating",
            "content_rating", "comic_character", "comic_team", "comic_location", "comic_creator"};
        const auto time_ms = [&](auto&& fn) {
            return rt.block_on(db.read([&](core::db::Connection& c) {
                const auto start = std::chrono::steady_clock::now();
                fn(c);
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            }));
        };
        std::vector<double> statements, passes;
        for (int i = 0; i < 5; ++i) {
            statements.push_back(time_ms([&](core::db::Connection& c) {
                for (const auto key : keys) core::query::book_browse::facet_counts(c, ctx, key, std::nullopt, 100);
            }));
            passes.push_back(time_ms([&](core::db::Connection& c) { core::query::book_browse::facet_counts_of(c, ctx, keys, 100); }));
        }
        const double before = quantile(statements, 0.5), after = quantile(passes, 0.5);
        fmt::print("27 facet counts in process, one reader, median of 5: a grouping statement each {:.1f} ms, passes {:.1f} ms; "
                   "ratio {:.1f}x\n",
                   before, after, before / after);
    }
    fmt::print("folioark RSS: {} KiB now, {} KiB peak (whole process, catalogue generation included)\n",
               status_kib("VmRSS:"), status_kib("VmHWM:"));
    server.stop();
    rt.shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
