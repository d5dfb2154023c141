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
// Repository functions that take a `Connection&` work in all three forms. fn must not
// co_await or keep the connection: it runs on a blocking-pool thread while the connection
// is leased to it. Copies of a Database share the two pools.

#include "core/db/pool.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace folioark::core::db {

class Database {
public:
    // Opens both pools on the file at `path` (created when absent; its directory must exist)
    // and runs the one-off settings on the writer.
    static runtime::Task<Database> connect(std::string path);

    // min(max(P, 2), 8) reader connections for P processors; P = 0 (unknown) counts as 4.
    static std::uint32_t reader_pool_size(std::size_t processors);

    const Pool& writer() const { return writer_; }
    const Pool& reader() const { return reader_; }

    template <class F>
    auto read(F fn) const {
        return reader_.run(std::move(fn));
    }
    template <class F>
    auto write(F fn) const {
        return writer_.run(std::move(fn));
    }
    template <class F>
    auto transaction(F fn) const {
        return writer_.run([fn = std::move(fn)](Connection& c) mutable { return c.transaction(fn); });
    }

    // Applies the embedded migrations the file has not seen yet (all on the writer), then
    // fills missing author sort names. A refusal or failure throws DatabaseError whose text
    // reads "encountered unexpected or invalid data: Migration failed: {cause}".
    runtime::Task<void> run_migrations() const;

private:
    Database(Pool writer, Pool reader) : writer_(std::move(writer)), reader_(std::move(reader)) {}
    Pool writer_;
    Pool reader_;
};

}  // namespace folioark::core::db
