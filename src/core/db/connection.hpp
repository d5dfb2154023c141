#pragma once
// One SQLite connection with its cache of prepared statements, typed parameter binding and
// strict row decoding. A Connection is used by one thread at a time: the pools of
// database.hpp hand it to the function given to `db.read` / `db.write`, which runs on the
// blocking pool. Every failure is thrown as core::DatabaseError.
//
//   auto rows = conn.fetch_all<LibraryRow>("SELECT * FROM library WHERE id = ?", id);
//   auto name = conn.fetch_optional<std::string>("SELECT name FROM library WHERE id = ?", id);
//   auto n    = conn.execute("UPDATE book SET deleted = 1 WHERE id = ?", book_id);
//
// A row record gives `static T from_row(const db::Row&)`. Each record declares its columns once
// (core/repository/row_columns.hpp) and its from_row is the decoder derived from that list
// (fields::decode or fields::decode_strict of core/repository/row_fields.hpp):
//
//   struct LibraryPathRow {
//       std::int64_t id = 0;
//       std::string path;
//       static constexpr auto columns() {
//           using S = LibraryPathRow;
//           return fields::columns(fields::column("id", &S::id), fields::column("path", &S::path));
//       }
//       static LibraryPathRow from_row(const db::Row& r);  // fields::decode<LibraryPathRow>(r)
//   };
//
// Scalars (fetch_all<std::int64_t>) take the first column; std::tuple rows take the columns in
// order. Decoding is strict: a value of another storage class, a NULL in a non-optional
// field or a text outside a stored enum fails the row with an error naming the column.

#include "core/error/api_error.hpp"
#include "platform/json/codecs.hpp"
#include "platform/runtime/cancellation.hpp"

#include <chrono>
#include <concepts>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;

namespace folioark::core::db {

// A stored enumeration: a json::DeclaredEnum (texts in enumerator order) that also names
// itself for decode errors, with `constexpr std::string_view stored_enum_name(E)`.
template <class E>
concept StoredEnum = json::DeclaredEnum<E> && requires { { stored_enum_name(E{}) } -> std::convertible_to<std::string_view>; };

// Raw bytes bound or read as a BLOB.
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// An explicit NULL parameter.
struct Null {};
inline constexpr Null null{};

enum class ValueKind { Integer, Real, Text, Blob, Null };
std::string_view kind_name(ValueKind kind);

// Text quoted as a string literal: double quotes, with backslash escapes for quotes,
// backslashes and control characters. Decode errors quote stored values this way.
std::string quote_literal(std::string_view text);

class Statement;

// The current row of a running statement. Valid until the next step.
class Row {
public:
    explicit Row(const Statement& statement) : st_(&statement) {}

    int column_count() const;
    std::string_view column_name(int index) const;
    // Throws DatabaseError "no column found for name: {name}".
    int index_of(std::string_view name) const;

    template <class T>
    T get(int index) const;
    template <class T>
    T get(std::string_view name) const {
        return get<T>(index_of(name));
    }

    ValueKind kind(int index) const;
    std::int64_t integer(int index) const;
    double real(int index) const;
    std::string_view text(int index) const;
    std::string_view blob(int index) const;

    // "error occurred while decoding column \"{name}\": {reason}"
    [[noreturn]] void fail(int index, std::string_view reason) const;

private:
    const Statement* st_;
};

// "mismatched types: expected {want}, found {got}" for the column.
[[noreturn]] void fail_kind(const Row& r, int index, std::string_view want, ValueKind got);

// How a value of type T is read from one column. Specialised below for the supported types.
template <class T, class = void>
struct Decode;

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
    static T decode(const Row& r, int i) {
        const ValueKind k = r.kind(i);
        if (k != ValueKind::Integer) fail_kind(r, i, "INTEGER", k);
        const std::int64_t v = r.integer(i);
        if constexpr (!std::is_same_v<T, std::int64_t>) {
            if (!std::in_range<T>(v)) r.fail(i, "integer " + std::to_string(v) + " out of range");
        }
        return static_cast<T>(v);
    }
};

