#pragma once
// Many rows one request writes, in short transactions of a bounded number of items each rather
// than one long one: the writer is given back after every step, and since callers are served
// the writer in the order they came, another user's write (a sign-in's audit row and refresh
// token) that arrived during one step runs before the next. The steps are not one unit: what
// the steps before a failure wrote stays, so each step must check on the writer whatever its
// rows depend on (the rows still there, the bounds), as a lone write would.
//
//   co_await db::transactions_in_steps(db, items.size(), 500, [&](db::Connection& c, std::size_t from, std::size_t to) {
//       for (std::size_t i = from; i < to; ++i) write_one(c, items[i]);
//   });
//
// A refusal (an ApiError of a client-facing kind) met after the first step is answered with
// the same kind, its text saying how many items were written before it and stay: the caller
// learns what was kept, and a request whose writes are idempotent may be sent again whole.

#include "core/db/database.hpp"
#include "core/error/api_error.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace folioark::core::db {

// What a refusal met part way says of the items written before it.
std::string kept_before_refusal_text(std::string_view refusal, std::size_t done, std::size_t total,
                                     std::string_view noun);

// Runs fn(writer, from, to) over [0, count) in transactions of at most `step` items each (at
// least one), one after another, giving the writer back between them.
template <class F>
runtime::Task<void> transactions_in_steps(const Database& db, std::size_t count, std::size_t step, std::string_view noun,
                                          F fn) {
    step = std::max<std::size_t>(step, 1);
    for (std::size_t from = 0; from < count; from += step) {
        const std::size_t to = std::min(count, from + step);
        try {
            co_await db.transaction([&fn, from, to](Connection& c) { fn(c, from, to); });
        } catch (const ApiError& e) {
            const auto kind = e.kind();
            const bool refusal = kind == ApiErrorKind::BadRequest || kind == ApiErrorKind::Conflict ||
                                 kind == ApiErrorKind::NotFound || kind == ApiErrorKind::Forbidden;
            if (from == 0 || !refusal) throw;
            throw ApiError(kind, kept_before_refusal_text(e.payload(), from, count, noun));
        }
    }
}

}  // namespace folioark::core::db
