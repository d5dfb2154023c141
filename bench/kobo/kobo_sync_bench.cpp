// Kobo library sync over a generated Kobo shelf (10,000 EPUB books by default, with authors,
// series and file sizes): the full sync of a new device page by page, then an incremental sync
// after some books' metadata changed, then a household of devices (14 by default) that each
// synced the shelf syncing it again at once. Runs the sync body as the route does, on one reader
// and the writer, store forwarding off. Prints each sync's page count, p50/p99/max per page, the
// total, and the resident set after each page (first, last and peak). Targets: a page under
// 20 ms on one core, the full sync under 3 s, memory flat across pages.

#include "api/app/app_state.hpp"
#include "api/kobo/sync.hpp"
#include "core/db/database.hpp"
#include "core/repository/user.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace folioark;
using Clock = std::chrono::steady_clock;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct SyncFigures {
    std::vector<double> page_ms;
    std::vector<long> rss;
    double total_ms = 0;
    std::size_t items = 0;
    std::size_t entitlements = 0;
    std::string token;
};

http::Headers sync_headers(const std::string& token, const std::string& device) {
    http::Headers headers;
    headers.set("host", "bench.local");
    if (!token.empty()) headers.set("x-kobo-synctoken", token);
    if (!device.empty()) headers.set("x-kobo-deviceid", device);
    return headers;
}

SyncFigures run_sync(runtime::Runtime& rt, const api::AppState& state, const api::kobo_auth::KoboAuthUser& user,
                     std::string token, const std::string& device = {}) {
    SyncFigures out;
    const auto started = Clock::now();
    for (int page = 0; page < 100000; ++page) {
        const auto t0 = Clock::now();
        auto answer = rt.block_on(api::kobo::sync::handle_library_sync(state, user, "/api/kobo/t/v1/library/sync", "GET",
                                                                       sync_headers(token, device),
                                                                       runtime::CancellationToken()));
        out.page_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        out.rss.push_back(rss_kib());
        out.items += answer.items.size();
        for (const auto& item : answer.items) {
            if (item.contains("NewEntitlement") || item.contains("ChangedProductMetadata")) ++out.entitlements;
        }
        token = std::string(*answer.headers.get("x-kobo-synctoken"));
        if (!answer.headers.get("x-kobo-sync")) break;
    }
    out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    out.token = token;
    return out;
}

// Every device's next sync at once (a thread each, as devices' connections are), page by page
// until it ends: the syncs' wall time, the slowest device's, and the book entitlements sent
// again (none for an unchanged shelf).
void run_household(runtime::Runtime& rt, const api::AppState& state, const api::kobo_auth::KoboAuthUser& user,
                   std::vector<std::string>& tokens) {
    std::vector<SyncFigures> figures(tokens.size());
    const auto started = Clock::now();
    std::vector<std::thread> devices;
    for (std::size_t d = 0; d < tokens.size(); ++d) {
        devices.emplace_back([&, d] { figures[d] = run_sync(rt, state, user, tokens[d], fmt::format("BENCH-KOBO-{:02d}", d)); });
    }
    for (auto& device : devices) device.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    double slowest = 0;
    std::size_t resent = 0;
    for (std::size_t d = 0; d < figures.size(); ++d) {
        slowest = std::max(slowest, figures[d].total_ms);
        resent += figures[d].entitlements;
        tokens[d] = figures[d].token;
    }
    fmt::print("{} devices' incremental syncs of the unchanged shelf at once: wall {:.0f} ms, slowest device {:.0f} ms, "
               "book entitlements sent again {}\n",
               tokens.size(), wall, slowest, resent);
}

