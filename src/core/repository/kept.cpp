/*
 * Enforces the bounds on what a user keeps, around each write passed to kept::write. check_values
 * looks at the texts before any statement runs, Unit opens a transaction or savepoint, and
 * check_growth compares the owner's totals after the write with those taken before it. An
 * exception before Unit::done makes the destructor undo the write. has_room and
 * refuse_rows_past_room read the same totals ahead of a write and change nothing.
 */
#include "core/repository/kept.hpp"

#include "core/users/kept_totals.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::repository::kept {

namespace detail {

void check_values(const users::KeptKind& kind, std::span<const Value> values) {
    // The allowance counts first: if it were 100 and the row's bound 1000, texts of 900 bytes
    // together would pass and 901 would fail.
    std::int64_t total = users::row_allowance;
    for (const auto& v : values) {
        // Bounds are matched by address, so a caller must name the declared bound object itself,
        // not an equal copy.
        const bool declared = std::any_of(kind.fields.begin(), kind.fields.end(),
                                          [&](const users::FieldColumn& f) { return f.bound == v.bound; });
        if (!declared) {
            throw ApiError::internal(fmt::format("{} is no field of the kept kind {}", v.bound->name, kind.name));
        }
        if (!v.text || v.held) continue;
        users::check_size(*v.bound, *v.text);
        total += static_cast<std::int64_t>(v.text->size());
    }
    if (total > kind.row_bytes) throw ApiError::bad_request(users::row_bytes_text(kind));
}

void check_growth(db::Connection& writer, const users::KeptKind& kind, std::int64_t owner,
                  const users::UserKept& before) {
    const users::UserKept after = users::user_kept(writer, kind, owner);
    // Both conditions must hold: with a bound of 10, an owner at 12 may edit and stay at 12, but a
    // thirteenth record is refused.
    if (kind.rows && after.records > before.records && after.records > kind.rows->max) {
        throw Refused(users::user_bound_text(*kind.rows));
    }
    // What the rows it made or grew hold, the columns no value named among them.
    const std::int64_t rows = std::max<std::int64_t>(1, after.records - before.records);
    // An edit adds no record, so the minimum of 1 gives it the room of one row; a write that adds
    // three gets three times that.
    if (after.bytes - before.bytes > rows * (kind.row_bytes + users::row_overhead)) {
        throw ApiError::bad_request(users::row_bytes_text(kind));
    }
    const std::int64_t bound = user_bytes_bound(writer);
    if (kind.in_user_total && after.bytes_in_all > before.bytes_in_all && after.bytes_in_all > bound) {
        throw Refused(users::user_bytes_text(bound));
    }
}

// own_ is settled before the statement below opens anything, as the connection would be in a
// transaction either way afterwards. BEGIN IMMEDIATE takes the write lock at once, so no other
// writer can change the totals between the check and the commit.
Unit::Unit(db::Connection& writer) : writer_(writer), own_(!writer.in_transaction()) {
    writer_.execute(own_ ? "BEGIN IMMEDIATE" : "SAVEPOINT kept_write");
}

Unit::~Unit() {
    if (!open_) return;
    try {
        if (own_) {
            writer_.execute("ROLLBACK");
        } else {
            // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE has
            // to follow.
            writer_.execute("ROLLBACK TO kept_write");
            writer_.execute("RELEASE kept_write");
        }
    } catch (const std::exception& e) {
        // Logged rather than thrown, since an exception leaving a destructor would end the
        // process.
        log::warn("folioark_core::db", "rollback of a kept write failed", {{"error", e.what()}});
    }
}

void Unit::done() {
    // Cleared before the commit so that the destructor does not roll back again if it throws. A
    // failed COMMIT can leave the transaction open, which is why it is tested below.
    open_ = false;
    try {
        writer_.execute(own_ ? "COMMIT" : "RELEASE kept_write");
    } catch (...) {
        if (own_ && writer_.in_transaction()) writer_.execute_script("ROLLBACK");
        throw;
    }
}

}  // namespace detail

void refuse_rows_past_room(db::Connection& conn, const users::KeptKind& kind, std::int64_t owner, std::int64_t rows) {
    if (rows <= 0) return;
    const users::UserKept now = users::user_kept(conn, kind, owner);
    if (kind.rows && now.records + rows > kind.rows->max) throw Refused(users::user_bound_text(*kind.rows));
    const std::int64_t bound = user_bytes_bound(conn);
    if (kind.in_user_total && now.bytes_in_all + rows * users::row_overhead > bound) {
        throw Refused(users::user_bytes_text(bound));
    }
}

std::int64_t user_bytes_bound(const db::Connection& writer) {
    return writer.kept_user_bytes() > 0 ? writer.kept_user_bytes() : users::default_user_kept_bytes;
}

bool has_room(db::Connection& writer, const users::KeptKind& kind, std::int64_t owner, std::int64_t bytes) {
    const users::UserKept now = users::user_kept(writer, kind, owner);
    // The question is about one record more, so reaching the bound already means no room: 9 of 10
    // passes, 10 of 10 does not.
    if (kind.rows && now.records >= kind.rows->max) return false;
    return !kind.in_user_total || now.bytes_in_all + bytes + users::row_overhead <= user_bytes_bound(writer);
}

}  // namespace folioark::core::repository::kept
