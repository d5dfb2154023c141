/*
 * Runs migrations against real SQLite files in temporary directories, then checks the schema, the
 * rows of schema_migrations, the error texts and the log lines. Most tests start from Migrated,
 * whose constructor has already done one full run, so a further run_migrations() there is a second
 * run over a finished catalogue. Such tests spoil or extend the tables through write() first, then
 * look at what the second run reports or changes. A LogCapture has to be created after the setup
 * runs, because it collects from its construction onwards.
 */
#include "core/db/migrator.hpp"

#include "core/db/database.hpp"
#include "db_test_support.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::db {
namespace {

using testing::run;
using testing::sqlite3_cli;
using testing::TempDir;

// Collects the log events of one target while alive.
class LogCapture {
public:
    // The sink gets this object's address as its context, so the object must stay in place while
    // registered. Registering in the body, not the initialiser list, means mutex_ and lines_
    // already exist when the first event arrives.
    explicit LogCapture(std::string target) : target_(std::move(target)) { id_ = log::add_sink(&LogCapture::sink, this); }
    // The destructor body runs before the members are destroyed, so the sink is unregistered while
    // the mutex and the list still exist.
    ~LogCapture() { log::remove_sink(id_); }
    // Returns a copy made under the lock, so the caller can compare it while further events are
    // being appended.
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    static void sink(const log::Event& e, void* self_ptr) {
        auto* self = static_cast<LogCapture*>(self_ptr);
        // The target has to match exactly; an event of a longer, nested target is dropped. Reading
        // target_ needs no lock because it is not changed after construction.
        if (e.target != self->target_) return;
        std::string line(e.message);
        // Flattens an event into one comparable string, the message followed by its fields in
        // their order, as in "Backfilled author sort names count=1".
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard guard(self->mutex_);
        self->lines_.push_back(line);
    }
    std::string target_;
    int id_;
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The member order matters: path is built from dir and db from path, and on destruction db goes
// before the directory that holds its file.
struct Migrated {
    TempDir dir;
    std::string path = dir.file("folioark.db");
    Database db = run(Database::connect(path));
    Migrated() { run(db.run_migrations()); }

