#pragma once
// The one road by which a record a caller makes the server keep is written. Every repository
// function that inserts or grows a row of a kept kind (core/users/user_bounds.hpp) runs its
// statements inside `kept::write`, which takes the kind's declaration:
//
//   kept::write(writer, users::kind::annotations, user_id,
//               {{users::size::annotation_cfi, a.cfi}, {users::size::annotation_text, a.text}},
//               [&](db::Connection& c) { c.execute("INSERT INTO annotation ...", ...); });
//
// Before the write, each value is checked against its field's bound (400, `size_bound_text`)
// and the values together against the row's (400, `row_bytes_text`). The write then runs on the
// writer, inside the caller's transaction (in a savepoint of its own) or a transaction of its
// own, and after it the owner's running totals are read again: if the write made the owner keep
// more records of the kind than its bound, or more bytes in all than the bound the writer was
// opened with, it is undone and refused (409, `user_bound_text` or `user_bytes_text`). A write
// that does not grow what the owner keeps always passes, so an owner already over a bound
// (a catalogue from before it) keeps every record and may still edit them. One writer and one
// transaction hold the check and the write, so two writes at once cannot both take the last
// place.

#include "core/db/connection.hpp"
#include "core/error/api_error.hpp"
#include "core/users/kept_totals.hpp"
#include "core/users/user_bounds.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace folioark::core::repository::kept {

// A value a write stores in a field of the kind; an absent one is not checked, nor is one the
// row being edited already holds in that field (`Value::kept`): writing it again keeps nothing
// more, so a row kept from before a bound (or a bound made smaller) can still be saved
// unchanged. The write's growth is checked all the same.
struct Value {
    const users::SizeBound* bound;
    std::optional<std::string_view> text;
    bool held = false;
    // `text` as a value of the row whose field holds `stored` now.
    static Value kept(const users::SizeBound& b, const std::optional<std::string>& text,
                      const std::optional<std::string>& stored) {
        Value v(b, text);
        v.held = text && stored && *text == *stored;
        return v;
    }
    Value(const users::SizeBound& b, std::string_view t) : bound(&b), text(t) {}
    Value(const users::SizeBound& b, const std::string& t) : bound(&b), text(t) {}
    Value(const users::SizeBound& b, const char* t) : bound(&b), text(std::string_view(t)) {}
    Value(const users::SizeBound& b, const std::optional<std::string>& t) : bound(&b) {
        if (t) text = std::string_view(*t);
    }
    Value(const users::SizeBound& b, const std::optional<std::string_view>& t) : bound(&b), text(t) {}
};

// A refusal for a bound in rows or in bytes in all (409). Callers that may go on without the
// record (a device's report that also moves a position) catch it; the write it refused left
// nothing behind.
class Refused : public ApiError {
public:
    explicit Refused(std::string text) : ApiError(ApiErrorKind::Conflict, std::move(text)) {}
};

namespace detail {
// Throws BadRequest for a value past its field's bound or values past the row's bound; throws
// Internal for a value whose bound is no field of the kind (a road the declaration misses).
void check_values(const users::KeptKind& kind, std::span<const Value> values);
// Throws Refused when the write grew the owner's records or bytes past a bound, or BadRequest
// when it grew the kind's bytes by more than its rows may hold.
void check_growth(db::Connection& writer, const users::KeptKind& kind, std::int64_t owner,
                  const users::UserKept& before);

// The caller's transaction with a savepoint in it, or a transaction of its own: undone when
// dropped before `done()`.
class Unit {
public:
    explicit Unit(db::Connection& writer);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    void done();

private:
    db::Connection& writer_;
    bool own_ = false;
    bool open_ = true;
};
}  // namespace detail

// Runs fn(writer) as a write of records of `kind` owned by `owner`, under the kind's bounds.
template <class F>
auto write(db::Connection& writer, const users::KeptKind& kind, std::int64_t owner, std::initializer_list<Value> values,
           F&& fn) -> std::invoke_result_t<F&, db::Connection&> {
    detail::check_values(kind, std::span<const Value>(values.begin(), values.size()));
    detail::Unit unit(writer);
    const users::UserKept before = users::user_kept(writer, kind, owner);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, db::Connection&>>) {
        fn(writer);
        detail::check_growth(writer, kind, owner, before);
        unit.done();
    } else {
        auto result = fn(writer);
        detail::check_growth(writer, kind, owner, before);
        unit.done();
        return result;
    }
}

// Whether `owner` may make one more record of `kind` of `bytes` bytes: for a road that goes on
// without the record rather than fail (a device binding past its bound).
bool has_room(db::Connection& writer, const users::KeptKind& kind, std::int64_t owner, std::int64_t bytes = 0);

// Refuses (Refused) `rows` more records of `kind` for `owner` when even at the least bytes a row
// holds they would pass a bound the write would refuse them by: a check a reader can make before
// a write of many rows in steps, so that a request that cannot fit is refused before any step
// holds the writer. It never refuses what the write would keep; the write still checks.
void refuse_rows_past_room(db::Connection& conn, const users::KeptKind& kind, std::int64_t owner, std::int64_t rows);

// The bytes in all one user may keep on this connection (writer or reader).
std::int64_t user_bytes_bound(const db::Connection& writer);

}  // namespace folioark::core::repository::kept
