#pragma once
// How the catalogue repositories run their Connection& form on the database handle: on the
// reader or the writer pool, or in one writer transaction, with every failure of the
// database layer (acquire time-out included) handed back as ApiError of kind Database that
// carries the database error unchanged. ApiErrors of the repository itself (NotFound,
// Internal) pass through as they are.
//
//   co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_id(c, id); });
//
// fn must capture by reference (see the note next to runtime::blocking()).

#include "core/db/database.hpp"
#include "core/error/api_error.hpp"

#include <type_traits>
#include <utility>

namespace folioark::core::repository {

enum class PoolUse { Reader, Writer, Transaction };

template <PoolUse use, class F>
auto run_on(const db::Database& db, F fn) -> runtime::Task<std::invoke_result_t<F&, db::Connection&>> {
    using R = std::invoke_result_t<F&, db::Connection&>;
    try {
        if constexpr (std::is_void_v<R>) {
            if constexpr (use == PoolUse::Reader) co_await db.read(std::move(fn));
            else if constexpr (use == PoolUse::Writer) co_await db.write(std::move(fn));
            else co_await db.transaction(std::move(fn));
        } else {
            if constexpr (use == PoolUse::Reader) co_return co_await db.read(std::move(fn));
            else if constexpr (use == PoolUse::Writer) co_return co_await db.write(std::move(fn));
            else co_return co_await db.transaction(std::move(fn));
        }
    } catch (const DatabaseError& e) {
        throw ApiError::database(e);
    }
}

template <class F>
auto on_reader(const db::Database& db, F fn) {
    return run_on<PoolUse::Reader>(db, std::move(fn));
}
template <class F>
auto on_writer(const db::Database& db, F fn) {
    return run_on<PoolUse::Writer>(db, std::move(fn));
}
template <class F>
auto in_transaction(const db::Database& db, F fn) {
    return run_on<PoolUse::Transaction>(db, std::move(fn));
}

// Runs fn(conn) as one unit: inside the caller's transaction when one is open (it then
// stands or falls with the caller's work), otherwise in a transaction of its own.
template <class F>
auto atomically(db::Connection& conn, F&& fn) -> std::invoke_result_t<F&, db::Connection&> {
    if (conn.in_transaction()) return fn(conn);
    return conn.transaction(fn);
}

}  // namespace folioark::core::repository
