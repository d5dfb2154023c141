// Requests per second and tail latency of the book read routes on a generated 100,000-book
// catalogue, served by the assembled application pinned to two CPUs and driven by wrk over
// HTTP/1.1 keep-alive from two other CPUs: GET /api/v1/books/page (50 records), GET
// /api/v1/books/batch (50 ids) and GET /api/v1/books/{id}. The peer of the page is the server
// a user would run instead: calibre's content server answering its JSON book list of 50 (the
// first page of its web client) over a calibre library of 10,000 books, its best case, pinned
// to the same two CPUs in the same run. The batch and the details have no such peer; their
// figures stand against the absolute targets. Targets on the two CPUs: the page at 2,000
// requests/s or more with p99 at most 20 ms, the batch at 2,000 requests/s with p99 at most
// 30 ms. The server's RSS is printed at the end.
//
//   folioark_books_bench [seconds] [connections] [books] [peer books]
//   BOOKS_BENCH_WORK=DIR keeps the peer's generated books and calibre library for the next run.

#include "../wrk_support.hpp"
#include "catalogue.hpp"
#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/access_token.hpp"
#include "platform/http/server.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace folioark;
using bench::run;
using bench::Measured;
using bench::measure;
using bench::status_kib;

// The catalogue: one library, 100,000 live books with a metadata row, one EPUB file each, an
// author out of 20,000, a category out of 40 and a tag out of 200; one reader assigned the
// library with reading progress on every tenth book.
void fill(const core::db::Database& db, runtime::Runtime& rt, int books) {
    rt.block_on(db.write([books](core::db::Connection& c) {
        const std::string n = std::to_string(books);
        c.execute_script(
            "BEGIN;"
            "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'reader', 'x', 'reader');"
            "INSERT INTO user_permissions (user_id) VALUES (1);"
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/srv/books');"
            "INSERT INTO user_library_mapping (user_id, library_id) VALUES (1, 1);"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20000) "
            "INSERT INTO author (id, name) SELECT i, 'Author ' || i FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 40) "
            "INSERT INTO category (id, name) SELECT i, 'Category ' || i FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200) "
            "INSERT INTO tag (id, name) SELECT i, 'Tag ' || i FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n + ") "
            "INSERT INTO book (id, library_id, library_path_id, added_on, book_cover_hash) "
            "SELECT i, 1, 1, '2024-01-01T00:00:00Z', printf('%08x', i) FROM k;"
            "INSERT INTO book_metadata (book_id, title, subtitle, description, publisher, published_date, language, "
            "page_count, rating, series_name, series_number, isbn_13) SELECT id, 'Title ' || id, 'Subtitle', "
            "'A description of a few sentences that a book page would show, long enough to be realistic. ' || id, "
            "'Publisher', '2001-02-03', 'en', 300, 4.5, 'Series ' || (id % 1000), id % 10, '978' || printf('%010d', id) "
            "FROM book;"
            "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT id, 1 + id % 20000 FROM book;"
            "INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT id, 1 + id % 40 FROM book;"
            "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT id, 1 + id % 200 FROM book;"
            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, is_folder_based, book_type, file_size_kb) "
            "SELECT id, 'Title ' || id || '.epub', 'Author ' || (1 + id % 20000), 1, 0, 'EPUB', 900 FROM book;"
            "INSERT INTO user_book_progress (user_id, book_id, read_status, last_read_time) "
            "SELECT 1, id, 'READING', '2024-02-01T00:00:00Z' FROM book WHERE id % 10 = 0;"
            "COMMIT;");
    }));
}

// The server side's CPUs and the load generator's, apart.
constexpr int server_cpus[] = {0, 1};
constexpr const char* server_cpu_list = "0,1";
constexpr const char* wrk_cpu_list = "2,3";

void pin_to_server_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : server_cpus) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// calibre-server started by calibre_peer.py: its port and book-list path, or port 0.
struct CalibrePeer {
    pid_t pid = -1;
    int stdin_fd = -1;
    int port = 0;
    std::string path;
};

