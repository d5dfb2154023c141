#pragma once
// The running totals of what each user keeps: `user_kept` holds, for each user and kept kind
// (user_bounds.hpp), the records and the bytes, as triggers made from the declaration keep them
// on every insert, update and delete of the kind's table, whatever road writes it (a cascade
// from a deleted book or account included). A write is then checked against its owner's bounds
// with a look-up, not a count over a table.
//
// A row's bytes are what it holds: each text or blob column's length in bytes (once more for each
// index that keeps it), 8 for each number column, and `row_overhead` for its share of the pages
// and indexes.

#include "core/db/connection.hpp"
#include "core/users/user_bounds.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::users {

// The bytes of one row of `kind`, as SQL over the row called `row` ("NEW", "OLD", an alias).
std::string row_bytes_sql(db::Connection& conn, const KeptKind& kind, std::string_view row);

// Makes the totals' triggers from the declaration and the schema when those in the file differ
// (a new catalogue, a new kind or column), and then counts every total afresh, in one
// transaction. Run by the migrations, after them; a catalogue whose triggers are current is left
// as it is.
void install_kept_totals(db::Connection& writer);

struct KeptTotal {
    std::int64_t user_id = 0;
    std::string kind;
    std::int64_t records = 0;
    std::int64_t bytes = 0;
    bool operator==(const KeptTotal&) const = default;
    static KeptTotal from_row(const db::Row& r) {
        return {r.get<std::int64_t>(0), r.get<std::string>(1), r.get<std::int64_t>(2), r.get<std::int64_t>(3)};
    }
};

// Every user's totals as kept (rows with nothing left out), and as counted afresh from the
// tables, both by user and kind: a test compares them.
std::vector<KeptTotal> running_totals(db::Connection& conn);
std::vector<KeptTotal> recounted_totals(db::Connection& conn);

// What one user keeps of one kind and in all.
struct UserKept {
    std::int64_t records = 0;
    std::int64_t bytes = 0;
    std::int64_t bytes_in_all = 0;
};
UserKept user_kept(db::Connection& conn, const KeptKind& kind, std::int64_t user_id);

}  // namespace folioark::core::users
