#include "core/db/database.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/semaphore.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>

namespace folioark::core::db {

namespace {
constexpr std::string_view kDatabaseTarget = "folioark_core::db";
using Clock = std::chrono::steady_clock;

// "10 s" for whole seconds, else "2500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}
}  // namespace

struct Database::HeavyReads {
    runtime::Semaphore permits;
    std::chrono::milliseconds time_limit;
};

// One heavy read of a route: its permit, its time limit and its client.
struct Database::Scope {
    runtime::Semaphore::Permit permit;
    Clock::time_point started;
    Clock::time_point deadline;
    std::chrono::milliseconds time_limit;
    runtime::CancellationToken gone;
    // The reads of one request run one at a time: it holds one reader, as a heavy_read does.
    runtime::Semaphore lane{1};
    // Cleared by finish_heavy_read (on the request's thread, read by the reads' threads).
    std::atomic<bool> limited{true};
};

namespace {

DatabaseError busy_with_long_queries(std::chrono::milliseconds limit) {
    return DatabaseError::time_limit(fmt::format(
        "The server is busy with other long queries and could not start this one within {}; try again later",
        limit_text(limit)));
}

DatabaseError stopped_at_limit(Clock::time_point started, std::chrono::milliseconds limit) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    log::warn(kDatabaseTarget, "heavy read stopped at its time limit", {{"elapsed_ms", elapsed.count()}});
    return DatabaseError::time_limit(fmt::format(
        "The query ran longer than the {} limit for long queries and was stopped; try again later", limit_text(limit)));
}

DatabaseError client_left() {
    log::debug(kDatabaseTarget, "read stopped: its client has gone", {});
    return DatabaseError::time_limit("The client has gone; its query was stopped");
}

}  // namespace

std::uint32_t Database::reader_pool_size(std::size_t processors) {
    if (processors == 0) processors = 4;
    return static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(processors, 2), 8));
}

std::uint32_t Database::heavy_read_permits(std::uint32_t readers) { return std::max<std::uint32_t>(readers / 2, 1); }

runtime::Task<Database> Database::connect(std::string path, bool create) {
    // Named options: g++ 12 destroys some temporaries of a co_await expression twice.
    PoolOptions writer_options{.path = path, .max_connections = 1, .read_only = false, .create = create};
    PoolOptions reader_options{
        .path = path, .max_connections = reader_pool_size(runtime::available_cpus()), .read_only = true, .create = create};
    Pool writer = co_await Pool::connect(std::move(writer_options));
    Pool reader = co_await Pool::connect(std::move(reader_options));
    co_await writer.run([](Connection& c) {
        // Each its own statement, in this order; the page cache applies to this connection only.
        for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                                   "PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -64000", "PRAGMA temp_store = MEMORY",
                                   "PRAGMA mmap_size = 268435456"}) {
            c.execute_script(pragma);
        }
    });
    co_await reader.run([](Connection& c) { c.execute_script("PRAGMA foreign_keys = ON"); });
    auto heavy = std::make_shared<const HeavyReads>(
        HeavyReads{runtime::Semaphore(heavy_read_permits(reader.options().max_connections)), default_heavy_read_limit});
    co_return Database(std::move(writer), std::move(reader), std::move(heavy));
}

Database Database::with_heavy_read_limit(std::chrono::milliseconds limit) const {
    auto heavy = std::make_shared<const HeavyReads>(HeavyReads{heavy_->permits, limit});
    return Database(writer_, reader_, std::move(heavy));
}

std::chrono::milliseconds Database::heavy_read_limit() const { return heavy_->time_limit; }

std::size_t Database::heavy_reads_waiting() const { return heavy_->permits.waiting(); }

runtime::Task<void> Database::run_heavy(std::shared_ptr<const HeavyReads> heavy, Pool reader,
                                        runtime::Job<void(Connection&)> job, runtime::CancellationToken gone) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (gone.is_cancelled()) throw client_left();
    const auto started = Clock::now();
    const auto deadline = started + heavy->time_limit;
    // Copies of the semaphore share its permits; this one is the frame's own to wait on.
    runtime::Semaphore permits = heavy->permits;
    runtime::Semaphore::Permit permit;
    if (auto free = permits.try_acquire(1)) {
        permit = std::move(*free);
    } else {
        auto outcome = co_await (permits.acquire(1) || runtime::sleep_for(heavy->time_limit) || gone.cancelled());
        if (outcome.index() == 1) throw busy_with_long_queries(heavy->time_limit);
        if (outcome.index() == 2) throw client_left();
        permit = std::move(std::get<0>(outcome));
    }
    Pool::Lease lease = co_await reader.acquire();
    Connection& conn = *lease;
    enum class Stop { None, Limit, Client } stopped = Stop::None;
    auto work = [&job, &conn, &stopped, &gone, deadline] {
        conn.reset_for_reuse();
        conn.stop_at(deadline);
        conn.stop_on(gone);
        auto lift = [&conn] {
            conn.stop_at(std::nullopt);
            conn.stop_on(std::nullopt);
        };
        try {
            job(conn);
        } catch (const DatabaseError&) {
            stopped = conn.abandoned() ? Stop::Client : conn.past_deadline() ? Stop::Limit : Stop::None;
            lift();
            // An interrupted read may leave its snapshot open; the next user must not see it.
            conn.reset_for_reuse();
            if (stopped == Stop::None) throw;
            return;
        } catch (...) {
            lift();
            throw;
        }
        lift();
    };
    co_await runtime::blocking(std::move(work));
    if (stopped == Stop::Client) throw client_left();
    if (stopped == Stop::Limit) throw stopped_at_limit(started, heavy->time_limit);
}

