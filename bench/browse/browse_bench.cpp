// Requests per second, tail latency and memory of the browse routes on the generated
// 100,000-book catalogue of the query benchmark, served by the assembled application on two
// workers and driven by wrk over HTTP/1.1 keep-alive: GET /api/v1/books/page (50 per page,
// default order), GET /api/v1/books/facets and /counts (cold: a query string never asked
// before on every request; and again on the unchanged catalogue, where the kept answer
// serves) and GET /api/v1/search?q=. Each route is measured beside a Node.js peer that
// answers the same bytes from memory (the physical limit of the loopback and wrk, not a
// server a user would run); the target of each route and the server's RSS are printed.

#include "../wrk_support.hpp"
#include "api/app/app_state.hpp"
#include "api/router/build_router.hpp"
#include "catalogue.hpp"
#include "core/auth/access_token.hpp"
#include "core/repository/user.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
    const int books = argc > 3 ? std::atoi(argv[3]) : 100000;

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

    fmt::print("HTTP/1.1 keep-alive, wrk -t2 -c{} -d{}s; server workers: {}; load average {}", connections, seconds,
               rt.worker_count(), run("cut -d' ' -f1-3 /proc/loadavg"));
    for (const auto& [name, url, extra, target] : routes) {
        const auto body_file = dir / "answer.json";
        const auto status = run(fmt::format("curl -s -o '{}' -w '%{{http_code}}' {} '{}'", body_file.string(), header, url));
        run(fmt::format("wrk -t1 -c2 -d1s {} '{}' >/dev/null 2>&1", header, url));  // warm-up
        const auto ours = measure(url, header + extra, seconds, connections);

        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return 1;
        const pid_t peer = fork();
        if (peer == 0) {
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            execlp("node", "node", FOLIOARK_PEER_SCRIPT, body_file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_fds[1]);
        char port_text[32] = {};
        const auto n = read(pipe_fds[0], port_text, sizeof port_text - 1);
        close(pipe_fds[0]);
        const int peer_port = n > 0 ? std::atoi(port_text) : 0;
        Measured theirs;
        if (peer_port > 0) theirs = measure(fmt::format("http://127.0.0.1:{}/", peer_port), "", seconds, connections);
        kill(peer, SIGTERM);
        waitpid(peer, nullptr, 0);

        fmt::print("{} (HTTP {}, {} bytes)\n", name, status, std::filesystem::file_size(body_file));
        fmt::print("  folioark:  {:>9.0f} req/s   p99 {}\n", ours.rps, ours.p99);
        fmt::print("  node peer: {:>9.0f} req/s   p99 {}  (the same bytes from memory)\n", theirs.rps, theirs.p99);
        if (theirs.rps > 0) fmt::print("  ratio folioark/node: {:.2f}\n", ours.rps / theirs.rps);
        fmt::print("  {}\n", target);
    }
    fmt::print("folioark RSS: {} KiB now, {} KiB peak (whole process, catalogue generation included)\n",
               status_kib("VmRSS:"), status_kib("VmHWM:"));
    server.stop();
    rt.shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
