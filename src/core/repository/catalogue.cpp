/*
 * Gives a catalogue its name, reads and raises its id sequences, judges whether a database can be
 * a catalogue, and copies or fingerprints whole SQLite files. Functions given a connection mostly
 * go through the db layer, while replace_contents and content_digest open another file with the
 * SQLite C API and close it themselves on every path. Marks from id_marks are what raise_sequences
 * takes. Since replace_contents overwrites sqlite_sequence along with every other page, marks of
 * the replaced catalogue have to be read before it and raised after it.
 */
#include "core/repository/catalogue.hpp"

#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>

namespace folioark::core::repository::catalogue {
namespace {

// A SELECT on a table that does not exist fails when it is prepared, so catalogue_id asks the
// schema first and can answer "no name" instead of throwing.
bool has_identity_table(db::Connection& conn) {
    return conn.fetch_one<std::int64_t>(
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'catalogue_identity'") > 0;
}

// The tables whose ids a sequence gives. Their names come from the schema itself, never from
// input, and are quoted where a statement names them.
std::vector<std::string> sequenced_tables(db::Connection& conn) {
    // In LIKE an underscore matches any one character, so it is escaped: only names that really
    // begin with "sqlite_" are left out. The ORDER BY makes the marks come in the same order each
    // time.
    return conn.fetch_all<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND upper(sql) LIKE '%AUTOINCREMENT%' ORDER BY name");
}

// Doubles each quote inside the name, as SQL asks of a quoted identifier: a"b becomes "a""b".
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// An AUTOINCREMENT column is an alias of the rowid, so MAX(rowid) is the largest id whatever the
// column is called. MAX over an empty table is NULL, which COALESCE turns into 0.
std::int64_t largest_row_id(db::Connection& conn, std::string_view table) {
    return conn.fetch_one<std::int64_t>(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", quoted(table)));
}

}  // namespace

std::optional<std::string> catalogue_id(db::Connection& conn) {
    if (!has_identity_table(conn)) return std::nullopt;
    // The table may exist and still hold no row 1; that too gives nothing.
    return conn.fetch_optional<std::string>("SELECT catalogue_id FROM catalogue_identity WHERE id = 1");
}

void set_catalogue_id(db::Connection& writer, std::string_view id) {
    // Row 1 is the only row used, so the first call inserts it and later calls overwrite it.
    // Unlike catalogue_id, this does not look for the table first: the migration that creates it
    // must have run.
    writer.execute(
        "INSERT INTO catalogue_identity (id, catalogue_id) VALUES (1, ?) "
        "ON CONFLICT(id) DO UPDATE SET catalogue_id = excluded.catalogue_id",
        id);
}

std::string name_from_older_schema(db::Connection& conn) {
    // This text is the input of the hash, so the heading, the field order, the separators and the
    // sort by version are all part of the name. Changing one of them would give an already named
    // older catalogue another name at its next upgrade from a backup.
    std::string record = "folioark catalogue lineage v1";
    conn.for_each_row(
        "SELECT version, CAST(installed_on AS TEXT), execution_time, hex(checksum) FROM schema_migrations "
        "WHERE version < ? ORDER BY version",
        [&record](const db::Row& r) {
            record += fmt::format("\n{} {} {} {}", r.get<std::int64_t>(0), r.get<std::string>(1), r.get<std::int64_t>(2),
                                  r.get<std::string>(3));
        },
        identity_migration);
    // 32 hexadecimal digits are the first 16 of the hash's 32 bytes.
    return crypto::to_hex(crypto::sha256(record)).substr(0, 32);
}

std::vector<IdMark> id_marks(db::Connection& conn, std::vector<std::string>* unreadable) {
    std::vector<IdMark> out;
    // Each read on its own: a damaged page under one table leaves the others' marks readable.
    const auto readable = [&](const std::string& table, auto read) -> std::int64_t {
        // With no list to report into, an error goes straight to the caller. With one, it becomes
        // an entry and the read counts as 0, which the max below lets the other read outweigh.
        if (!unreadable) return read();
        try {
            return read();
        } catch (const std::exception& e) {
            unreadable->push_back(fmt::format("the ids of {} ({})", table, e.what()));
            return 0;
        }
    };
    // The list of tables is read outside `readable`: without the schema there is nothing to mark,
    // so a failure here is thrown even when `unreadable` is given.
    for (auto& table : sequenced_tables(conn)) {
        const std::int64_t seq = readable(table, [&] {
            // SQLite writes a table's row in sqlite_sequence at its first insert, so a table never
            // filled has none and counts as 0.
            return conn.fetch_optional<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = ?", table).value_or(0);
        });
        const std::int64_t rows = readable(table, [&] { return largest_row_id(conn, table); });
        // With a sequence of 40 and a largest row of 37, the last three rows having been deleted,
        // the mark is 40. Should the sequence be unreadable, the mark is 37.
        out.push_back({std::move(table), std::max(seq, rows)});
    }
    return out;
}

std::vector<IdMark> raise_sequences(db::Connection& writer, const std::vector<IdMark>& marks) {
    const auto tables = sequenced_tables(writer);
    const std::unordered_set<std::string> here(tables.begin(), tables.end());
    std::vector<IdMark> raised;
    for (const auto& mark : marks) {
        if (!here.contains(mark.table)) continue;
        // The rows already here count as well: with a mark of 10, a largest row of 12 and a
        // sequence of 8, the sequence goes to 12.
        const std::int64_t target = std::max(mark.value, largest_row_id(writer, mark.table));
        const std::int64_t current =
            writer.fetch_optional<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = ?", mark.table).value_or(0);
        // A sequence is never lowered. If a table is marked twice, the second mark meets the value
        // the first one wrote and changes it only when higher.
        if (current >= target) continue;
        // sqlite_sequence has no unique key on the name, so ON CONFLICT cannot be used, and the
        // row may be absent. Between the two statements the table has no sequence at all, which is
        // why the caller's transaction matters.
        writer.execute("DELETE FROM sqlite_sequence WHERE name = ?", mark.table);
        writer.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", mark.table, target);
        raised.push_back({mark.table, target});
    }
    return raised;
}

std::optional<std::string> why_no_catalogue(db::Connection& conn) {
    // The full check, tables against their indexes: an index page whose bits rotted passes the
    // quick one, and a catalogue restored with it answers wrongly until it is found damaged.
    if (conn.fetch_one<std::string>("PRAGMA integrity_check(1)") != "ok") return "it is damaged";
    if (conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'book'") == 0) {
        return "it holds no catalogue";
    }
    return std::nullopt;
}

void checkpoint(db::Connection& writer) { writer.execute("PRAGMA wal_checkpoint(TRUNCATE)"); }

void replace_contents(db::Connection& writer, const std::string& source) {
    sqlite3* from = nullptr;
    const int opened = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) {
        const int code = opened;
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing a null one does nothing. The error is then thrown from the saved code, as the
        // handle is gone.
        sqlite3_close(from);
        db::throw_sqlite(nullptr, code);
    }
    // The destination comes first and the source second. Errors of the init are recorded on the
    // destination's handle, so the code is read from the writer.
    sqlite3_backup* copy = sqlite3_backup_init(writer.handle(), "main", from, "main");
    if (copy == nullptr) {
        const int code = sqlite3_errcode(writer.handle());
        sqlite3_close(from);
        db::throw_sqlite(writer.handle(), code);
    }
    // One step copies every page; a lock another connection holds for a moment is waited for,
    // boundedly (about five seconds, the writer's busy timeout).
    int step = SQLITE_OK;
    for (int tries = 0; tries < 500; ++tries) {
        step = sqlite3_backup_step(copy, -1);
        // DONE and lasting errors leave the loop. OK goes round again at once, BUSY and LOCKED
        // after 10 ms.
        if (step != SQLITE_OK && step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
        if (step != SQLITE_OK) sqlite3_sleep(10);
    }
    // The backup has to be finished before the source is closed, because sqlite3_close refuses a
    // connection that still has one. Finishing an incomplete copy also rolls back what was
    // written.
    const int finished = sqlite3_backup_finish(copy);
    sqlite3_close(from);
    // The step's result is looked at first: when the tries run out on a lock,
    // sqlite3_backup_finish still returns OK, and only `step` tells that the copy is not whole.
    if (step != SQLITE_DONE) db::throw_sqlite(writer.handle(), step);
    if (finished != SQLITE_OK) db::throw_sqlite(writer.handle(), finished);
}

namespace {

// Each value as its type and its bytes, so that 1, 1.0, '1' and x'31' differ.
void feed_value(crypto::Hasher& hasher, sqlite3_stmt* st, int column) {
    // The type is asked for before any value is fetched, since a conversion by a column accessor
    // would make the answer unreliable.
    const int type = sqlite3_column_type(st, column);
    const auto tag = static_cast<char>(type);
    hasher.update(&tag, 1);
    switch (type) {
        case SQLITE_INTEGER: {
            const std::int64_t value = sqlite3_column_int64(st, column);
            hasher.update(&value, sizeof value);
            break;
        }
        case SQLITE_FLOAT: {
            const double value = sqlite3_column_double(st, column);
            hasher.update(&value, sizeof value);
            break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st, column))
                                                    : sqlite3_column_blob(st, column);
            const auto size = static_cast<std::uint64_t>(sqlite3_column_bytes(st, column));
            // The length goes in before the bytes to keep neighbours apart: without it the columns
            // 'ab', 'c' and 'a', 'bc' could feed the same text. An empty blob has a null pointer,
            // so its length stands alone.
            hasher.update(&size, sizeof size);
            if (size > 0) hasher.update(bytes, static_cast<std::size_t>(size));
            break;
        }
        // NULL has no bytes; its type tag is all that is fed.
        default:
            break;
    }
}

}  // namespace

std::string content_digest(const std::string& path, bool finished) {
    sqlite3* db = nullptr;
    std::string uri = "file:";
    for (const char c : path) {
        // The path as a URI's: only the characters a URI gives a meaning to are escaped.
        if (c == '%' || c == '?' || c == '#') {
            // A file named a?b is opened as a%3Fb; unescaped, SQLite would read everything after
            // the question mark as parameters.
            uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            uri += c;
        }
    }
    if (finished) uri += "?immutable=1";
    const int opened = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Takes the handle before the result is checked, so a failed open is closed too, but only
    // after throw_sqlite has been given the handle.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close);
    if (opened != SQLITE_OK) db::throw_sqlite(db, opened);
    const auto each_row = [db](const std::string& sql, const std::function<void(sqlite3_stmt*)>& fn) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizing(raw, sqlite3_finalize);
        if (rc != SQLITE_OK) db::throw_sqlite(db, rc);
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) fn(raw);
        // A read that breaks off midway throws, so a digest never stands for part of a table.
        if (rc != SQLITE_DONE) db::throw_sqlite(db, rc);
    };
    crypto::Hasher whole(crypto::DigestKind::Sha256);
    std::vector<std::string> tables;
    // The root page is not selected, because vacuuming may change it while the content stays the
    // same. The sort removes the order in which the schema's rows happen to be stored.
    each_row("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", [&](sqlite3_stmt* st) {
        for (int column = 0; column < 4; ++column) feed_value(whole, st, column);
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        // A virtual table's rows are its shadow tables', counted as tables of their own.
        if (type && name && std::string_view(type) == "table" && !(sql && std::string_view(sql).starts_with("CREATE VIRTUAL"))) {
            // sqlite_sequence is listed in the schema like other tables, so raising a sequence
            // changes the digest even when no other row differs.
            tables.emplace_back(name);
        }
    });
    for (const auto& table : tables) {
        // The rows' digests are summed lane by lane: the order the table gives them in is no part
        // of what it holds.
        std::array<std::uint64_t, 4> sum{};
        std::uint64_t rows = 0;
        std::string quoted = "\"";
        for (const char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        each_row("SELECT * FROM " + quoted, [&](sqlite3_stmt* st) {
            crypto::Hasher row(crypto::DigestKind::Sha256);
            for (int column = 0, columns = sqlite3_column_count(st); column < columns; ++column) feed_value(row, st, column);
            const std::string digest = row.finish();
            for (std::size_t lane = 0; lane < sum.size(); ++lane) {
                std::uint64_t part = 0;
                std::memcpy(&part, digest.data() + lane * sizeof part, sizeof part);
                // Unsigned addition wraps and does not depend on order. Two equal rows add up
                // instead of cancelling out, as they would with an exclusive or.
                sum[lane] += part;
            }
            ++rows;
        });
        // An empty table still feeds its name, a count of 0 and four zero lanes.
        whole.update(table);
        whole.update(&rows, sizeof rows);
        whole.update(sum.data(), sum.size() * sizeof(std::uint64_t));
    }
    return crypto::to_hex(whole.finish());
}

}  // namespace folioark::core::repository::catalogue
