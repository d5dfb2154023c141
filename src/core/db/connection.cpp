#include "core/db/connection.hpp"

#include "platform/log/log.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <list>
#include <unordered_map>

namespace folioark::core::db {

namespace {

constexpr std::string_view kConnectionTarget = "folioark_core::db";
constexpr auto slow_statement = std::chrono::seconds(1);
// The IN-list helpers count on this limit whatever the engine was compiled with.
constexpr int max_bound_parameters = 32766;

DatabaseError database_error(int code, std::string_view message, int system_errno = 0) {
    return DatabaseError(fmt::format("error returned from database: (code: {}) {}", code, message), code, system_errno);
}

DatabaseError from_exception(const SQLite::Exception& e) {
    const int code = e.getExtendedErrorCode() > 0 ? e.getExtendedErrorCode() : e.getErrorCode();
    return database_error(code, e.what());
}

// The system error of the last failed call on the catalogue's write-ahead log (or rollback
// journal), else on its file: SQLite's own record of the error of the failing statement
// (sqlite3_system_errno) is 0 for a write that met EROFS, the files keep it.
int last_file_errno(sqlite3* db) {
    sqlite3_file* journal = nullptr;
    int error = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal &&
        journal->pMethods && journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &error) == SQLITE_OK &&
        error != 0) {
        return error;
    }
    error = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) return 0;
    return error;
}

}  // namespace

[[noreturn]] void throw_sqlite(sqlite3* db, int code) {
    const int extended = db ? sqlite3_extended_errcode(db) : code;
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    std::string text = message ? message : sqlite3_errstr(code);
    // "attempt to write a readonly database" does not say which file: the log should.
    if (db && ((extended ? extended : code) & 0xff) == SQLITE_READONLY) {
        if (const char* file = sqlite3_db_filename(db, "main"); file && *file) text += fmt::format(" ({})", file);
    }
    // The system's own error tells a full disk behind an I/O error (a journal that could not grow),
    // and a disk the kernel made read-only behind an I/O error or a journal that cannot be made.
    const int primary = (extended ? extended : code) & 0xff;
    const bool io = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
    int system_errno = db && io ? sqlite3_system_errno(db) : 0;
    if (db && io && system_errno == 0) system_errno = last_file_errno(db);
    throw database_error(extended ? extended : code, text, system_errno);
}

std::string_view kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Integer: return "INTEGER";
        case ValueKind::Real: return "REAL";
        case ValueKind::Text: return "TEXT";
        case ValueKind::Blob: return "BLOB";
        case ValueKind::Null: return "NULL";
    }
    return "NULL";
}

std::string quote_literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

// ---- Statement ----

namespace {
// Looks column names up by string_view without building a string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct Statement::Impl {
    sqlite3_stmt* statement;
    std::string sql;
    sqlite3* db;
    // The column names, read once: rows decoded by name look every column up, and asking
    // SQLite for a name each time takes its mutex. They outlive a run of the statement until
    // SQLite re-prepares it (after a schema change), which may rename its columns; the first
    // lookup of each run compares the re-prepare count, taken after the run's first step.
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> names;  // name -> first column of that name
    // The names by column, and the column after the last one looked up: a record reads its
    // columns in the order a `SELECT *` returns them, so the next name asked for is mostly the
    // next column's, found by one comparison instead of a hash.
    std::vector<std::string_view> by_index;
    int next = 0;
    bool names_read = false;
    bool run_checked = false;
    int reprepares = 0;

    Impl(sqlite3_stmt* s, std::string text, sqlite3* handle) : statement(s), sql(std::move(text)), db(handle) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { sqlite3_finalize(statement); }
    sqlite3_stmt* raw() const { return statement; }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::~Statement() = default;

namespace {
void check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
}
}  // namespace

