#include "core/db/database.hpp"
#include "core/db/in_steps.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/turn.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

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
    std::shared_ptr<runtime::SharedPlaces> permits;
    std::chrono::milliseconds time_limit;
    // The claims of streamed answers that read their pages while they are sent (keep_pages).
    std::shared_ptr<runtime::SharedPlaces> pages;
};

// One heavy read of a route: its permit, its time limit and its client.
struct Database::Scope {
    runtime::SharedPlace permit;
    runtime::CallerKey caller;
    Clock::time_point started;
    Clock::time_point deadline;
    std::chrono::milliseconds time_limit;
    runtime::CancellationToken gone;
    // The reads of one request run one at a time: it holds one reader, as a heavy_read does.
    runtime::Turn lane;
    // Cleared by finish_heavy_read (on the request's thread, read by the reads' threads).
    std::atomic<bool> limited{true};
    // Held while the answer reads its pages (keep_pages), set before the head goes out.
    runtime::SharedPlace pages;
};

namespace {

DatabaseError busy_with_long_queries(std::chrono::milliseconds limit) {
    return DatabaseError::time_limit(fmt::format(
        "The server is busy with other long queries and could not start this one within {}; try again later",
        limit_text(limit)));
}

DatabaseError client_left() {
    log::debug(kDatabaseTarget, "read stopped: its client has gone", {});
    return DatabaseError::time_limit("The client has gone; its query was stopped");
}

// A permit within the caller's share, waiting at most the time limit.
runtime::Task<runtime::SharedPlace> take_permit(runtime::SharedPlaces& permits, runtime::CallerKey caller,
                                               runtime::CancellationToken gone, std::chrono::milliseconds limit) {
    if (gone.is_cancelled()) throw client_left();
    std::optional<runtime::SharedPlace> permit;
    try {
        permit = co_await permits.take_within(std::move(caller), gone, limit);
    } catch (const runtime::Cancelled&) {
        throw client_left();
    }
    if (!permit) throw busy_with_long_queries(limit);
    co_return std::move(*permit);
}

DatabaseError stopped_at_limit(Clock::time_point started, std::chrono::milliseconds limit) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    log::warn(kDatabaseTarget, "heavy read stopped at its time limit", {{"elapsed_ms", elapsed.count()}});
    return DatabaseError::time_limit(fmt::format(
        "The query ran longer than the {} limit for long queries and was stopped; try again later", limit_text(limit)));
}

}  // namespace

std::uint32_t Database::reader_pool_size(std::size_t processors) {
    if (processors == 0) processors = 4;
    return static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(processors, 2), 8) + 1);
}

std::uint32_t Database::heavy_read_permits(std::uint32_t readers) { return std::max<std::uint32_t>(readers, 2) - 1; }

runtime::Task<Database> Database::connect(std::string path, bool create, std::int64_t kept_user_bytes) {
    // Named options: g++ 12 destroys some temporaries of a co_await expression twice.
    PoolOptions writer_options{
        .path = path, .max_connections = 1, .read_only = false, .create = create, .kept_user_bytes = kept_user_bytes};
    PoolOptions reader_options{
        .path = path, .max_connections = reader_pool_size(runtime::available_cpus()), .read_only = true, .create = create,
        .kept_user_bytes = kept_user_bytes};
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
    // The row's whole is the readers but one of a pool opened as above.
    auto places = runtime::make_places(runtime::Place::HeavyReads);
    // A claim is taken or refused at once: no queue.
    auto pages = runtime::make_places(runtime::Place::PagedAnswers);
    auto heavy = std::make_shared<const HeavyReads>(HeavyReads{std::move(places), default_heavy_read_limit, std::move(pages)});
    co_return Database(std::move(writer), std::move(reader), std::move(heavy));
}

Database Database::with_heavy_read_limit(std::chrono::milliseconds limit) const {
    auto heavy = std::make_shared<const HeavyReads>(HeavyReads{heavy_->permits, limit, heavy_->pages});
    return Database(writer_, reader_, std::move(heavy));
}

std::chrono::milliseconds Database::heavy_read_limit() const { return heavy_->time_limit; }

std::size_t Database::heavy_reads_waiting() const { return heavy_->permits->counts().waiting; }

std::size_t Database::heavy_read_capacity() const { return heavy_->permits->rules().places; }

std::size_t Database::heavy_read_caller_capacity() const { return heavy_->permits->rules().caller_places; }

