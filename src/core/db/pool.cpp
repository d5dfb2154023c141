#include "core/db/pool.hpp"

#include "core/db/disk_room.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/places.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace folioark::core::db {

namespace {
constexpr std::string_view kPoolTarget = "folioark_core::db";
using Clock = std::chrono::steady_clock;
}  // namespace

struct Pool::State {
    PoolOptions options;
    std::shared_ptr<runtime::SharedPlaces> permits;
    mutable std::mutex mutex;
    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };
    std::vector<Idle> idle;  // most recently returned at the back
    std::size_t open = 0;
    std::atomic<WriteTrouble> trouble{WriteTrouble::None};
    std::string trouble_said;  // under `mutex`: what SQLite said to the last write that failed
    // Writes that failed so, counted under `mutex` with the trouble set: a probe that found the
    // disk writable clears the trouble only while no write has failed since the probe began.
    std::uint64_t troubled_writes = 0;
    std::mutex room_probe;  // one probe at a time
    std::optional<Clock::time_point> last_room_probe;  // under `room_probe`
    std::atomic<bool> damaged{false};
    std::optional<std::string> damage;  // under `mutex`

    void note_trouble(WriteTrouble kind, std::string said) {
        std::lock_guard guard(mutex);
        ++troubled_writes;
        trouble_said = std::move(said);
        trouble.store(kind, std::memory_order_relaxed);
    }

    void note_damage(std::string what) {
        std::lock_guard guard(mutex);
        if (!damage) damage = std::move(what);
        damaged.store(true, std::memory_order_release);
    }

    explicit State(PoolOptions o)
        : options(std::move(o)),
          permits(runtime::make_places(runtime::Place::CatalogueConnections, options.max_connections)) {}

    ConnectionOptions connection_options() const {
        ConnectionOptions out;
        out.path = options.path;
        out.read_only = options.read_only;
        out.create = options.create;
        out.kept_user_bytes = options.kept_user_bytes;
        return out;
    }

    bool expired(const Connection& c, Clock::time_point now) const {
        return now - c.opened_at() >= options.max_lifetime;
    }

    // Takes the most recently used idle connection that is neither idle too long nor too old;
    // the others found on the way are closed.
    std::unique_ptr<Connection> take_idle() {
        std::vector<std::unique_ptr<Connection>> stale;
        std::unique_ptr<Connection> found;
        {
            std::lock_guard guard(mutex);
            const auto now = Clock::now();
            while (!idle.empty() && !found) {
                Idle entry = std::move(idle.back());
                idle.pop_back();
                if (now - entry.since >= options.idle_timeout || expired(*entry.conn, now)) {
                    stale.push_back(std::move(entry.conn));
                    --open;
                } else {
                    found = std::move(entry.conn);
                }
            }
        }
        return found;  // stale connections close here, outside the lock
    }

    void give_back(std::unique_ptr<Connection> conn) {
        if (!conn) return;
        const auto now = Clock::now();
        std::lock_guard guard(mutex);
        if (expired(*conn, now)) {
            --open;
            return;  // closes on leaving: an old connection is not reused
        }
        idle.push_back({std::move(conn), now});
    }
};

Pool::Lease::~Lease() {
    if (state_) state_->give_back(std::move(conn_));
    permit_.release();
}

runtime::Task<Pool> Pool::connect(PoolOptions options) {
    if (options.max_connections == 0) throw DatabaseError("a pool needs at least one connection");
    auto state = std::make_shared<State>(std::move(options));
    auto first = co_await runtime::blocking([&] { return std::make_unique<Connection>(state->connection_options()); });
    state->open = 1;
    state->idle.push_back({std::move(first), Clock::now()});
    co_return Pool(std::move(state));
}

namespace {

// Every trip is the server's own: the connections are served in the order the trips came.
const runtime::CallerKey& trip() {
    static const runtime::CallerKey key = runtime::CallerKey::server();
    return key;
}

// Waits in line for a permit, racing the acquire timeout.
runtime::Task<runtime::SharedPlace> wait_for_permit(runtime::SharedPlaces& permits, std::chrono::milliseconds timeout) {
    auto waiting = permits.take_within(trip(), {}, timeout, runtime::WhenFull::Wait);
    auto outcome = co_await std::move(waiting);
    if (!outcome) throw DatabaseError("pool timed out while waiting for an open connection");
    co_return std::move(*outcome);
}

}  // namespace