void Statement::bind_null(int index) { check_bind(impl_->db, sqlite3_bind_null(impl_->raw(), index)); }
void Statement::bind_integer(int index, std::int64_t value) {
    check_bind(impl_->db, sqlite3_bind_int64(impl_->raw(), index, value));
}
void Statement::bind_real(int index, double value) { check_bind(impl_->db, sqlite3_bind_double(impl_->raw(), index, value)); }
void Statement::bind_text(int index, std::string_view value) {
    check_bind(impl_->db, sqlite3_bind_text64(impl_->raw(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Statement::bind_blob(int index, std::string_view bytes) {
    check_bind(impl_->db, sqlite3_bind_blob64(impl_->raw(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
    const int rc = sqlite3_step(impl_->raw());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(impl_->db, rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(impl_->raw()); }
const std::string& Statement::sql() const { return impl_->sql; }

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(st_->impl_->raw()); }

std::string_view Row::column_name(int index) const {
    const char* name = sqlite3_column_name(st_->impl_->raw(), index);
    return name ? std::string_view(name) : std::string_view();
}

int Row::index_of(std::string_view name) const {
    auto& impl = *st_->impl_;
    if (!impl.run_checked) {
        impl.run_checked = true;
        const int reprepares = sqlite3_stmt_status(impl.raw(), SQLITE_STMTSTATUS_REPREPARE, 0);
        if (reprepares != impl.reprepares) {
            impl.names.clear();
            impl.names_read = false;
            impl.reprepares = reprepares;
        }
    }
    if (!impl.names_read) {
        const int n = column_count();
        impl.names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) impl.names.emplace(std::string(column_name(i)), i);
        impl.by_index.assign(static_cast<std::size_t>(n), std::string_view());
        // Only a name's first column answers for it, as in the map.
        for (const auto& [text, i] : impl.names) impl.by_index[static_cast<std::size_t>(i)] = text;
        impl.next = 0;
        impl.names_read = true;
    }
    const auto hint = static_cast<std::size_t>(impl.next);
    if (hint < impl.by_index.size() && impl.by_index[hint] == name) {
        impl.next = static_cast<int>(hint + 1) % static_cast<int>(impl.by_index.size());
        return static_cast<int>(hint);
    }
    if (const auto it = impl.names.find(name); it != impl.names.end()) {
        impl.next = (it->second + 1) % static_cast<int>(impl.by_index.size());
        return it->second;
    }
    throw DatabaseError(fmt::format("no column found for name: {}", name));
}

ValueKind Row::kind(int index) const {
    if (index < 0 || index >= column_count()) {
        throw DatabaseError(fmt::format("column index out of bounds: the len is {}, but the index is {}", column_count(), index));
    }
    switch (sqlite3_column_type(st_->impl_->raw(), index)) {
        case SQLITE_INTEGER: return ValueKind::Integer;
        case SQLITE_FLOAT: return ValueKind::Real;
        case SQLITE_TEXT: return ValueKind::Text;
        case SQLITE_BLOB: return ValueKind::Blob;
        default: return ValueKind::Null;
    }
}

std::int64_t Row::integer(int index) const { return sqlite3_column_int64(st_->impl_->raw(), index); }
double Row::real(int index) const { return sqlite3_column_double(st_->impl_->raw(), index); }

std::string_view Row::text(int index) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_->impl_->raw(), index));
    const int n = sqlite3_column_bytes(st_->impl_->raw(), index);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view Row::blob(int index) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_->impl_->raw(), index));
    const int n = sqlite3_column_bytes(st_->impl_->raw(), index);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

void Row::fail(int index, std::string_view reason) const {
    throw DatabaseError(fmt::format("error occurred while decoding column {}: {}", quote_literal(column_name(index)), reason));
}

void fail_kind(const Row& r, int index, std::string_view want, ValueKind got) {
    if (got == ValueKind::Null) r.fail(index, "unexpected null; decode as an optional value");
    r.fail(index, fmt::format("mismatched types: expected {}, found {}", want, kind_name(got)));
}

bool Decode<bool>::decode(const Row& r, int i) {
    const ValueKind k = r.kind(i);
    if (k != ValueKind::Integer) fail_kind(r, i, "INTEGER", k);
    return r.integer(i) != 0;
}

double Decode<double>::decode(const Row& r, int i) {
    const ValueKind k = r.kind(i);
    // A REAL column holding a whole number may come back as INTEGER from an expression.
    if (k == ValueKind::Real) return r.real(i);
    if (k == ValueKind::Integer) return static_cast<double>(r.integer(i));
    fail_kind(r, i, "REAL", k);
}

std::string Decode<std::string>::decode(const Row& r, int i) {
    const ValueKind k = r.kind(i);
    if (k != ValueKind::Text) fail_kind(r, i, "TEXT", k);
    return std::string(r.text(i));
}

Blob Decode<Blob>::decode(const Row& r, int i) {
    const ValueKind k = r.kind(i);
    if (k != ValueKind::Blob && k != ValueKind::Text) fail_kind(r, i, "BLOB", k);
    return Blob{std::string(r.blob(i))};
}

// ---- Transaction ----

Transaction::~Transaction() {
    if (!conn_) return;
    try {
        rollback();
    } catch (const std::exception& e) {
        log::warn(kConnectionTarget, "rollback failed", {{"error", e.what()}});
    }
}

void Transaction::commit() {
    Connection* c = std::exchange(conn_, nullptr);
    if (!c) throw DatabaseError("transaction already finished");
    try {
        c->execute("COMMIT");
    } catch (...) {
        // A failed COMMIT (busy, constraint deferred to the end) leaves the transaction open.
        if (c->in_transaction()) c->execute_script("ROLLBACK");
        throw;
    }
}

void Transaction::rollback() {
    Connection* c = std::exchange(conn_, nullptr);
    if (c && c->in_transaction()) c->execute_script("ROLLBACK");
}

// ---- Connection ----

struct Connection::Cache {
    // Most recently used at the front.
    std::list<std::unique_ptr<Statement>> entries;
    std::unordered_map<std::string_view, std::list<std::unique_ptr<Statement>>::iterator> index;
    std::size_t capacity;
};

namespace {
// What stops a running statement, read by the progress handler on the connection's thread:
// the time limit of stop_at and the token of stop_on.
struct StatementStops {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<runtime::CancellationToken> gone;
    // The work limit of limit_work: the steps still left (counted in the slices between two looks),
    // the time it ends, when it began, the steps taken, and whether either ran out.
    std::optional<std::uint64_t> steps_left;
    std::optional<std::chrono::steady_clock::time_point> work_ends;
    std::chrono::steady_clock::time_point work_began{};
    std::uint64_t steps_taken = 0;
    bool work_spent = false;
    bool work_limited = false;
    // The steps between two looks of the progress handler as now set.
    std::uint64_t slice = 0;
};
}  // namespace

struct Connection::Impl {
    SQLite::Database database;
    Cache cache;
    // The remembered counts and the file version (PRAGMA data_version) they were read at, and
    // the bytes their keys take.
    std::unordered_map<std::string, std::int64_t> counts;
    std::size_t count_bytes = 0;
    std::int64_t counts_version = -1;
    // The remembered id lists, read at the same version, and the bytes they and their keys take.
    std::unordered_map<std::string, std::shared_ptr<const std::vector<std::int64_t>>> id_lists;
    std::size_t id_list_bytes = 0;
    StatementStops stops;

    Impl(const ConnectionOptions& o)
        : database(o.path, SQLite::OPEN_READWRITE | (o.create ? SQLite::OPEN_CREATE : 0) | SQLite::OPEN_NOMUTEX,
                   static_cast<int>(o.busy_timeout.count())),
          cache{{}, {}, o.statement_cache} {}
};

Connection::Connection(const ConnectionOptions& options)
    : read_only_(options.read_only), kept_user_bytes_(options.kept_user_bytes), opened_at_(std::chrono::steady_clock::now()) {
    try {
        impl_ = std::make_unique<Impl>(options);
    } catch (const SQLite::Exception& e) {
        throw from_exception(e);
    }
    sqlite3_limit(handle(), SQLITE_LIMIT_VARIABLE_NUMBER, max_bound_parameters);
    // Sent as one batch right after opening; a failure (not a database, read-only directory)
    // fails the open.
    std::string pragmas =
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
        "PRAGMA mmap_size = 268435456; PRAGMA temp_store = MEMORY;";
    if (read_only_) pragmas += " PRAGMA query_only = 1;";
    execute_script(pragmas);
    // journal_mode answers the mode it ended in instead of failing.
    const auto mode = fetch_one<std::string>("PRAGMA journal_mode");
    if (mode != "wal") throw DatabaseError("could not switch the database to WAL mode (journal mode is " + mode + ")");
}

Connection::~Connection() {
    // Statements must be finalised before the database handle closes.
    if (impl_) {
        impl_->cache.index.clear();
        impl_->cache.entries.clear();
    }
}

sqlite3* Connection::handle() const { return impl_->database.getHandle(); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(handle()); }

bool Connection::file_read_only() const { return sqlite3_db_readonly(handle(), "main") == 1; }

Connection::Prepared::Prepared(Connection& conn, std::unique_ptr<Statement> statement)
    : conn_(&conn), statement_(std::move(statement)), started_(std::chrono::steady_clock::now()) {}

Connection::Prepared::Prepared(Prepared&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), statement_(std::move(other.statement_)), started_(other.started_) {}

Connection::Prepared::~Prepared() {
    if (conn_ && statement_) conn_->give_back(std::move(statement_), std::chrono::steady_clock::now() - started_);
}

Connection::Prepared Connection::prepare(std::string_view sql) {
    auto& cache = impl_->cache;
    if (auto it = cache.index.find(sql); it != cache.index.end()) {
        auto statement = std::move(*it->second);
        cache.entries.erase(it->second);
        cache.index.erase(it);
        statement->impl_->run_checked = false;
        return Prepared(*this, std::move(statement));
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    if (rc != SQLITE_OK) throw_sqlite(handle(), rc);
    if (!raw) throw DatabaseError("empty statement: " + std::string(sql));
    auto impl = std::make_unique<Statement::Impl>(raw, std::string(sql), handle());
    // Text after the first statement would be silently ignored; refuse it instead.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
            throw DatabaseError("more than one statement in: " + std::string(sql));
        }
    }
    return Prepared(*this, std::unique_ptr<Statement>(new Statement(std::move(impl))));
}

void Connection::give_back(std::unique_ptr<Statement> statement, std::chrono::steady_clock::duration elapsed) {
    const std::string& sql = statement->sql();
    if (elapsed > slow_statement) {
        log::warn(kConnectionTarget, "slow statement: execution time exceeded alert threshold",
                  {{"sql", sql}, {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    } else if (log::enabled(log::Level::Debug, kConnectionTarget)) {
        log::debug(kConnectionTarget, "statement",
                   {{"sql", sql}, {"elapsed_us", std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()}});
    }
    sqlite3_stmt* raw = statement->impl_->raw();
    sqlite3_reset(raw);
    sqlite3_clear_bindings(raw);
    auto& cache = impl_->cache;
    if (cache.capacity == 0 || cache.index.contains(sql)) return;  // a nested duplicate is dropped
    cache.entries.push_front(std::move(statement));
    cache.index.emplace(cache.entries.front()->sql(), cache.entries.begin());
    while (cache.entries.size() > cache.capacity) {
        cache.index.erase(cache.entries.back()->sql());
        cache.entries.pop_back();
    }
}

void Connection::execute_script(std::string_view sql) {
    sqlite3* db = handle();
    const char* tail = sql.data();
    const char* const end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next);
        if (rc != SQLITE_OK) throw_sqlite(db, rc);
        tail = next;
        if (!raw) continue;  // only white space or comments were left
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(raw, sqlite3_finalize);
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) throw_sqlite(db, rc);
    }
}

std::uint64_t Connection::changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(handle())); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