runtime::CallerKey Database::caller() const { return scope_ ? scope_->caller : runtime::CallerKey::server(); }

runtime::Task<void> Database::run_heavy(std::shared_ptr<const HeavyReads> heavy, Pool reader,
                                        runtime::Job<void(Connection&)> job, runtime::CancellationToken gone,
                                        runtime::CallerKey caller, bool page) {
    if (gone.is_cancelled()) throw client_left();
    auto started = Clock::now();
    runtime::SharedPlace permit;
    if (!page) {
        permit = co_await take_permit(*heavy->permits, std::move(caller), gone, heavy->time_limit);
    } else {
        // A page of an answer whose head has gone out: in turn, however long, never refused.
        bool left = false;
        try {
            permit = co_await heavy->permits->take(std::move(caller), gone, runtime::WhenFull::Wait);
        } catch (const runtime::Cancelled&) {
            left = true;
        }
        if (left) throw client_left();
        started = Clock::now();
    }
    const auto deadline = started + heavy->time_limit;
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto acquiring = page ? reader.acquire_patiently() : reader.acquire();
    Pool::Lease lease = co_await std::move(acquiring);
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

bool Database::holds_pages() const { return scope_ && scope_->pages; }

runtime::CancellationToken Database::client_token() const { return scope_ ? scope_->gone : runtime::CancellationToken(); }

runtime::Task<Database> Database::within_heavy_read(runtime::CancellationToken gone, runtime::CallerKey caller) const {
    auto scope = std::make_shared<Scope>();
    scope->caller = caller;
    scope->started = Clock::now();
    scope->time_limit = heavy_->time_limit;
    scope->deadline = scope->started + heavy_->time_limit;
    scope->gone = gone;
    scope->permit = co_await take_permit(*heavy_->permits, std::move(caller), gone, heavy_->time_limit);
    Database out = *this;
    out.scope_ = std::move(scope);
    co_return out;
}

void Database::finish_heavy_read() const {
    if (!scope_) return;
    scope_->limited.store(false, std::memory_order_release);
    scope_->permit.release();
}

std::size_t Database::heavy_reads_running() const { return heavy_->permits->counts().running; }

void Database::keep_pages() const {
    if (!scope_) throw std::logic_error("keep_pages needs the handle of a heavy read");
    if (scope_->pages) return;
    const runtime::CallerKey& share = scope_->caller;
    auto& pages = *heavy_->pages;
    auto claim = pages.try_take(share);
    if (!claim) {
        const auto& rules = pages.rules();
        const bool own = !share.is_server() && (pages.held_by(share) >= rules.caller_places ||
                                                pages.held_by_group(share.group()) >= rules.group_places);
        throw runtime::ServerBusy(own ? 429 : 503, own ? rules.caller_busy_text : rules.busy_text);
    }
    scope_->pages = std::move(*claim);
}

Database Database::paged_answer(runtime::CancellationToken gone, runtime::CallerKey caller) const {
    auto scope = std::make_shared<Scope>();
    scope->caller = std::move(caller);
    scope->started = Clock::now();
    scope->time_limit = heavy_->time_limit;
    scope->deadline = scope->started + heavy_->time_limit;
    scope->gone = std::move(gone);
    // No heavy read of its own: its reads are pages from the first.
    scope->limited.store(false, std::memory_order_release);
    Database out = *this;
    out.scope_ = std::move(scope);
    out.keep_pages();
    return out;
}

std::size_t Database::pages_kept() const { return heavy_->pages->counts().running; }

runtime::Task<void> Database::run_scoped(std::shared_ptr<Scope> scope, Pool reader, runtime::Job<void(Connection&)> job) {
    if (scope->gone.is_cancelled()) throw client_left();
    runtime::Turn lane = scope->lane;
    runtime::Turn::Held turn = co_await lane.take();
    // A page of an answer whose head may have gone out waits its turn rather than fail.
    const bool page = scope->pages && !scope->limited.load(std::memory_order_acquire);
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto acquiring = page ? reader.acquire_patiently() : reader.acquire();
    Pool::Lease lease = co_await std::move(acquiring);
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

std::string kept_before_refusal_text(std::string_view refusal, std::size_t done, std::size_t total,
                                     std::string_view noun) {
    return fmt::format("{} (the first {} of the {} {} were written before it and stay so)", refusal, done, total, noun);
}

}  // namespace folioark::core::db