CalibrePeer start_calibre(const std::filesystem::path& work, int books) {
    CalibrePeer peer;
    int to_peer[2], from_peer[2];
    if (pipe(to_peer) != 0 || pipe(from_peer) != 0) return peer;
    peer.pid = fork();
    if (peer.pid == 0) {
        dup2(to_peer[0], 0);
        dup2(from_peer[1], 1);
        close(to_peer[1]);
        close(from_peer[0]);
        const std::string script = std::string(FOLIOARK_BENCH_DIR) + "/calibre_peer.py";
        const std::string count = std::to_string(books);
        execlp("python3", "python3", script.c_str(), work.c_str(), count.c_str(), server_cpu_list, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_peer[0]);
    close(from_peer[1]);
    peer.stdin_fd = to_peer[1];
    std::string line;
    char c = 0;
    while (read(from_peer[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_peer[0]);
    const auto space = line.find(' ');
    if (space != std::string::npos) {
        peer.port = std::atoi(line.substr(0, space).c_str());
        peer.path = line.substr(space + 1);
    }
    return peer;
}

void stop_calibre(CalibrePeer& peer) {
    if (peer.stdin_fd >= 0) close(peer.stdin_fd);
    if (peer.pid > 0) waitpid(peer.pid, nullptr, 0);
}

struct Route {
    std::string name;
    std::string url;
    double target_rps = 0;    // 0: no target
    double target_p99_ms = 0;
    bool calibre_peer = false;
};

void print_target(const Route& r, const Measured& ours) {
    if (r.target_rps <= 0) return;
    const double p99_ms = bench::latency_ms(ours.p99);
    const bool met = ours.rps >= r.target_rps && p99_ms >= 0 && p99_ms <= r.target_p99_ms;
    fmt::print("  target >= {:.0f} req/s, p99 <= {:.0f} ms: {}\n", r.target_rps, r.target_p99_ms, met ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
    const int books = argc > 3 ? std::atoi(argv[3]) : 100000;
    const int peer_books = argc > 4 ? std::atoi(argv[4]) : 10000;
    pin_to_server_cpus();

    char pattern[] = "/tmp/folioark-books-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    // The peer's own directory, open to the unprivileged user it runs as (calibre_peer.py).
    const char* kept_work = std::getenv("BOOKS_BENCH_WORK");
    char peer_pattern[] = "/tmp/folioark-books-peer-XXXXXX";
    if (!kept_work && (!mkdtemp(peer_pattern) || chmod(peer_pattern, 0755) != 0)) return 1;
    const std::filesystem::path peer_work = kept_work ? std::filesystem::path(kept_work) : std::filesystem::path(peer_pattern);

    runtime::Runtime rt(2);
    auto db = rt.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto db = co_await core::db::Database::connect(path);
        co_await db.run_migrations();
        co_return db;
    }((dir / "folioark.db").string()));
    fill(db, rt, books);
    rt.block_on(db.write([](core::db::Connection& c) { bench::fold_log(c); }));

    const std::string secret = "a-benchmark-secret-of-thirty-two-bytes-or-more";
    const auto jwt = core::auth::jwt::JwtService::from_secret(secret);
    const std::string token = core::auth::jwt::create_access_token(jwt, 1, "reader", false, 3600);
    api::AppState state{db, config::AppConfig{}, nullptr, jwt};
    http::Server server(rt.executor(), api::build_app(std::move(state)));
    const auto port = server.listen("127.0.0.1", 0);
    server.start();

    std::mt19937 rng(11);
    std::string ids;
    for (int i = 0; i < 50; ++i) ids += (i ? "," : "") + std::to_string(1 + rng() % books);
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    const std::string header = "-H 'Authorization: Bearer " + token + "'";
    const std::vector<Route> routes{
        {"GET /api/v1/books/page (50 records)", base + "/api/v1/books/page?size=50", 2000, 20, true},
        {"GET /api/v1/books/batch (50 ids)", base + "/api/v1/books/batch?ids=" + ids, 2000, 30, false},
        {"GET /api/v1/books/{id}", base + "/api/v1/books/" + std::to_string(books / 2), 0, 0, false}};

    // Where one batch request's time goes, in process, without HTTP (wall time).
    {
        std::vector<std::int64_t> id_list;
        for (std::size_t at = 0; at < ids.size();) {
            const auto comma = ids.find(',', at);
            id_list.push_back(std::stoll(ids.substr(at, comma - at)));
            at = comma == std::string::npos ? ids.size() : comma + 1;
        }
        using clock = std::chrono::steady_clock;
        constexpr int rounds = 200;
        clock::duration access{}, build{}, write{};
        // The fastest round of each phase too: on a loaded machine the mean mostly measures waiting.
        clock::duration access_min = clock::duration::max(), build_min = access_min, write_min = access_min;
        std::size_t bytes = 0;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = clock::now();
            const auto visible = rt.block_on(api::auth::filter_accessible_book_ids(db, 1, id_list));
            const auto t1 = clock::now();
            const auto records = rt.block_on(db.read([&](core::db::Connection& c) {
                return api::books::build_book_dtos(c, api::books::find_books_by_ids(c, visible), 1);
            }));
            const auto t2 = clock::now();
            bytes = json::write_json(records).size();
            const auto t3 = clock::now();
            access += t1 - t0;
            build += t2 - t1;
            write += t3 - t2;
            access_min = std::min(access_min, t1 - t0);
            build_min = std::min(build_min, t2 - t1);
            write_min = std::min(write_min, t3 - t2);
        }
        const auto ms = [&](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / rounds; };
        const auto min_ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        fmt::print("batch of 50 in process, mean (fastest) of {} rounds: access check {:.2f} ({:.2f}) ms, "
                   "records {:.2f} ({:.2f}) ms, JSON {:.2f} ({:.2f}) ms, {} bytes\n",
                   rounds, ms(access), min_ms(access_min), ms(build), min_ms(build_min), ms(write), min_ms(write_min), bytes);
    }

    fmt::print("{} books; HTTP/1.1 keep-alive, wrk -t2 -c{} -d{}s on CPUs {}; server workers: {} on CPUs {}; load average {}",
               books, connections, seconds, wrk_cpu_list, rt.worker_count(), server_cpu_list,
               run("cut -d' ' -f1-3 /proc/loadavg"));
    for (const auto& route : routes) {
        const auto body_file = dir / "answer.json";
        const auto status =
            run(fmt::format("curl -s -o '{}' -w '%{{http_code}}' {} '{}'", body_file.string(), header, route.url));
        run(fmt::format("taskset -c {} wrk -t1 -c4 -d1s {} '{}' >/dev/null 2>&1", wrk_cpu_list, header, route.url));  // warm-up
        const auto ours = measure(route.url, header, seconds, connections, wrk_cpu_list);
        fmt::print("{} (HTTP {}, {} bytes)\n", route.name, status, std::filesystem::file_size(body_file));
        fmt::print("  folioark:       {:>9.0f} requests/s   p99 {}\n", ours.rps, ours.p99);
        print_target(route, ours);
        if (!route.calibre_peer) continue;
        auto peer = start_calibre(peer_work, peer_books);
        if (peer.port <= 0) {
            fmt::print("  calibre-server: did not start\n");
        } else {
            const std::string url = fmt::format("http://127.0.0.1:{}{}", peer.port, peer.path);
            const auto peer_bytes = run(fmt::format("curl -s '{}' | wc -c", url));
            run(fmt::format("taskset -c {} wrk -t1 -c4 -d1s '{}' >/dev/null 2>&1", wrk_cpu_list, url));  // warm-up
            const auto theirs = measure(url, "", seconds, connections, wrk_cpu_list);
            fmt::print("  calibre-server: {:>9.0f} requests/s   p99 {}  (its JSON book list of 50 on {} books, {} bytes)\n",
                       theirs.rps, theirs.p99, peer_books, std::atol(peer_bytes.c_str()));
            if (theirs.rps > 0) fmt::print("  ratio folioark/calibre-server: {:.1f}\n", ours.rps / theirs.rps);
        }
        stop_calibre(peer);
    }
    fmt::print("folioark RSS: {} KiB now, {} KiB peak (whole process, catalogue generation included)\n",
               status_kib("VmRSS:"), status_kib("VmHWM:"));
    server.stop();
    rt.shutdown();
    std::filesystem::remove_all(dir);
    if (!kept_work) std::filesystem::remove_all(peer_work);
    return 0;
}
