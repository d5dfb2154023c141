// Metadata editing costs, served by the assembled application on two workers:
//   - PUT /api/v1/books/bulk-edit-metadata over 1,000 books (series name): time per request and
//     per book (target: under 1 s for the database part);
//   - one PUT /api/v1/books/{id}/metadata on a book with a 5 MB EPUB, and the follow-up's
//     write-back of that file measured alone (its share of the whole edit);
//   - the p99 of GET /api/v1/books/page with wrk, idle and while write-backs run back to back
//     (target: under twice the idle value); and the process's peak RSS.

#include "../wrk_support.hpp"
#include "api/app/app_state.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/access_token.hpp"
#include "core/blob/blob_store.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/metadata_update_payload.hpp"
#include "media/writer/metadata_writer.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/metadata_update/write_back.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace folioark;
using bench::measure;
using bench::run;
using bench::status_kib;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The bulk edit below names books 1 to 1000, so this must not fall under 1000. The other half
// stays unedited and gives the browse page a larger table to work on.
constexpr int kBooks = 2000;

// Seeds the database in one blocking write, after the migrations have made the tables. Ids are
// fixed, because main relies on them: user 1 is the admin the token names, and file 1 of book 1
// has the object key under which main stores the EPUB.
void fill(const core::db::Database& db, runtime::Runtime& rt) {
    rt.block_on(db.write([](core::db::Connection& c) {
        const std::string n = std::to_string(kBooks);
        // One transaction, parents before the rows that refer to them. The recursive query counts
        // while i < 2000, so the row 1999 yields 2000 and stops. Book 1 gets 'Series 1' and the
        // key books/1/1.epub; id % 100 puts 20 books in each series.
        c.execute_script(
            "BEGIN;"
            "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'admin', 'x', 'admin');"
            "INSERT INTO user_permissions (user_id, permission_admin) VALUES (1, 1);"
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/srv/books');"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n + ") "
            "INSERT INTO book (id, library_id, library_path_id, added_on) SELECT i, 1, 1, '2024-01-01T00:00:00Z' FROM k;"
            "INSERT INTO book_metadata (book_id, title, publisher, series_name) "
            "SELECT id, 'Title ' || id, 'Publisher', 'Series ' || (id % 100) FROM book;"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, is_folder_based, book_type, object_key) "
            "SELECT id, id, 'Title ' || id || '.epub', '', 1, 0, 'EPUB', 'books/' || id || '/' || id || '.epub' FROM book;"
            "COMMIT;");
    }));
}

// A 5 MB EPUB made by pandoc from generated text and a noise cover.
fs::path make_epub(const fs::path& dir) {
    const auto md = dir / "big.md";
    {
        // The inner scope closes the stream, so the whole text is on disk before pandoc reads it.
        std::ofstream out(md);
        // The block between the dashes is pandoc's metadata header; the author here is the one the
        // direct write-back in main passes again.
        out << "---\ntitle: Big Book\nauthor: Ann Example\nlang: en\n---\n\n";
        for (int chapter = 0; chapter < 60; ++chapter) {
            out << "# Chapter " << chapter << "\n\n";
            for (int p = 0; p < 400; ++p) {
                // 60 chapters of 400 paragraphs make 24,000. The closing number varies the text:
                // paragraph 2 of chapter 3 ends in 2 * 7919 + 3 = 15841.
                out << "Paragraph " << p << " of chapter " << chapter
                    << " keeps the reader company with plain words, varied now and then: " << (p * 7919 + chapter) << ".\n\n";
            }
        }
    }
    // Text compresses to little: a cover of random noise (ImageMagick) brings the file to its size.
    const auto cover = dir / "noise.png";
    run(fmt::format("convert -size 930x930 xc: +noise Random '{}'", cover.string()));
    const auto epub = dir / "big.epub";
    run(fmt::format("pandoc '{}' -o '{}' --epub-cover-image '{}'", md.string(), epub.string(), cover.string()));
    return epub;
}

