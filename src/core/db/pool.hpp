#pragma once
// A pool of SQLite connections to one file. Callers wait for a free connection in arrival
// order (a place of the "catalogue-connections" row per connection, each trip the server's own)
// for up to the acquire timeout; connections are opened on demand, closed when idle or old, and
// made clean before reuse.

#include "core/db/connection.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace folioark::core::db {

// How often recheck_room asks the disk while it stays full.
inline constexpr std::chrono::seconds room_recheck_interval{2};

// Why a write of the writer failed, where the failure says the catalogue takes no writes now:
// its disk or quota is full (SQLITE_FULL, ENOSPC, EDQUOT); the file, its directory or its file
// system refuses writes (SQLITE_READONLY, or an I/O error with EROFS, EACCES or EPERM); the
// disk fails (any other SQLITE_IOERR, SQLITE_CANTOPEN). Damage (SQLITE_CORRUPT) is noted as
// such (Pool::damage); a refused statement (a constraint, a busy file) is no trouble.
enum class WriteTrouble { None, Full, ReadOnly, Failing };
WriteTrouble write_trouble_of(int sqlite_code, int system_errno);
// "full", "read-only", "failing"; empty for None.
std::string_view write_trouble_word(WriteTrouble trouble);

struct PoolOptions {
    std::string path;
    std::uint32_t max_connections = 1;
    bool read_only = false;
    // false: a missing file fails the open instead of being made (the health command).
    bool create = true;
    // Bytes one user may keep in all, handed to each connection (0: the default).
    std::int64_t kept_user_bytes = 0;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{300'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    // A wait longer than this that still succeeds is logged as a warning.
    std::chrono::milliseconds slow_acquire{2'000};
};

class Pool {
    struct State;

public:
    // Builds the pool and opens its first connection at once, so that a path that cannot be
    // opened fails here; the connection then waits in the pool.
    static runtime::Task<Pool> connect(PoolOptions options);

    // A connection held by one caller; it goes back to the pool when dropped.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;
        ~Lease();
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }

    private:
        friend class Pool;
        Lease(std::shared_ptr<State> state, std::unique_ptr<Connection> conn, runtime::SharedPlace permit)
            : state_(std::move(state)), conn_(std::move(conn)), permit_(std::move(permit)) {}
        std::shared_ptr<State> state_;
        std::unique_ptr<Connection> conn_;
        runtime::SharedPlace permit_;
    };

    // Fails with a DatabaseError after the acquire timeout.
    runtime::Task<Lease> acquire() const { return acquire(state_, false); }
    // The same without the timeout, in the same arrival order (see run_patiently).
    runtime::Task<Lease> acquire_patiently() const { return acquire(state_, true); }

    // Runs fn(Connection&) on the blocking pool with a connection of this pool. The task
    // shares the pool's state, so it may outlive this handle (spawned work, say).
    template <class F>
    auto run(F fn) const -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
        return run(state_, std::move(fn), false);
    }
    // As run(), but the wait for a connection has no time limit (a long one is still logged):
    // for work that must be done however busy the pool is, such as the rows that record what
    // happened. The wait is in the same arrival order as every other caller's.
    template <class F>
    auto run_patiently(F fn) const -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
        return run(state_, std::move(fn), true);
    }

    const PoolOptions& options() const;
    std::size_t open_connections() const;
    std::size_t idle_connections() const;
    // Callers waiting for a connection now.
    std::size_t waiting() const;
    // Why the catalogue takes no write: the last write on this pool failed so (a full disk, a
    // file or file system that refuses writes, an I/O error of the disk, WriteTrouble) and none
    // that changed rows has gone through since; what SQLite said to it. What health reports.
    struct Trouble {
        WriteTrouble kind;
        std::string said;
    };
    std::optional<Trouble> write_trouble() const;
    // Whether write_trouble() is a full disk.
    bool out_of_space() const;
    // While write_trouble() holds: asks the disk under the catalogue whether it takes a write
    // again (probe_disk_room), at most once per room_recheck_interval, and clears the trouble
    // when it does and no write has failed since the probe began, so that a disk freed (or
    // made writable) while no write came is seen as such; a failing disk only by a write that
    // goes through. Returns write_trouble() as it then
    // stands. Blocking (a small write into the catalogue's directory): run it on the blocking pool.
    std::optional<Trouble> recheck_writes() const;
    // What SQLite said when a statement on this pool found the file damaged (SQLITE_CORRUPT,
    // SQLITE_NOTADB), the first such answer, or what a check recorded with note_damage; nothing
    // while no damage was met. Damage does not mend itself: it stays until the process ends.
    std::optional<std::string> damage() const;
    void note_damage(std::string what) const;
    // Notes the failure of a statement run on one of this pool's connections when it says the
    // file is damaged, for the work that holds a lease itself rather than going through run.
    void note_if_damaged(const std::exception& failure) const;

private:
    explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // `patient`: the wait for a permit has no time limit.
    static runtime::Task<Lease> acquire(std::shared_ptr<State> state, bool patient);

    template <class F>
    static auto run(std::shared_ptr<State> state, F fn, bool patient)
        -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
        using R = std::invoke_result_t<F&, Connection&>;
        if constexpr (std::is_void_v<R>) {
            return run_job(std::move(state), runtime::Job<void(Connection&)>(std::move(fn)), patient);
        } else {
            return run_value<R>(std::move(state), runtime::Job<R(Connection&)>(std::move(fn)), patient);
        }
    }
    // The one coroutine behind every run(), and its form with a result.
    static runtime::Task<void> run_job(std::shared_ptr<State> state, runtime::Job<void(Connection&)> job, bool patient);
    template <class R>
    static runtime::Task<R> run_value(std::shared_ptr<State> state, runtime::Job<R(Connection&)> job, bool patient) {
        std::optional<R> out;
        runtime::Job<void(Connection&)> fill([&job, &out](Connection& conn) { out.emplace(job(conn)); });
        co_await run_job(std::move(state), std::move(fill), patient);
        co_return std::move(*out);
    }

    std::shared_ptr<State> state_;
};

}  // namespace folioark::core::db