template <>
struct Decode<bool> {
    static bool decode(const Row& r, int i);
};
template <>
struct Decode<double> {
    static double decode(const Row& r, int i);
};
template <>
struct Decode<float> {
    static float decode(const Row& r, int i) { return static_cast<float>(Decode<double>::decode(r, i)); }
};
template <>
struct Decode<std::string> {
    static std::string decode(const Row& r, int i);
};
template <>
struct Decode<Blob> {
    static Blob decode(const Row& r, int i);
};
template <StoredEnum E>
struct Decode<E> {
    static E decode(const Row& r, int i) {
        const std::string text = Decode<std::string>::decode(r, i);
        constexpr auto texts = json::EnumCodec<E>::texts;
        for (std::size_t k = 0; k < texts.size(); ++k) {
            if (texts[k] == text) return static_cast<E>(k);
        }
        r.fail(i, "invalid value " + quote_literal(text) + " for enum " + std::string(stored_enum_name(E{})));
    }
};
template <class T>
struct Decode<std::optional<T>> {
    static std::optional<T> decode(const Row& r, int i) {
        if (r.kind(i) == ValueKind::Null) return std::nullopt;
        return Decode<T>::decode(r, i);
    }
};

template <class T>
T Row::get(int index) const {
    return Decode<T>::decode(*this, index);
}

// A row record with `static T from_row(const Row&)`.
template <class T>
concept RowRecord = requires(const Row& r) { { T::from_row(r) } -> std::same_as<T>; };

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
T decode_row(const Row& row) {
    if constexpr (RowRecord<T>) {
        return T::from_row(row);
    } else if constexpr (is_tuple<T>::value) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return T{row.get<std::tuple_element_t<I, T>>(static_cast<int>(I))...};
        }(std::make_index_sequence<std::tuple_size_v<T>>{});
    } else {
        return row.get<T>(0);
    }
}

// A prepared statement checked out of a connection's cache. Parameters are 1-based.
class Statement {
public:
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_null(int index);
    void bind_integer(int index, std::int64_t value);
    void bind_real(int index, double value);
    void bind_text(int index, std::string_view value);
    void bind_blob(int index, std::string_view bytes);

    // Advances to the next row: true when a row is ready, false when done.
    bool step();
    Row row() const { return Row(*this); }
    int parameter_count() const;
    const std::string& sql() const;

private:
    friend class Connection;
    friend class Row;
    struct Impl;
    explicit Statement(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Binding of one parameter value by its C++ type.
inline void bind_value(Statement& s, int i, Null) { s.bind_null(i); }
inline void bind_value(Statement& s, int i, std::nullopt_t) { s.bind_null(i); }
template <class T>
    requires(std::is_integral_v<T>)
void bind_value(Statement& s, int i, T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DatabaseError("parameter " + std::to_string(i) + ": unsigned value out of the 64-bit signed range");
        }
    }
    s.bind_integer(i, static_cast<std::int64_t>(v));
}
template <class T>
    requires(std::is_floating_point_v<T>)
void bind_value(Statement& s, int i, T v) {
    s.bind_real(i, static_cast<double>(v));
}
inline void bind_value(Statement& s, int i, std::string_view v) { s.bind_text(i, v); }
inline void bind_value(Statement& s, int i, const std::string& v) { s.bind_text(i, v); }
inline void bind_value(Statement& s, int i, const char* v) { s.bind_text(i, v); }
inline void bind_value(Statement& s, int i, const Blob& v) { s.bind_blob(i, v.bytes); }
template <json::DeclaredEnum E>
void bind_value(Statement& s, int i, E v) {
    s.bind_text(i, json::enum_text(v));
}
template <class T>
void bind_value(Statement& s, int i, const std::optional<T>& v) {
    if (v) bind_value(s, i, *v);
    else s.bind_null(i);
}

template <class... A>
void bind_all(Statement& s, const A&... args) {
    int i = 0;
    (bind_value(s, ++i, args), ...);
}

enum class TransactionMode { Deferred, Immediate };

class Connection;

// Commits on commit(); rolls back when dropped uncommitted (an exception in between).
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    void commit();
    void rollback();