bool Database::holds_heavy_read() const { return scope_ && scope_->limited.load(std::memory_order_acquire); }

runtime::CancellationToken Database::client_token() const { return scope_ ? scope_->gone : runtime::CancellationToken(); }

runtime::Task<Database> Database::within_heavy_read(runtime::CancellationToken gone) const {
    using namespace boost::asio::experimental::awaitable_operators;
    auto scope = std::make_shared<Scope>();
    scope->started = Clock::now();
    scope->time_limit = heavy_->time_limit;
    scope->deadline = scope->started + heavy_->time_limit;
    scope->gone = gone;
    runtime::Semaphore permits = heavy_->permits;
    if (auto free = permits.try_acquire(1)) {
        scope->permit = std::move(*free);
    } else {
        auto outcome = co_await (permits.acquire(1) || runtime::sleep_for(heavy_->time_limit) || gone.cancelled());
        if (outcome.index() == 1) throw busy_with_long_queries(heavy_->time_limit);
        if (outcome.index() == 2) throw client_left();
        scope->permit = std::move(std::get<0>(outcome));
    }
    Database out = *this;
    out.scope_ = std::move(scope);
    co_return out;
}

void Database::finish_heavy_read() const {
    if (!scope_) return;
    scope_->limited.store(false, std::memory_order_release);
    scope_->permit.release();
}

std::size_t Database::heavy_reads_running() const {
    return heavy_->permits.capacity() - heavy_->permits.available();
}

runtime::Task<void> Database::run_scoped(std::shared_ptr<Scope> scope, Pool reader, runtime::Job<void(Connection&)> job) {
    if (scope->gone.is_cancelled()) throw client_left();
    runtime::Semaphore lane = scope->lane;
    runtime::Semaphore::Permit turn = co_await lane.acquire(1);
    Pool::Lease lease = co_await reader.acquire();
    Connection& conn = *lease;
    const bool limited = scope->limited.load(std::memory_order_acquire);
    enum class Stop { None, Limit, Client } stopped = Stop::None;
    auto work = [&job, &conn, &stopped, &scope, &reader, limited] {
        conn.reset_for_reuse();
        if (limited) conn.stop_at(scope->deadline);
        conn.stop_on(scope->gone);
        auto lift = [&conn] {
            conn.stop_at(std::nullopt);
            conn.stop_on(std::nullopt);
        };
        try {
            job(conn);
        } catch (const DatabaseError& e) {
            // A damaged file found by a heavy read turns health down, as one found by any read.
            reader.note_if_damaged(e);
            stopped = conn.abandoned() ? Stop::Client : conn.past_deadline() ? Stop::Limit : Stop::None;
            lift();
            // An interrupted read may leave its snapshot open; the next user must not see it.
            conn.reset_for_reuse();
            if (stopped == Stop::None) throw;
            return;
        } catch (const std::exception& e) {
            reader.note_if_damaged(e);
            lift();
            conn.reset_for_reuse();
            throw;
        } catch (...) {
            lift();
            conn.reset_for_reuse();
            throw;
        }
        lift();
    };
    co_await runtime::blocking(std::move(work));
    if (stopped == Stop::Client) throw client_left();
    if (stopped == Stop::Limit) throw stopped_at_limit(scope->started, scope->time_limit);
}

runtime::Task<void> Database::run_record(Pool writer, runtime::Job<void(Connection&)> job) {
    for (int attempt = 1;; ++attempt) {
        try {
            auto writing = writer.run_patiently([&job](Connection& c) { job(c); });
            co_await std::move(writing);
            co_return;
        } catch (const DatabaseError& e) {
            // Another process held the file past the busy timeout; anything else is no busy server.
            const bool busy = e.sqlite_code() == SQLITE_BUSY || e.sqlite_code() == SQLITE_LOCKED;
            if (!busy || attempt == record_tries) throw;
        }
        log::warn(kDatabaseTarget, "record write met a locked database; trying again", {{"attempt", attempt}});
        co_await runtime::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
}

}  // namespace folioark::core::db
