#pragma once
// The catalogue database handle: a writer pool of exactly one connection (every write,
// transaction and migration) and a read-only pool (PRAGMA query_only) for reads.
//
// How to use it, from a coroutine:
//
//   auto db = co_await db::Database::connect(data_dir + "/folioark.db");
//   co_await db.run_migrations();
//
//   // Reads: fn(Connection&) runs on the blocking pool with a reader connection.
//   auto lib = co_await db.read([&](db::Connection& c) {
//       return c.fetch_optional<LibraryRow>("SELECT * FROM library WHERE id = ?", id);
//   });
//
//   // Single-statement writes: the writer connection, no transaction around fn.
//   co_await db.write([&](db::Connection& c) { c.execute("DELETE FROM shelf WHERE id = ?", id); });
//
//   // Several statements that must land together: BEGIN IMMEDIATE ... COMMIT around fn,
//   // rolled back when fn throws.
//   auto id = co_await db.transaction([&](db::Connection& c) {
//       c.execute("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", lib, path);
//       auto book = c.last_insert_rowid();
//       c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, '')", book);
//       return book;
//   });
//
//   // Reads that may scan a whole history or catalogue (statistics, facets over every book,
//   // exports): a reader connection as above, but only a share of the readers may serve
//   // them at once, and each stops at the heavy-read time limit.
//   auto genres = co_await db.heavy_read([&](db::Connection& c) { return user_stats::genres(c, user); });
//
// Repository functions that take a `Connection&` work in all these forms. fn must not
// co_await or keep the connection: it runs on a blocking-pool thread while the connection
// is leased to it. Copies of a Database share the two pools and the heavy-read permits.

#include "core/db/pool.hpp"
#include "platform/runtime/caller.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace folioark::core::db {