Transaction Connection::begin(TransactionMode mode) {
    execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    return Transaction(*this);
}

namespace {
// Far more distinct filters than a library's users browse with; past it the counts start over.
constexpr std::size_t max_remembered_counts = 256;
// What one entry costs besides its key and its ids: the map's node and the list's control block.
constexpr std::size_t remembered_entry_overhead = 96;
// A key names the whole query, statement and values, and a request chooses its values: the
// count of entries alone would let long keys of queries that match nothing take without bound.
// So the keys count in bytes too, and a key longer than 64 KiB is not kept at all.
constexpr std::size_t max_remembered_count_bytes = std::size_t{512} << 10;
// Ids kept per reader connection across all its lists (1 MiB of ids: a dozen orders of a
// 10,000-book library, one of 100,000), plus their keys.
constexpr std::size_t max_remembered_ids = std::size_t{1} << 17;
constexpr std::size_t max_remembered_id_bytes = max_remembered_ids * sizeof(std::int64_t) + (std::size_t{256} << 10);
constexpr std::size_t max_remembered_key_bytes = std::size_t{64} << 10;

std::size_t entry_bytes(const std::string& key, std::size_t ids) {
    return key.size() + ids * sizeof(std::int64_t) + remembered_entry_overhead;
}
}  // namespace

