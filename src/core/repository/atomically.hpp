#pragma once
// For repository functions whose statements must land together.

#include "core/db/connection.hpp"

#include <type_traits>
#include <utility>

namespace folioark::core::repository {

// Runs fn(conn) as one unit: inside the caller's transaction when one is open (it then
// stands or falls with the caller's work), otherwise in a transaction of its own.
template <class F>
auto atomically(db::Connection& conn, F&& fn) -> std::invoke_result_t<F&, db::Connection&> {
    if (conn.in_transaction()) return fn(conn);
    return conn.transaction(fn);
}

}  // namespace folioark::core::repository