// The default time limit of a heavy read, from its call to its last row.
inline constexpr std::chrono::milliseconds default_heavy_read_limit{10'000};

class Database {
public:
    // Opens both pools on the file at `path` (created when absent, unless `create` is false;
    // its directory must exist) and runs the one-off settings on the writer.
    // `kept_user_bytes`: the bytes one user may keep in all, which the writer's kept writes
    // refuse to pass (0: the declaration's default).
    static runtime::Task<Database> connect(std::string path, bool create = true, std::int64_t kept_user_bytes = 0);

    // min(max(P, 2), 8) + 1 reader connections for P processors; P = 0 (unknown) counts as 4:
    // one for each processor that may run a heavy read, and one more that heavy reads never
    // hold.
    static std::uint32_t reader_pool_size(std::size_t processors);
    // Heavy reads that may hold a reader at once: every reader but one (at least one), so that
    // each processor may serve a heavy read while no other work wants it, and the reader left
    // always serves batch, detail, download and login reads. The permits, one caller's and one
    // group's share of them, the heavy reads that may wait and the refusals past them are the
    // "heavy-read-permits" row of the places table (platform/runtime/places.hpp); waiters are
    // served in turn by caller.
    static std::uint32_t heavy_read_permits(std::uint32_t readers);

    const Pool& writer() const { return writer_; }
    const Pool& reader() const { return reader_; }

    // fn on a reader connection; on a handle of within_heavy_read, within its heavy read.
    template <class F>
    auto read(F fn) const -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
        using R = std::invoke_result_t<F&, Connection&>;
        if (!scope_) return reader_.run(std::move(fn));
        if constexpr (std::is_void_v<R>) {
            return run_scoped(scope_, reader_, runtime::Job<void(Connection&)>(std::move(fn)));
        } else {
            return scoped_value<R>(scope_, reader_, runtime::Job<R(Connection&)>(std::move(fn)));
        }
    }
    // fn on a reader connection, after a heavy-read permit. The time limit covers the wait for
    // the permit and the statements: a read that cannot start or finish within it fails with
    // DatabaseError::time_limit (the API's 503), its statements interrupted. On a handle of
    // within_heavy_read, the permit is the one that handle holds; once that heavy read has
    // ended, each call takes a permit of its own again (and still stops when the client leaves):
    // the pages of an answer read while it is sent.
    template <class F>
    auto heavy_read(F fn) const -> runtime::Task<std::invoke_result_t<F&, Connection&>> {
        using R = std::invoke_result_t<F&, Connection&>;
        if (holds_heavy_read()) return read(std::move(fn));
        const runtime::CancellationToken gone = client_token();
        const bool page = holds_pages();
        if constexpr (std::is_void_v<R>) {
            return run_heavy(heavy_, reader_, runtime::Job<void(Connection&)>(std::move(fn)), gone, caller(), page);
        } else {
            return heavy_value<R>(heavy_, reader_, runtime::Job<R(Connection&)>(std::move(fn)), gone, caller(), page);
        }
    }

    // A handle whose every read belongs to one heavy read, for a request whose route is
    // declared heavy: the heavy-read permit is taken here (failing as heavy_read does when
    // none frees within the time limit), the reads then run one at a time on a reader
    // connection, and the time limit counts from this call. Every statement stops once `gone`
    // is cancelled: the client has left, so the wait and the reads fail (a time-limit error
    // that nobody reads) and the connection goes back to its pool clean. Writes are as on
    // this handle.
    // The permit is taken in `caller`'s share (the caller key, service/auth/caller_key.hpp):
    // a caller whose share is held waits for its turn, or is refused past its share of the
    // queue. Each heavy_read call outside a route's heavy read is the server's own work,
    // bounded by the permits alone.
    runtime::Task<Database> within_heavy_read(runtime::CancellationToken gone,
                                              runtime::CallerKey caller = runtime::CallerKey::server()) const;
    // Ends the heavy read of a within_heavy_read handle (and of every copy of it): the permit
    // goes back and the time limit no longer holds. Reads made on it afterwards wait their
    // turn on the reader pool, heavy_read calls for a permit each, and all still stop when the
    // client leaves. Nothing on any other handle. A streamed answer ends its heavy read once
    // its handler returns: a client that takes the answer slowly holds no permit meanwhile.
    void finish_heavy_read() const;
    // For a heavy route whose answer reads its pages while it is sent (the whole book list, a
    // batch at a time): a claim on this within_heavy_read handle's pages, taken before the
    // answer's head in the heavy read's caller's share and held as long as the handle is. Once
    // the heavy read has ended, each heavy_read on the handle (a page) takes a permit in the
    // caller's share as any heavy read does, so one caller's pages hold no more readers than
    // its share, but it waits for it in turn however long that takes and is never refused for
    // a full queue (the claim holds its room), and its time limit counts from the permit; each
    // read() on it waits for a reader without the acquire timeout. So a page is never refused
    // once the head has gone out. The claims are the "paged-answers" row of the places table;
    // past a caller's share (or its group's), or the whole, this throws runtime::ServerBusy at
    // once: 429 or 503 with the row's texts. Throws std::logic_error on a handle that is no
    // heavy read's.
    void keep_pages() const;
    // The same claim for an answer of a light route that turns out to need pages (a batch by id,
    // the books a write changed, once their records pass one piece): a handle whose pages are
    // claimed in `caller`'s share, as keep_pages claims them, without a heavy read of its own, so
    // nothing waits here. Each heavy_read on it is a page, in turn in the caller's share of the
    // permits and never refused; each stops once `gone` is cancelled. Throws runtime::ServerBusy
    // past the shares, as keep_pages does.
    Database paged_answer(runtime::CancellationToken gone, runtime::CallerKey caller) const;
    // Claims on pages held now (keep_pages): a streamed answer holds one until it is dropped.
    std::size_t pages_kept() const;
    // Heavy reads that hold a permit now, a route's or a heavy_read call's.
    std::size_t heavy_reads_running() const;
    // This handle with another heavy-read time limit; the pools and permits stay shared.
    Database with_heavy_read_limit(std::chrono::milliseconds limit) const;
    std::chrono::milliseconds heavy_read_limit() const;
    // Heavy reads waiting for a permit now.
    std::size_t heavy_reads_waiting() const;
    // Heavy-read permits there are, and the most one caller holds.
    std::size_t heavy_read_capacity() const;
    std::size_t heavy_read_caller_capacity() const;

    template <class F>
    auto write(F fn) const {
        return writer_.run(std::move(fn));
    }
    template <class F>
    auto transaction(F fn) const {
        return writer_.run([fn = std::move(fn)](Connection& c) mutable { return c.transaction(fn); });
    }
    // Rows that record what happened and must not be lost (audit entries, the outcome of a
    // send): fn on the writer as write() runs it, but the wait for the writer has no time
    // limit, and a statement that met the file locked by another process (SQLITE_BUSY) runs
    // again, up to `record_tries` times in all; a busy server delays such a row, it never
    // drops it. fn may therefore run more than once.
    static constexpr int record_tries = 5;
    template <class F>
    runtime::Task<void> record(F fn) const {
        return run_record(writer_, runtime::Job<void(Connection&)>(std::move(fn)));
    }

    // What SQLite said of the file when a statement on either pool found it damaged, or what a
    // check of the file recorded with note_damage (the first of them); nothing while no damage
    // was met. What health reports until the process ends.
    std::optional<std::string> damage() const {
        auto found = writer_.damage();
        return found ? found : reader_.damage();
    }
    void note_damage(std::string what) const { writer_.note_damage(std::move(what)); }

    // Applies the embedded migrations the file has not seen yet (all on the writer), then
    // fills missing author sort names. A refusal or failure throws DatabaseError whose text
    // reads "encountered unexpected or invalid data: Migration failed: {cause}".
    runtime::Task<void> run_migrations() const;

private:
    struct HeavyReads;
    struct Scope;
    Database(Pool writer, Pool reader, std::shared_ptr<const HeavyReads> heavy)
        : writer_(std::move(writer)), reader_(std::move(reader)), heavy_(std::move(heavy)) {}

    static runtime::Task<void> run_scoped(std::shared_ptr<Scope> scope, Pool reader, runtime::Job<void(Connection&)> job);
    template <class R>
    static runtime::Task<R> scoped_value(std::shared_ptr<Scope> scope, Pool reader, runtime::Job<R(Connection&)> job) {
        std::optional<R> out;
        runtime::Job<void(Connection&)> fill([&job, &out](Connection& conn) { out.emplace(job(conn)); });
        co_await run_scoped(std::move(scope), std::move(reader), std::move(fill));
        co_return std::move(*out);
    }

    // Whether this is a handle of within_heavy_read whose heavy read has not ended.
    bool holds_heavy_read() const;
    // Whether this is a handle of within_heavy_read that holds a claim on its pages.
    bool holds_pages() const;
    // The client of a within_heavy_read handle; a token never cancelled on any other.
    runtime::CancellationToken client_token() const;
    // The caller of a within_heavy_read handle; the server's own work on any other.
    runtime::CallerKey caller() const;
    // `page`: a page of a streamed answer holding its claim (keep_pages).
    static runtime::Task<void> run_heavy(std::shared_ptr<const HeavyReads> heavy, Pool reader,
                                         runtime::Job<void(Connection&)> job, runtime::CancellationToken gone,
                                         runtime::CallerKey caller, bool page = false);
    static runtime::Task<void> run_record(Pool writer, runtime::Job<void(Connection&)> job);
    template <class R>
    static runtime::Task<R> heavy_value(std::shared_ptr<const HeavyReads> heavy, Pool reader,
                                        runtime::Job<R(Connection&)> job, runtime::CancellationToken gone,
                                        runtime::CallerKey caller, bool page) {
        std::optional<R> out;
        runtime::Job<void(Connection&)> fill([&job, &out](Connection& conn) { out.emplace(job(conn)); });
        co_await run_heavy(std::move(heavy), std::move(reader), std::move(fill), std::move(gone), std::move(caller), page);
        co_return std::move(*out);
    }

    Pool writer_;
    Pool reader_;
    std::shared_ptr<const HeavyReads> heavy_;
    // Set on the handles of within_heavy_read.
    std::shared_ptr<Scope> scope_;
};

}  // namespace folioark::core::db