bool Connection::remembered_still_current() {
    if (!read_only_) return false;
    const auto version = fetch_one<std::int64_t>("PRAGMA data_version");
    if (version != impl_->counts_version) {
        impl_->counts.clear();
        impl_->count_bytes = 0;
        impl_->id_lists.clear();
        impl_->id_list_bytes = 0;
        impl_->counts_version = version;
    }
    return true;
}

std::optional<std::int64_t> Connection::remembered_count(const std::string& key) {
    if (!remembered_still_current()) return std::nullopt;
    const auto it = impl_->counts.find(key);
    if (it == impl_->counts.end()) return std::nullopt;
    return it->second;
}

void Connection::remember_count(std::string key, std::int64_t count) {
    // Kept under the version the lookup before the count saw: should a commit have come in
    // between, the next lookup sees a newer version and forgets this count unused.
    if (!read_only_ || impl_->counts_version < 0 || key.size() > max_remembered_key_bytes) return;
    const std::size_t cost = entry_bytes(key, 0);
    if (impl_->counts.size() >= max_remembered_counts || impl_->count_bytes + cost > max_remembered_count_bytes) {
        impl_->counts.clear();
        impl_->count_bytes = 0;
    }
    const auto [it, inserted] = impl_->counts.insert_or_assign(std::move(key), count);
    if (inserted) impl_->count_bytes += cost;
}