    // Hands back whatever fn returns, so a test can change rows or fetch them with the same call.
    template <class F>
    auto write(F fn) {
        return run(db.write(std::move(fn)));
    }
    // Turns the outcome into a string, so that success and refusal are both checked by one
    // comparison. Only DatabaseError is caught; an exception of another type leaves the function
    // and fails the test.
    std::string migration_error() {
        try {
            run(db.run_migrations());
        } catch (const DatabaseError& e) {
            return e.what();
        }
        return "<no error>";
    }
};

using BookkeepingRow = std::tuple<std::int64_t, std::string, std::string, std::int64_t, Blob, std::int64_t>;

// The selected columns must keep the order of BookkeepingRow, and sorting by version lets a row be
// compared with the embedded migration at the same index.
std::vector<BookkeepingRow> bookkeeping(Connection& c) {
    return c.fetch_all<BookkeepingRow>(
        "SELECT version, description, installed_on, success, checksum, execution_time FROM schema_migrations ORDER BY version");
}

TEST(Migrator, FreshDatabaseRecordsEveryEmbeddedMigrationAndPassesTheEngineChecks) {
    Migrated m;
    const auto rows = m.write(bookkeeping);
    const auto embedded = embedded_migrations();
    // The lower bound keeps the loop below from passing on an empty list. Both size checks are
    // ASSERTs because the loop indexes embedded by the number of rows.
    ASSERT_GE(embedded.size(), 33u);
    ASSERT_EQ(rows.size(), embedded.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [version, description, installed_on, success, checksum, execution_time] = rows[i];
        EXPECT_EQ(version, embedded[i].version);
        // Versions must rise strictly, which also rules out duplicates.
        if (i > 0) {
            EXPECT_GT(embedded[i].version, embedded[i - 1].version);
        }
        EXPECT_EQ(description, embedded[i].description);
        EXPECT_EQ(installed_on.size(), 19u) << installed_on;  // YYYY-MM-DD HH:MM:SS
        EXPECT_EQ(success, 1);
        // SHA-384 gives 384 / 8 = 48 bytes, stored raw and not as hex text.
        EXPECT_EQ(checksum.bytes.size(), 48u);
        EXPECT_EQ(checksum.bytes, crypto::sha384(embedded[i].sql));
        EXPECT_GE(execution_time, 0);
    }
    // Some rows through every trigger, so that the full-text check has something to verify.
    m.write([](Connection& c) {
        // Both titles start empty, book 1 is then updated and book 2 deleted, so inserts, updates
        // and deletes all reach the full-text index and only book 1 is left in it.
        c.execute_script(
            "INSERT INTO library (name, icon) VALUES ('L', 'i');"
            "INSERT INTO library_path (library_id, path) VALUES (1, 'p');"
            "INSERT INTO book (library_id, library_path_id) VALUES (1, 1), (1, 1);"
            "INSERT INTO book_metadata (book_id, title) VALUES (1, ''), (2, '');"
            "UPDATE book_metadata SET title = 'Winter Tide', search_text = 'winter tide' WHERE book_id = 1;"
            "DELETE FROM book WHERE id = 2;");
    });
    EXPECT_EQ(sqlite3_cli(m.path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite3_cli(m.path, "PRAGMA foreign_key_check;"), "");
    EXPECT_EQ(sqlite3_cli(m.path, "PRAGMA journal_mode;"), "wal\n");
    // This FTS5 command is written as an insert; it prints nothing when the index agrees with its
    // content and raises an error otherwise.
    EXPECT_EQ(sqlite3_cli(m.path, "INSERT INTO book_metadata_fts(book_metadata_fts) VALUES('integrity-check');"), "");
    // Book 1 went in with an empty title, so finding it by 'tide' shows that the update was
    // indexed.
    EXPECT_EQ(sqlite3_cli(m.path, "SELECT rowid FROM book_metadata_fts WHERE book_metadata_fts MATCH 'tide';"), "1\n");
}

TEST(Migrator, SecondRunChangesNothingAndLogsNoBackfill) {
    Migrated m;
    const auto schema_before = sqlite3_cli(m.path, ".schema");
    const auto rows_before = m.write(bookkeeping);
    LogCapture authors("folioark_core::repository::author");
    run(m.db.run_migrations());
    // The rows include installed_on and execution_time, so a migration that was recorded anew
    // would be likely to show here even with the same version and checksum.
    EXPECT_EQ(m.write(bookkeeping), rows_before);
    EXPECT_EQ(sqlite3_cli(m.path, ".schema"), schema_before);
    EXPECT_TRUE(authors.lines().empty());
}

// An upgrade says which schema version the catalogue had and which it has now, so that an
// operator can tell a new build's migration from a start that changed nothing.
TEST(Migrator, LogsTheVersionsTheCatalogueGoesFromAndTo) {
    const auto embedded = embedded_migrations();
    const std::int64_t latest = embedded.back().version;
    // Index 19 is the twentieth migration, so a catalogue stopped there has 20 applied and size -
    // 20 to go; with 33 embedded migrations that is applied=13.
    const std::int64_t older = embedded[19].version;
    const std::string to = " to_version=" + std::to_string(latest);
    struct Case {
        const char* name;
        std::optional<std::int64_t> stopped_at;  // nothing: a new catalogue
        bool twice;                              // run once before the one looked at
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"new catalogue", std::nullopt, false,
         {"Running database migrations", "Creating the catalogue schema from_version=0" + to,
          "Migrations complete from_version=0" + to + " applied=" + std::to_string(embedded.size())}},
        {"older catalogue", older, false,
         {"Running database migrations", "Upgrading the catalogue schema from_version=" + std::to_string(older) + to,
          "Migrations complete from_version=" + std::to_string(older) + to +
              " applied=" + std::to_string(embedded.size() - 20)}},
        {"up to date", std::nullopt, true,
         {"Running database migrations",
          "Migrations complete from_version=" + std::to_string(latest) + to + " applied=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Database db = run(Database::connect(dir.file("folioark.db")));
        if (c.stopped_at) {
            const auto version = *c.stopped_at;
            // The third argument is the last version to apply, which leaves the catalogue as an
            // older build would have.
            run(db.write([version](Connection& conn) { apply_migrations(conn, embedded_migrations(), version); }));
        }
        if (c.twice) run(db.run_migrations());
        // Created after the preparing runs, so their lines do not mix with those of the run under
        // test.
        LogCapture log("folioark_core::db");
        run(db.run_migrations());
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(Migrator, UnknownRecordedVersionIsIgnored) {
    Migrated m;
    m.write([](Connection& c) {
        // The one-byte checksum matches no migration, so the run passes only if rows without an
        // embedded counterpart are not compared. The count below shows that the row is also left
        // in place.
        c.execute("INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                  "VALUES (9999, 'from a newer build', 1, x'00', 5)");
    });
    EXPECT_EQ(m.migration_error(), "<no error>");
    EXPECT_EQ(m.write([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"); }),
              static_cast<std::int64_t>(embedded_migrations().size()) + 1);
}

TEST(Migrator, ModifiedMigrationIsRefusedAtItsVersion) {
    Migrated m;
    m.write([](Connection& c) {
        // Replaces the first byte and keeps the other 47. substr() counts from 1, and || yields
        // text, so the cast is needed to store a BLOB again.
        c.execute("UPDATE schema_migrations SET checksum = CAST(x'ff' || substr(checksum, 2) AS BLOB) WHERE version = 5");
    });
    EXPECT_EQ(m.migration_error(),
              "encountered unexpected or invalid data: Migration failed: migration 5 was previously applied but has been "
              "modified");
}

TEST(Migrator, PartiallyAppliedMigrationIsRefusedBeforeChecksumsAreLookedAt) {
    Migrated m;
    m.write([](Connection& c) {
        // Version 3 gets a wrong checksum and is lower than 12, so a single pass in version order
        // would stop there first. The error names 12, which shows that the success flags are
        // checked before the checksums, and that the lowest of 12 and 20 is reported.
        c.execute("UPDATE schema_migrations SET success = 0 WHERE version IN (12, 20)");
        c.execute("UPDATE schema_migrations SET checksum = x'00' WHERE version = 3");
    });
    EXPECT_EQ(m.migration_error(),
              "encountered unexpected or invalid data: Migration failed: migration 12 is partially applied; fix and "
              "remove row from `schema_migrations` table");
}

TEST(Migrator, FailingScriptLeavesNoneOfItsStatementsAndNoRecord) {
    TempDir dir;
    Connection c(ConnectionOptions{dir.file("x.db")});
    // The first two statements of the second script are valid and the third fails, so there is
    // finished work to undo.
    const EmbeddedMigration list[] = {
        {1, "first", "CREATE TABLE a (x INTEGER);"},
        {2, "second", "CREATE TABLE b (y INTEGER);\nINSERT INTO b VALUES (1);\nINSERT INTO missing VALUES (1);"},
    };
    try {
        apply_migrations(c, list);
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const MigrateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "while executing migration 2: error returned from database: (code: 1) no such table: missing");
    }
    // Migration 1 keeps its table and its row although 2 failed, while table b and the record of
    // version 2 are gone: each migration stands or falls by itself.
    EXPECT_EQ(c.fetch_all<std::int64_t>("SELECT version FROM schema_migrations"), std::vector<std::int64_t>{1});
    EXPECT_EQ(c.fetch_all<std::string>("SELECT name FROM sqlite_master WHERE name IN ('a', 'b') ORDER BY name"),
              std::vector<std::string>{"a"});
}

TEST(Migrator, BackfillFillsNamedAuthorsOnly) {
    Migrated m;
    m.write([](Connection& c) {
        // One author to fill, one without a name to build from, and one whose sort name is already
        // set. No migration is pending at this point, so the backfill has to run on its own.
        c.execute("INSERT INTO author (name, sort_name) VALUES ('Marta Quill', NULL), (NULL, NULL), ('Orvane', 'Orvane')");
    });
    LogCapture authors("folioark_core::repository::author");
    run(m.db.run_migrations());
    EXPECT_EQ(m.write([](Connection& c) {
                  return c.fetch_all<std::optional<std::string>>("SELECT sort_name FROM author ORDER BY id");
              }),
              (std::vector<std::optional<std::string>>{"Quill, Marta", std::nullopt, "Orvane"}));
    EXPECT_EQ(authors.lines(), std::vector<std::string>{"Backfilled author sort names count=1"});
}

}  // namespace
}  // namespace folioark::core::db