void report(const char* name, const SyncFigures& f) {
    std::vector<double> sorted = f.page_ms;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    };
    fmt::print("{}: {} pages, {} items, page p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms, total {:.0f} ms; "
               "RSS first {} KiB, last {} KiB, peak {} KiB\n",
               name, f.page_ms.size(), f.items, at(0.5), at(0.99), sorted.back(), f.total_ms, f.rss.front(),
               f.rss.back(), *std::max_element(f.rss.begin(), f.rss.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int books = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int page_size = argc > 2 ? std::atoi(argv[2]) : 100;
    const int changes = argc > 3 ? std::atoi(argv[3]) : 100;
    const int devices = argc > 4 ? std::atoi(argv[4]) : 14;
    // As a server runs by default: statements and per-sync lines are not written out.
    log::init(log::Filter(log::Level::Warn));
    char pattern[] = "/tmp/folioark-kobo-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    runtime::Runtime rt(1);
    auto database = rt.block_on(core::db::Database::connect(dir + "/folioark.db"));
    rt.block_on(database.run_migrations());
    const std::int64_t user = rt.block_on(database.write([&](core::db::Connection& c) {
        const auto id = core::repository::user::create(c, "reader", "$2b$04$hash", "reader", std::nullopt,
                                                       core::models::enums::ProvisioningMethod::Local)
                            .id;
        c.execute("INSERT OR IGNORE INTO user_permissions (user_id) VALUES (?)", id);
        c.execute("UPDATE user_permissions SET permission_sync_kobo = 1 WHERE user_id = ?", id);
        c.execute("INSERT INTO kobo_user_settings (user_id, token) VALUES (?, 'bench-token')", id);
        c.execute("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')");
        c.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')");
        c.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')");
        c.execute("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", id);
        c.execute("INSERT INTO shelf (user_id, name, icon) VALUES (?, 'Kobo', 'pi pi-tablet')", id);
        c.execute("INSERT INTO shelf (user_id, name, icon) VALUES (?, 'Favourites', 'heart')", id);
        for (int a = 1; a <= 500; ++a) c.execute("INSERT INTO author (id, name) VALUES (?, ?)", a, fmt::format("Author {}", a));
        auto tx = c.begin();
        for (int b = 1; b <= books; ++b) {
            c.execute("INSERT INTO book (id, library_id, library_path_id, metadata_updated_at) VALUES (?, 1, 1, "
                      "'2024-01-01 00:00:00')",
                      b);
            c.execute("INSERT INTO book_metadata (book_id, title, language, series_name, series_number, publisher, "
                      "description) VALUES (?, ?, 'en', ?, ?, 'Bench Press', 'A generated book.')",
                      b, fmt::format("Generated Title {}", b), fmt::format("Series {}", b % 300), (b % 12) + 1.0);
            c.execute("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)", b, 1 + b % 500);
            c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book, file_size_kb) VALUES "
                      "(?, ?, '', 'EPUB', 1, ?)",
                      b, fmt::format("book{}.epub", b), 200 + b % 5000);
            c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, 1)", b);
            if (b % 10 == 0) c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, 2)", b);
        }
        tx.commit();
        return id;
    }));

    config::AppConfig config;
    config.app.kobo_sync_page_size = static_cast<std::uint64_t>(page_size);
    api::AppState state{.db = database,
                        .config = config,
                        .blob = nullptr,
                        .jwt = core::auth::jwt::JwtService::from_secret(
                            "kobo-bench-secret-0123456789abcdefghijklmnopqrstuvwxyz"),
                        .oidc = nullptr};
    const api::kobo_auth::KoboAuthUser device{user, "bench-token", true, false};

    // The resident set also counts the database pages SQLite maps and caches as the sync reads
    // them; that part is bounded by the file's size, printed here for comparison.
    fmt::print("Kobo library sync: {} books on the Kobo shelf, page size {}, database {} KiB\n", books, page_size,
               std::filesystem::file_size(dir + "/folioark.db") / 1024);
    const auto full = run_sync(rt, state, device, "");
    report("full sync", full);
    rt.block_on(database.write([&](core::db::Connection& c) {
        c.execute(fmt::format("UPDATE book SET metadata_updated_at = '2025-01-01 00:00:00' WHERE id % {} = 0",
                              std::max(1, books / std::max(1, changes))));
    }));
    const auto incremental = run_sync(rt, state, device, full.token);
    report(fmt::format("incremental sync after {} changes", changes).c_str(), incremental);
    // A household: each device's own full sync, then every device's next sync at once.
    std::vector<std::string> tokens;
    for (int d = 0; d < devices; ++d) {
        tokens.push_back(run_sync(rt, state, device, "", fmt::format("BENCH-KOBO-{:02d}", d)).token);
    }
    if (devices > 0) run_household(rt, state, device, tokens);
    const double worst_page = *std::max_element(full.page_ms.begin(), full.page_ms.end());
    std::vector<double> pages = full.page_ms;
    std::sort(pages.begin(), pages.end());
    const double median_page = pages[pages.size() / 2];
    fmt::print("target (a page under 20 ms, the full sync under 3 s): {} (worst page {:.2f} ms, full sync {:.0f} ms)\n",
               worst_page < 20 && full.total_ms < 3000 ? "met" : "NOT met", worst_page, full.total_ms);
    // The first page of a full sync also takes the snapshot of the whole shelf; the pages after
    // it are what the per-page target is about.
    fmt::print("ratio to target: median page {:.2f} ms / 20 ms = {:.2f}, full sync {:.0f} ms / 3000 ms = {:.2f}; "
               "load average {}\n",
               median_page, median_page / 20, full.total_ms, full.total_ms / 3000, load_average());
    std::filesystem::remove_all(dir);
    return 0;
}