std::shared_ptr<const std::vector<std::int64_t>> Connection::remembered_ids(const std::string& key) {
    if (!remembered_still_current()) return nullptr;
    const auto it = impl_->id_lists.find(key);
    return it == impl_->id_lists.end() ? nullptr : it->second;
}

void Connection::remember_ids(std::string key, std::shared_ptr<const std::vector<std::int64_t>> ids) {
    // Kept under the version of the lookup before the read, as the counts are.
    if (!read_only_ || impl_->counts_version < 0 || !ids || ids->size() > max_remembered_ids ||
        key.size() > max_remembered_key_bytes) {
        return;
    }
    if (const auto old = impl_->id_lists.find(key); old != impl_->id_lists.end()) {
        impl_->id_list_bytes -= entry_bytes(old->first, old->second->size());
        impl_->id_lists.erase(old);
    }
    const std::size_t cost = entry_bytes(key, ids->size());
    if (impl_->id_list_bytes + cost > max_remembered_id_bytes) {
        impl_->id_lists.clear();
        impl_->id_list_bytes = 0;
    }
    impl_->id_lists.emplace(std::move(key), std::move(ids));
    impl_->id_list_bytes += cost;
}

void Connection::reset_for_reuse() {
    if (in_transaction()) execute_script("ROLLBACK");
    if (impl_->stops.work_limited) limit_work(std::nullopt);
}