// Keeps fractions of a millisecond, and uses the steady clock so that a change of the system time
// cannot distort a result.
double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/folioark-editing-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;

    runtime::Runtime rt(2);
    // The path is a by-value parameter, so the coroutine frame owns it across the awaits; the
    // lambda captures nothing that could go out of scope.
    auto db = rt.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto db = co_await core::db::Database::connect(path);
        co_await db.run_migrations();
        co_return db;
    }((dir / "folioark.db").string()));
    fill(db, rt);

    fs::create_directories(dir / "store");
    fs::create_directories(dir / "cache");
    const auto store = core::blob::open_local_store(dir / "store", dir / "cache", core::blob::StoreSettings{});
    const auto epub = make_epub(dir);
    std::string bytes;
    {
        std::ifstream in(epub, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The key must equal the object_key that fill gave book 1, or the write-back would not find
    // its file. The other books have rows but no stored bytes.
    rt.block_on(folioark::core::blob::Unrecorded::put_bytes(*store, "books/1/1.epub", bytes));
    fmt::print("EPUB of {:.1f} MB\n", bytes.size() / 1048576.0);

    const std::string secret = "a-benchmark-secret-of-thirty-two-bytes-or-more";
    // One service both signs the token and goes into the application state, so the server can
    // verify what is signed here.
    const auto jwt = core::auth::jwt::JwtService::from_secret(secret);
    const std::string token = core::auth::jwt::create_access_token(jwt, 1, "admin", false, 3600);
    config::AppConfig config;
    config.storage.cache_dir = (dir / "cache").string();
    api::AppState state{db, config, store, jwt};
    http::Server server(rt.executor(), api::build_app(std::move(state)));
    // Port 0 lets the system choose a free port; the returned number goes into the base URL.
    const auto port = server.listen("127.0.0.1", 0);
    server.start();
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    // Already quoted for the shell, since it is pasted into the curl and wrk command lines as it
    // stands.
    const std::string header = "-H 'Authorization: Bearer " + token + "'";

    // The bulk edit of 1,000 books' series name, five times; the fastest round counts.
    {
        std::string ids;
        for (int i = 1; i <= 1000; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
        // Larger than a round can take, so the first one replaces it.
        double best = 1e18;
        for (int round = 0; round < 5; ++round) {
            const auto body = dir / "bulk.json";
            // The temporary stream closes at the end of this statement, so curl finds the complete
            // body. The name changes with the round, so each request has a new value to store.
            std::ofstream(body) << "{\"bookIds\":[" << ids << "],\"seriesName\":\"Saga " << round << "\"}";
            const auto start = clock_type::now();
            // The time includes starting curl. Doubled braces come out single, so curl sees
            // %{http_code}; with the body sent to /dev/null, the status is what it prints.
            const auto status = run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X PUT {} -H "
                                                "'Content-Type: application/json' --data-binary @'{}' '{}'",
                                                header, body.string(), base + "/api/v1/books/bulk-edit-metadata"));
            const double ms = ms_since(start);
            if (status != "204") fmt::print("bulk edit answered {}\n", status);
            best = std::min(best, ms);
        }
        fmt::print("bulk edit of 1,000 books (series name): {:.0f} ms per request, {:.3f} ms per book (fastest of 5)\n",
                   best, best / 1000);
    }

    // The write-back of the 5 MB EPUB alone, then one edit whose follow-up does the same.
    {
        // Taking front() needs at least one file row; fill gave book 1 exactly one. The metadata
        // row read next is relied on in the same way.
        const auto file = rt.block_on(db.read([](core::db::Connection& c) {
            return core::repository::book_file::find_by_book(c, 1).front();
        }));
        const auto row = rt.block_on(db.read([](core::db::Connection& c) {
            return *core::repository::book_metadata::find_by_book_id(c, 1);
        }));
        const core::models::FormatSettings settings{true, 200};
        const core::models::SaveToOriginalFile save;
        const auto choice = media::writer::writer_for(core::models::enums::BookFileType::Epub, save);
        const service::metadata_update::PostUpdateServices services{db, store, dir / "cache"};
        auto start = clock_type::now();
        // Calls the write-back directly, without HTTP, and block_on returns when it has finished,
        // so the interval covers the whole of it.
        rt.block_on(service::metadata_update::write_back_metadata(
            services, file, settings, *choice.writer,
            media::writer::MetadataForWrite{row, {"Ann Example"}, {}, {}, {}, {}, 0}));
        const double write_back_ms = ms_since(start);
        start = clock_type::now();
        // This interval ends with the answer. The JSON is passed as an argument and not as part of
        // the format string, so its braces stay single.
        const auto status = run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X PUT {} -H "
                                            "'Content-Type: application/json' --data-binary '{}' '{}'",
                                            header, R"({"metadata":{"title":"Big Book, Edited"}})",
                                            base + "/api/v1/books/1/metadata"));
        const double edit_ms = ms_since(start);
        // The share is taken of the two times added together: 20 ms for the edit and 180 ms for
        // the write-back would print 90%.
        fmt::print("one edit (HTTP {}): {:.1f} ms to the answer; its write-back of the 5 MB EPUB alone: {:.1f} ms "
                   "({:.0f}% of edit and write-back together)\n",
                   status, edit_ms, write_back_ms, 100 * write_back_ms / (edit_ms + write_back_ms));
    }

    // The p99 of a browse page, idle and while write-backs of the EPUB run back to back.
    {
        const std::string url = base + "/api/v1/books/page?page=0&size=50";
        // One second of load whose output is dropped, so that the idle figure does not include the
        // first requests' start-up costs.
        run(fmt::format("wrk -t1 -c4 -d1s {} '{}' >/dev/null 2>&1", header, url));
        const auto idle = measure(url, header, seconds, 16);
        // Shared with the writer thread, hence atomic. The writer looks at it between requests, so
        // a request under way is finished before the join returns.
        std::atomic<bool> busy{true};
        std::thread writer([&] {
            int i = 0;
            while (busy) {
                // The title carries a counter, so successive edits differ. After formatting, the
                // first body reads {"metadata":{"title":"Round 0"}}.
                run(fmt::format("curl -s -o /dev/null -X PUT {} -H 'Content-Type: application/json' --data-binary "
                                "'{{\"metadata\":{{\"title\":\"Round {}\"}}}}' '{}'",
                                header, i++, base + "/api/v1/books/1/metadata"));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        // Same arguments as the idle run, so the two p99 values differ by the writer's load.
        const auto loaded = measure(url, header, seconds, 16);
        busy = false;
        writer.join();
        fmt::print("GET /api/v1/books/page: idle {:.0f} req/s p99 {}; during write-backs {:.0f} req/s p99 {}\n", idle.rps,
                   idle.p99, loaded.rps, loaded.p99);
    }
    // The server runs inside this process, so both figures include it and the benchmark's own
    // data; curl and wrk are separate processes and are not counted.
    fmt::print("folioark RSS: {} KiB now, {} KiB peak\n", status_kib("VmRSS:"), status_kib("VmHWM:"));
    // The server stops before the runtime it runs on, and the directory with the database and
    // store goes last.
    server.stop();
    rt.shutdown();
    fs::remove_all(dir);
    return 0;
}