runtime::Task<Pool::Lease> Pool::acquire(std::shared_ptr<State> state, bool patient) {
    const auto started = Clock::now();
    // A free connection with nobody waiting is taken at once: the race against the timeout
    // costs two child tasks and a timer, paid by every database trip otherwise.
    runtime::SharedPlace permit;
    if (auto free = state->permits->try_take(trip())) {
        permit = std::move(*free);
    } else if (patient) {
        // Named first: g++ 12 destroys twice what a co_await expression builds.
        auto waiting = state->permits->take(trip(), {}, runtime::WhenFull::Wait);
        permit = co_await std::move(waiting);
    } else {
        auto waiting = wait_for_permit(*state->permits, state->options.acquire_timeout);
        permit = co_await std::move(waiting);
    }
    std::unique_ptr<Connection> conn = state->take_idle();
    if (!conn) {
        {
            std::lock_guard guard(state->mutex);
            ++state->open;
        }
        try {
            conn = co_await runtime::blocking([&state] { return std::make_unique<Connection>(state->connection_options()); });
        } catch (...) {
            std::lock_guard guard(state->mutex);
            --state->open;
            throw;
        }
    }
    const auto waited = Clock::now() - started;
    if (waited > state->options.slow_acquire) {
        log::warn(kPoolTarget, "acquired connection, but time to acquire exceeded slow threshold",
                  {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
    }
    co_return Lease(state, std::move(conn), std::move(permit));
}

runtime::Task<void> Pool::run_job(std::shared_ptr<State> state, runtime::Job<void(Connection&)> job, bool patient) {
    Lease lease = co_await acquire(std::move(state), patient);
    Connection& conn = *lease;
    State& st = *lease.state_;
    co_await runtime::blocking([&job, &conn, &st] {
        conn.reset_for_reuse();
        const bool writes = !st.options.read_only;
        const std::int64_t changes_before = writes ? conn.total_changes() : 0;
        try {
            job(conn);
        } catch (const DatabaseError& e) {
            if (e.is_corrupt()) st.note_damage(e.what());
            if (const auto kind = writes ? write_trouble_of(e.sqlite_code(), e.system_errno()) : WriteTrouble::None;
                kind != WriteTrouble::None) {
                st.note_trouble(kind, e.what());
            }
            throw;
        } catch (const ApiError& e) {
            if (e.kind() == ApiErrorKind::Database && e.is_corrupt()) st.note_damage(e.payload());
            if (const auto kind = writes && e.kind() == ApiErrorKind::Database
                                      ? write_trouble_of(e.database_code(), e.database_errno())
                                      : WriteTrouble::None;
                kind != WriteTrouble::None) {
                st.note_trouble(kind, e.payload());
            }
            throw;
        }
        if (writes && conn.total_changes() != changes_before) st.trouble.store(WriteTrouble::None, std::memory_order_relaxed);
    });
}

const PoolOptions& Pool::options() const { return state_->options; }

std::size_t Pool::open_connections() const {
    std::lock_guard guard(state_->mutex);
    return state_->open;
}

std::size_t Pool::idle_connections() const {
    std::lock_guard guard(state_->mutex);
    return state_->idle.size();
}

std::size_t Pool::waiting() const { return state_->permits->counts().waiting; }

namespace {

// Whether the catalogue's file and the journal files beside it that exist may be written.
bool catalogue_files_writable(const std::string& path) {
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
        if (::access(file.c_str(), W_OK) != 0 && errno != ENOENT) return false;
    }
    return true;
}

}  // namespace

WriteTrouble write_trouble_of(int sqlite_code, int system_errno) {
    if (sqlite_code == SQLITE_FULL || is_no_space_errno(system_errno)) return WriteTrouble::Full;
    if (sqlite_code == SQLITE_READONLY) return WriteTrouble::ReadOnly;
    if (sqlite_code == SQLITE_IOERR || sqlite_code == SQLITE_CANTOPEN) {
        return system_errno == EROFS || system_errno == EACCES || system_errno == EPERM ? WriteTrouble::ReadOnly
                                                                                          : WriteTrouble::Failing;
    }
    return WriteTrouble::None;
}

std::string_view write_trouble_word(WriteTrouble trouble) {
    switch (trouble) {
        case WriteTrouble::Full: return "full";
        case WriteTrouble::ReadOnly: return "read-only";
        case WriteTrouble::Failing: return "failing";
        case WriteTrouble::None: break;
    }
    return "";
}

std::optional<Pool::Trouble> Pool::write_trouble() const {
    const State& st = *state_;
    if (st.trouble.load(std::memory_order_relaxed) == WriteTrouble::None) return std::nullopt;
    std::lock_guard guard(st.mutex);
    const auto kind = st.trouble.load(std::memory_order_relaxed);
    if (kind == WriteTrouble::None) return std::nullopt;
    return Trouble{kind, st.trouble_said};
}

bool Pool::out_of_space() const {
    const auto trouble = write_trouble();
    return trouble && trouble->kind == WriteTrouble::Full;
}

std::optional<Pool::Trouble> Pool::recheck_writes() const {
    State& st = *state_;
    const auto kind = st.trouble.load(std::memory_order_relaxed);
    if (kind == WriteTrouble::None) return std::nullopt;
    // A disk that answered writes with errors is believed mended only when a write goes
    // through: a probe of a few pages may pass while the catalogue's own pages still fail.
    if (kind == WriteTrouble::Failing) return write_trouble();
    const auto dir = catalogue_directory(st.options.path);
    if (dir.empty()) return write_trouble();
    std::lock_guard probing(st.room_probe);
    const auto now = Clock::now();
    if (st.last_room_probe && now - *st.last_room_probe < room_recheck_interval) return write_trouble();
    st.last_room_probe = now;
    std::uint64_t before = 0;
    {
        std::lock_guard guard(st.mutex);
        before = st.troubled_writes;
    }
    if (probe_disk_room(dir) != DiskRoom::Room) return write_trouble();
    // A file that refused writes is asked itself: its directory may take them while it does not.
    if (kind == WriteTrouble::ReadOnly && !catalogue_files_writable(st.options.path)) return write_trouble();
    {
        std::lock_guard guard(st.mutex);
        if (st.troubled_writes == before) st.trouble.store(WriteTrouble::None, std::memory_order_relaxed);
    }
    return write_trouble();
}

std::optional<std::string> Pool::damage() const {
    if (!state_->damaged.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard guard(state_->mutex);
    return state_->damage;
}

void Pool::note_damage(std::string what) const { state_->note_damage(std::move(what)); }

void Pool::note_if_damaged(const std::exception& failure) const {
    if (const auto* e = dynamic_cast<const DatabaseError*>(&failure)) {
        if (e->is_corrupt()) state_->note_damage(e->what());
    } else if (const auto* e = dynamic_cast<const ApiError*>(&failure)) {
        if (e->kind() == ApiErrorKind::Database && e->is_corrupt()) state_->note_damage(e->payload());
    }
}

}  // namespace folioark::core::db