namespace {
// Virtual machine steps between two looks at the clock: a few microseconds of work, so a
// stopped statement ends within a millisecond of its deadline while the clock costs nothing.
constexpr int deadline_check_steps = 4096;
// While work is limited, a look every few hundred steps: the work is another user's rule, whose
// single steps can each be a pattern over a long text (milliseconds each), and a few thousand
// of them between two looks would run far past its bound before it was seen.
constexpr int limited_check_steps = 256;

int stop_when_due(void* context) {
    auto* stops = static_cast<StatementStops*>(context);
    if (stops->work_limited) {
        stops->steps_taken += stops->slice;
        if (stops->steps_left) {
            if (*stops->steps_left < stops->slice) stops->work_spent = true;
            else *stops->steps_left -= stops->slice;
        }
        if (stops->work_ends && std::chrono::steady_clock::now() >= *stops->work_ends) stops->work_spent = true;
        if (stops->work_spent) return 1;
    }
    if (stops->deadline && std::chrono::steady_clock::now() >= *stops->deadline) return 1;
    return stops->gone && stops->gone->is_cancelled() ? 1 : 0;
}
}  // namespace

void Connection::watch_stops() {
    auto& stops = impl_->stops;
    if (stops.deadline || stops.gone || stops.work_limited) {
        const int steps = stops.work_limited ? limited_check_steps : deadline_check_steps;
        stops.slice = static_cast<std::uint64_t>(steps);
        sqlite3_progress_handler(handle(), steps, stop_when_due, &stops);
    } else {
        stops.slice = 0;
        sqlite3_progress_handler(handle(), 0, nullptr, nullptr);
    }
}

void Connection::stop_at(std::optional<std::chrono::steady_clock::time_point> deadline) {
    impl_->stops.deadline = deadline;
    watch_stops();
}

bool Connection::past_deadline() const {
    return impl_->stops.deadline && std::chrono::steady_clock::now() >= *impl_->stops.deadline;
}

std::optional<std::chrono::steady_clock::time_point> Connection::deadline() const { return impl_->stops.deadline; }

void Connection::stop_on(std::optional<runtime::CancellationToken> gone) {
    impl_->stops.gone = std::move(gone);
    watch_stops();
}

bool Connection::abandoned() const { return impl_->stops.gone && impl_->stops.gone->is_cancelled(); }

}  // namespace folioark::core::db

namespace folioark::core::db {

void Connection::limit_work(std::optional<WorkLimit> limit) {
    auto& stops = impl_->stops;
    stops.work_limited = limit.has_value();
    stops.steps_left = limit ? limit->steps : std::nullopt;
    stops.work_began = std::chrono::steady_clock::now();
    stops.work_ends = limit && limit->time ? std::optional(stops.work_began + *limit->time) : std::nullopt;
    stops.steps_taken = 0;
    stops.work_spent = false;
    watch_stops();
}

bool Connection::past_work_limit() const {
    const auto& stops = impl_->stops;
    if (!stops.work_limited) return false;
    return stops.work_spent || (stops.steps_left && *stops.steps_left < stops.slice) ||
           (stops.work_ends && std::chrono::steady_clock::now() >= *stops.work_ends);
}

Connection::WorkDone Connection::work_done() const {
    const auto& stops = impl_->stops;
    if (!stops.work_limited) return {};
    return {stops.steps_taken, std::chrono::steady_clock::now() - stops.work_began};
}

}  // namespace folioark::core::db