private:
    friend class Connection;
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

struct ConnectionOptions {
    std::string path;
    bool read_only = false;  // PRAGMA query_only on an otherwise read-write connection
    bool create = true;      // false: a missing file fails the open instead of being made
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache = 100;
    // Bytes one user may keep in all (core/users/user_bounds.hpp); 0: the declaration's default.
    std::int64_t kept_user_bytes = 0;
};

class Connection {
public:
    // Opens (creating the file when absent) and applies the connection settings.
    explicit Connection(const ConnectionOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool read_only() const { return read_only_; }
    // Bytes one user may keep in all, as the connection was opened with (0: the default).
    std::int64_t kept_user_bytes() const { return kept_user_bytes_; }
    // SQLite opened the file for reading only (the file or the directory cannot be written):
    // every write will be refused with SQLITE_READONLY.
    bool file_read_only() const;
    // Rows inserted, changed or deleted on this connection since it was opened.
    std::int64_t total_changes() const;

    // A cached prepared statement, reset and with its parameters cleared; it goes back to
    // the cache when the handle is dropped. The same text in use twice at once (a nested
    // query) gets a second, uncached statement.
    class Prepared {
    public:
        Prepared(Prepared&& other) noexcept;
        Prepared& operator=(Prepared&&) = delete;
        ~Prepared();
        Statement& operator*() { return *statement_; }
        Statement* operator->() { return statement_.get(); }

    private:
        friend class Connection;
        Prepared(Connection& conn, std::unique_ptr<Statement> statement);
        Connection* conn_;
        std::unique_ptr<Statement> statement_;
        std::chrono::steady_clock::time_point started_;
    };
    Prepared prepare(std::string_view sql);

    // Runs a statement to its end; returns the number of rows it changed.
    template <class... A>
    std::uint64_t execute(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        bind_all(*st, args...);
        while (st->step()) {
        }
        return changes();
    }

    template <class T, class... A>
    std::vector<T> fetch_all(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        bind_all(*st, args...);
        std::vector<T> out;
        while (st->step()) out.push_back(decode_row<T>(st->row()));
        return out;
    }

    template <class T, class... A>
    std::optional<T> fetch_optional(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        bind_all(*st, args...);
        if (!st->step()) return std::nullopt;
        return decode_row<T>(st->row());
    }

    // Throws DatabaseError::row_not_found() when the query yields no row.
    template <class T, class... A>
    T fetch_one(std::string_view sql, const A&... args) {
        auto row = fetch_optional<T>(sql, args...);
        if (!row) throw DatabaseError::row_not_found();
        return std::move(*row);
    }

    // Calls on_row(const Row&) for each row without collecting them.
    template <class F, class... A>
    void for_each_row(std::string_view sql, F&& on_row, const A&... args) {
        auto st = prepare(sql);
        bind_all(*st, args...);
        while (st->step()) on_row(st->row());
    }

    // Runs every statement of a script in order, each prepared from the tail the previous
    // one left (trigger bodies hold semicolons, so the text is never split by hand).
    // Statements of a script are not cached.
    void execute_script(std::string_view sql);

    std::uint64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;

    // BEGIN IMMEDIATE takes the write lock at once, so a writer never fails half-way with a
    // busy snapshot when another process committed since our read began; it waits up to
    // the busy timeout instead.
    Transaction begin(TransactionMode mode = TransactionMode::Immediate);

    // Runs fn(*this) inside a transaction; commits when it returns, rolls back when it throws.
    template <class F>
    auto transaction(F&& fn, TransactionMode mode = TransactionMode::Immediate) -> std::invoke_result_t<F&, Connection&> {
        auto tx = begin(mode);
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
            fn(*this);
            tx.commit();
        } else {
            auto result = fn(*this);
            tx.commit();
            return result;
        }
    }

    // A connection handed out by a pool is first made clean: a transaction left open by an
    // earlier user is rolled back.
    void reset_for_reuse();

