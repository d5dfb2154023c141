// Requests per second and tail latency of GET /api/v1/books/batch (50 ids) and GET
// /api/v1/books/{id} on a generated 100,000-book catalogue, served by the assembled application
// on two workers and driven by wrk over HTTP/1.1 keep-alive. Each route is measured beside a
// Node.js peer that answers the same bytes from memory (the limit of the loopback and wrk, not
// a server a user would run); the server's RSS is printed at the end. Target: the batch of 50
// at 2,000 requests/s or more with p99 at most 30 ms on the two workers.

#include "../wrk_support.hpp"
#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/access_token.hpp"
#include "platform/http/server.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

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
using bench::p99;
using bench::requests_per_second;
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

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
    const int books = argc > 3 ? std::atoi(argv[3]) : 100000;

    char pattern[] = "/tmp/folioark-books-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;

    runtime::Runtime rt(2);
    auto db = rt.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto db = co_await core::db::Database::connect(path);
        co_await db.run_migrations();
        co_return db;
    }((dir / "folioark.db").string()));
    fill(db, rt, books);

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
    const std::vector<std::pair<std::string, std::string>> routes{
        {"GET /api/v1/books/batch (50 ids)", base + "/api/v1/books/batch?ids=" + ids},
        {"GET /api/v1/books/{id}", base + "/api/v1/books/" + std::to_string(books / 2)}};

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

    fmt::print("{} books; HTTP/1.1 keep-alive, wrk -t2 -c{} -d{}s; server workers: {}; load average {}", books, connections,
               seconds, rt.worker_count(), run("cut -d' ' -f1-3 /proc/loadavg"));
    for (const auto& [name, url] : routes) {
        const auto body_file = dir / "answer.json";
        const auto status = run(fmt::format("curl -s -o '{}' -w '%{{http_code}}' {} '{}'", body_file.string(), header, url));
        run(fmt::format("wrk -t1 -c4 -d1s {} '{}' >/dev/null 2>&1", header, url));  // warm-up
        const auto ours = measure(url, header, seconds, connections);

        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return 1;
        const pid_t peer = fork();
        if (peer == 0) {
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            const std::string script = std::string(FOLIOARK_BENCH_DIR) + "/peer.js";
            execlp("node", "node", script.c_str(), body_file.c_str(), static_cast<char*>(nullptr));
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
        if (name.find("batch") != std::string::npos) fmt::print("  target >= 2,000 req/s, p99 <= 30 ms\n");
    }
    fmt::print("folioark RSS: {} KiB now, {} KiB peak (whole process, catalogue generation included)\n",
               status_kib("VmRSS:"), status_kib("VmHWM:"));
    server.stop();
    rt.shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
