/*
 * Brings a catalogue's schema up to date by running SQL scripts in list order and recording each
 * one in a table inside the same file. A pass first reads that table, refuses to go on if it shows
 * a half-finished or altered migration, then runs the scripts that have no row yet. Each script
 * has its own transaction, so a failure keeps the migrations before it and a later pass resumes
 * from there. Failures surface as MigrateError, which the database handle's entry point turns into
 * DatabaseError before it does the follow-up work on the data.
 */
#include "core/db/migrator.hpp"

#include "core/db/connection.hpp"
#include "core/db/database.hpp"
#include "core/repository/author_sort_name.hpp"
#include "core/repository/catalogue.hpp"
#include "core/users/kept_totals.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

namespace folioark::core::db {

namespace {

constexpr std::string_view kMigratorTarget = "folioark_core::db";

// Any failure outside a migration's own script: the bookkeeping, the transaction, the lock.
template <class F>
auto bookkeeping(F&& fn) {
    // Rewraps the error with its SQLite code and errno intact, so callers can still tell a locked
    // file or a full disk from other failures.
    try {
        return fn();
    } catch (const DatabaseError& e) {
        throw MigrateError(fmt::format("while executing migrations: {}", e.what()), e.extended_code(), e.system_errno());
    }
}

// The connection must have no transaction open, as SQLite does not nest BEGIN.
void apply_one(Connection& conn, const EmbeddedMigration& m, const std::string& checksum) {
    // Immediate takes the write lock before the script starts, so a locked file fails here and not
    // halfway through the script.
    auto tx = bookkeeping([&] { return conn.begin(TransactionMode::Immediate); });
    const auto started = std::chrono::steady_clock::now();
    try {
        conn.execute_script(m.sql);
    } catch (const DatabaseError& e) {
        // If the rollback fails too, its error is the one thrown, in place of the script's.
        bookkeeping([&] { tx.rollback(); });
        throw MigrateError(fmt::format("while executing migration {}: {}", m.version, e.what()), e.extended_code(),
                           e.system_errno());
    }
    // The row commits together with the script: a crash leaves both or neither, so a script that
    // took effect is not run again. The time stays -1 until it is measured.
    bookkeeping([&] {
        conn.execute(
            "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
            "VALUES (?, ?, TRUE, ?, -1)",
            m.version, m.description, Blob{checksum});
        tx.commit();
    });
    // Measured after the commit, so the commit's cost counts; the update therefore runs outside
    // the transaction, and the migration stays applied even if it fails.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    bookkeeping([&] {
        conn.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?", elapsed.count(), m.version);
    });
}

}  // namespace

MigrationOutcome apply_migrations(Connection& conn, std::span<const EmbeddedMigration> migrations,
                                  std::optional<std::int64_t> up_to) {
    bookkeeping([&] {
        conn.execute(
            "CREATE TABLE IF NOT EXISTS schema_migrations ("
            "version BIGINT PRIMARY KEY, "
            "description TEXT NOT NULL, "
            "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
            "success BOOLEAN NOT NULL, "
            "checksum BLOB NOT NULL, "
            "execution_time BIGINT NOT NULL)");
    });
    const auto partial = bookkeeping([&] {
        return conn.fetch_optional<std::int64_t>(
            "SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    });
    if (partial) {
        throw MigrateError(fmt::format(
            "migration {} is partially applied; fix and remove row from `schema_migrations` table", *partial));
    }
    std::map<std::int64_t, std::string> applied;
    bookkeeping([&] {
        conn.for_each_row("SELECT version, checksum FROM schema_migrations ORDER BY version", [&](const Row& r) {
            applied.emplace(r.get<std::int64_t>(0), r.get<Blob>(1).bytes);
        });
    });
    MigrationOutcome outcome;
    // The map is sorted by version, so its last key is the highest one applied.
    if (!applied.empty()) outcome.from_version = applied.rbegin()->first;
    outcome.to_version = outcome.from_version;
    std::int64_t target = outcome.from_version;
    // Works out the goal for the log line alone. With version 7 applied, a list of 1 to 10 and
    // `up_to` 9, it is 9. The break relies on the list being in ascending order.
    for (const auto& m : migrations) {
        if (up_to && m.version > *up_to) break;
        target = std::max(target, m.version);
    }
    for (const auto& m : migrations) {
        if (up_to && m.version > *up_to) break;
        // Covers the script's exact text: even a changed space or SQL comment in an applied
        // migration makes the next pass refuse.
        const std::string checksum = crypto::sha384(m.sql);
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (it->second == checksum) continue;
            throw MigrateError(fmt::format("migration {} was previously applied but has been modified", m.version));
        }
        if (outcome.applied == 0) {
            log::info(kMigratorTarget, outcome.from_version == 0 ? "Creating the catalogue schema"
                                                                 : "Upgrading the catalogue schema",
                      {{"from_version", outcome.from_version}, {"to_version", target}});
        }
        apply_one(conn, m, checksum);
        ++outcome.applied;
        // A gap is filled without lowering the result: with 1, 2 and 4 applied, running 3 leaves
        // this at 4.
        outcome.to_version = std::max(outcome.to_version, m.version);
    }
    return outcome;
}

runtime::Task<void> Database::run_migrations() const {
    log::info(kMigratorTarget, "Running database migrations");
    // One job holds the only writer connection throughout, so no other write through this handle
    // runs between the migrations and the steps after them.
    const auto outcome = co_await writer_.run([](Connection& conn) {
        MigrationOutcome done;
        try {
            done = apply_migrations(conn, embedded_migrations());
        } catch (const MigrateError& e) {
            throw DatabaseError(fmt::format("encountered unexpected or invalid data: Migration failed: {}", e.what()),
                                e.sqlite_code(), e.system_errno());
        }
        // An older catalogue given its name just now is given the one its schema's history
        // derives, not the random one the migration gives a catalogue made new: upgraded again
        // after a rollback to a backup of it, it is the same catalogue and owns its store.
        if (done.from_version > 0 && done.from_version < repository::catalogue::identity_migration &&
            done.to_version >= repository::catalogue::identity_migration) {
            repository::catalogue::set_catalogue_id(conn, repository::catalogue::name_from_older_schema(conn));
        }
        // This and the next call run on every pass, even when no migration was due.
        repository::author::backfill_sort_names(conn);
        users::install_kept_totals(conn);
        return done;
    });
    log::info(kMigratorTarget, "Migrations complete",
              {{"from_version", outcome.from_version},
               {"to_version", outcome.to_version},
               {"applied", outcome.applied}});
}

}  // namespace folioark::core::db