    // Statements that are still running at `deadline` are interrupted (they fail with
    // SQLITE_INTERRUPT) until the limit is lifted; a query that scans a whole history thus
    // cannot keep its connection and thread for good. Nothing lifts it but stop_at(nullopt).
    void stop_at(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Whether the limit set by stop_at has been reached.
    bool past_deadline() const;
    // The limit set by stop_at, if any.
    std::optional<std::chrono::steady_clock::time_point> deadline() const;
    // Statements that are still running once `gone` is cancelled are interrupted the same way
    // (the client of a request has left, so nothing it started may keep reading). Nothing
    // lifts it but stop_on(nullopt).
    void stop_on(std::optional<runtime::CancellationToken> gone);
    // Whether the token set by stop_on has been cancelled.
    bool abandoned() const;
    // Statements are interrupted the same way once the work that follows has taken about
    // `limit.steps` virtual machine steps in all (counted in slices of a few hundred) or
    // `limit.time`, whichever comes first: a bound on a query whose cost another user chose.
    // A step bound alone does not bound the time, since one step (a LIKE over a long text) can
    // take long. Held by a LimitedWork, which lifts it when it ends; a connection going back to
    // its pool is lifted too.
    struct WorkLimit {
        std::optional<std::uint64_t> steps;
        std::optional<std::chrono::steady_clock::duration> time;
    };
    struct WorkDone {
        std::uint64_t steps = 0;
        std::chrono::steady_clock::duration time{};
    };
    void limit_work(std::optional<WorkLimit> limit);
    // Whether the work of limit_work has used its steps or its time.
    bool past_work_limit() const;
    // The work done since limit_work: its steps (in whole slices) and its time.
    WorkDone work_done() const;

    // Counts a read-only connection keeps between units of work, each under a key that names
    // the whole query (statement text and bound values). Any commit to the file, by any
    // connection of any process, forgets them all: a count is a pure function of the query and
    // the file's contents, so it is handed back only while nothing has been committed since it
    // was read. A writer keeps none, since its own changes do not move the file's version and
    // a rolled-back transaction would leave a count of rows that never were. What is kept is
    // bounded in entries and in bytes (a key holds the values a request chose); past either
    // bound the counts start over, and a key too long to be worth keeping is not kept.
    std::optional<std::int64_t> remembered_count(const std::string& key);
    void remember_count(std::string key, std::int64_t count);

    // Ordered id lists kept the same way and forgotten on the same commits: a listing's whole
    // order, so that each page of an expensive sort is a slice rather than a new sort of every
    // book. The lists and their keys together are bounded in bytes, an empty list counting its
    // key: past the bound they start over, and a list or key too large for it is not kept.
    std::shared_ptr<const std::vector<std::int64_t>> remembered_ids(const std::string& key);
    void remember_ids(std::string key, std::shared_ptr<const std::vector<std::int64_t>> ids);

    sqlite3* handle() const;
    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

private:
    // Forgets every remembered count and id list when a commit has moved the file's version;
    // false when nothing may be remembered on this connection.
    bool remembered_still_current();
    // Sets the progress handler for what stop_at and stop_on asked for (none when neither).
    void watch_stops();
    void give_back(std::unique_ptr<Statement> statement, std::chrono::steady_clock::duration elapsed);
    struct Cache;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool read_only_;
    std::int64_t kept_user_bytes_ = 0;
    std::chrono::steady_clock::time_point opened_at_;
};

// Holds a connection's work limit for its own lifetime: the statements run meanwhile are
// bounded as Connection::limit_work says, and the bound is lifted when it ends, however it ends.
class LimitedWork {
public:
    LimitedWork(Connection& conn, Connection::WorkLimit limit) : conn_(conn) { conn_.limit_work(limit); }
    ~LimitedWork() { conn_.limit_work(std::nullopt); }
    LimitedWork(const LimitedWork&) = delete;
    LimitedWork& operator=(const LimitedWork&) = delete;
    bool past_limit() const { return conn_.past_work_limit(); }
    Connection::WorkDone done() const { return conn_.work_done(); }

private:
    Connection& conn_;
};

// Turns an SQLite failure into the database error: "error returned from database: (code: N) text".
[[noreturn]] void throw_sqlite(sqlite3* db, int code);

}  // namespace folioark::core::db
