/*
 * Runs the maintenance commands of the catalogue: applying migrations, copying the database out,
 * reporting sizes and row counts, and putting a copy back. The first three arrive through run with
 * a database already open, while restore takes the configuration alone and works on the database
 * path under a hold on the data directory. Where migrating, backing up or restoring goes wrong,
 * the error becomes a message for fail, which the code relies on not to return; info shows a
 * failed query as 0 instead. A backup goes through a temporary name, a flush to disk and a rename
 * that does not overwrite, in that order.
 */
#include "bin/commands/db.hpp"

#include "bin/commands/common.hpp"
#include "core/error/error_text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/writer.hpp"
#include "service/libraries/catalogue_copy.hpp"
#include "service/libraries/catalogue_restore.hpp"
#include "service/libraries/store_claim.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace folioark::bin::commands::db {
namespace {

// The tables whose rows `db info` counts; the names are ours, never typed by the user.
constexpr std::array<const char*, 9> kCountedTables{"users",  "library", "book",     "book_file", "book_metadata",
                                                    "shelf",  "author",  "category", "tag"};

// Gives 0 for a file that cannot be examined as well as for an empty one. info depends on this for
// the "-wal" file, which need not exist.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Follows symbolic links, so a link whose target is gone counts as absent, and so does a path that
// cannot be reached for lack of permission. In backup this is only an early check with a clear
// message; name_without_replacing decides at the end.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The single integer of a statement on the reader pool; any failure counts as 0.
runtime::Task<std::int64_t> single_value(const core::db::Database& db, const std::string& sql) {
    // The lambda holds the statement by reference across the suspension, so the caller's string
    // has to live until the await ends; info keeps each one in a named local for that. A statement
    // that yields no row also gives 0, which makes a missing table and an empty one look alike in
    // the output.
    try {
        co_return co_await db.read([&sql](core::db::Connection& c) { return c.fetch_optional<std::int64_t>(sql).value_or(0); });
    } catch (const std::exception&) {
        co_return 0;
    }
}

// Flushes a file (or a directory's entries) to the disk; the errno of a failure, else 0.
int sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is copied before the descriptor is closed, since close may overwrite it and the caller
    // would then report the wrong reason.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

// Gives the written copy its name only where nothing holds that name yet, never over a file
// made meanwhile; the errno of a failure, else 0.
int name_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean that the no-replace flag or the call itself is unsupported. Any
    // other, EEXIST among them, is a real answer and goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system that cannot rename so: a second name, then the first one removed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    // Success even if the unlink failed: the data already stands complete under the wanted name,
    // and a leftover first name is just a second link to the same file.
    return 0;
}

}  // namespace

runtime::Task<void> migrate(const core::db::Database& db) {
    // The message is carried out of the handler, so that fail is called after the exception has
    // been dealt with rather than inside the catch block.
    std::optional<std::string> failure;
    try {
        co_await db.run_migrations();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) fail(fmt::format("Migration failed: {}\n", *failure));
    print("Migrations completed successfully.\n");
}

runtime::Task<void> backup(const core::db::Database& db, const std::string& output_path) {
    // SQLite reads an empty file name as "a temporary database": the copy would vanish as
    // the statement ends, and the command would still report it written.
    if (output_path.empty()) fail("Backup path is empty: name the file to write, e.g. folioark db backup ./folioark-backup.db\n");
    // A bare name such as "copy.db" has an empty parent and means the current directory, so the
    // check is skipped here, and "." stands in for the parent when the directory is flushed at the
    // end.
    const std::string parent = std::filesystem::path(output_path).parent_path().string();
    if (!parent.empty() && !path_exists(parent)) fail(fmt::format("Output directory does not exist: {}\n", parent));
    if (path_exists(output_path)) fail(fmt::format("Output file already exists: {}\n", output_path));
    // Written under a name of its own beside the path and named the path only once whole and on
    // the disk: a backup that fails, or is killed, leaves nothing at the path that could pass for
    // one (a file SQLite cut short, or an empty one, reads as a catalogue).
    const std::string partial = fmt::format("{}.partial-{}", output_path, crypto::uuid_v4().substr(0, 8));
    // Each later step runs only while this is empty, so the first failure is the one reported. It
    // is also what allows the cleanup to await: C++ forbids co_await inside a catch block.
    std::optional<std::string> failure;
    // Filled only once copy_catalogue has returned. If that call throws, it stays empty and there
    // is no copy to forget below.
    std::optional<std::int64_t> copy;
    try {
        auto copying = service::libraries::copy_catalogue(db, partial);
        copy = co_await std::move(copying);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The contents are flushed before the final name is given. In the other order, a power cut
    // could leave the wanted name on a file whose data had not reached the disk.
    if (!failure) {
        if (const int synced = sync_path(partial, O_RDONLY)) failure = std::strerror(synced);
    }
    // Both names lie in the same directory, which a rename or a hard link needs, as neither can
    // cross file systems. EEXIST here means that another process made the file after the check at
    // the top, so it gets the same wording as that check.
    if (!failure) {
        if (const int named = name_without_replacing(partial, output_path)) {
            failure = named == EEXIST ? fmt::format("Output file already exists: {}", output_path) : std::strerror(named);
        }
    }
    // Cleanup for a failure at any of the three steps. The partial file is removed first, even if
    // it was not created, in which case unlink does nothing.
    if (failure) {
        ::unlink(partial.c_str());
        // A copy that is not kept names nothing.
        if (copy) {
            auto forgetting = service::libraries::forget_catalogue_copy(db, *copy);
            co_await std::move(forgetting);
        }
        fail(fmt::format("Backup failed: {}\n", *failure));
    }
    // The new name on the disk too; a directory that cannot be flushed still holds the backup.
    sync_path(parent.empty() ? std::string(".") : parent, O_RDONLY | O_DIRECTORY);
    print(fmt::format("Backup written to: {}\n", output_path));
}

runtime::Task<void> info(const core::db::Database& db, const std::string& database_path, bool json) {
    struct Stats {
        std::uint64_t db_size_bytes = 0;
        std::int64_t page_count = 0;
        std::int64_t page_size = 0;
        std::uint64_t wal_size_bytes = 0;
        std::vector<std::pair<std::string, std::int64_t>> table_counts;
    } stats;
    // The sizes come from the file system and the page figures from SQLite, so they need not
    // agree: 100 pages of 4096 bytes make 409600, yet the main file can be smaller while recent
    // pages are still in the write-ahead log.
    stats.db_size_bytes = file_size(database_path);
    stats.wal_size_bytes = file_size(database_path + "-wal");

    const std::string page_count_sql = "PRAGMA page_count";
    const std::string page_size_sql = "PRAGMA page_size";
    stats.page_count = co_await single_value(db, page_count_sql);
    stats.page_size = co_await single_value(db, page_size_sql);
    // Each count is a read of its own, so on a catalogue in use the figures may belong to slightly
    // different moments. The order of kCountedTables is the order of the output in both forms.
    for (const char* table : kCountedTables) {
        const std::string sql = fmt::format("SELECT COUNT(*) FROM {}", table);
        const std::int64_t rows = co_await single_value(db, sql);
        stats.table_counts.emplace_back(table, rows);
    }

    std::string out;
    if (json) {
        json::Writer w(out, json::Writer::Layout::pretty);
        w.begin_object();
        w.key("db_size_bytes");
        w.unsigned_integer(stats.db_size_bytes);
        w.key("page_count");
        w.integer(stats.page_count);
        w.key("page_size");
        w.integer(stats.page_size);
        w.key("wal_size_bytes");
        w.unsigned_integer(stats.wal_size_bytes);
        w.key("table_counts");
        w.begin_array();
        for (const auto& [table, rows] : stats.table_counts) {
            w.begin_object();
            w.key("table");
            w.string(table);
            w.key("rows");
            w.integer(rows);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        out += '\n';
    } else {
        out += fmt::format("Database: {}\n", shown_path(database_path));
        out += fmt::format("  Size:       {} bytes\n", stats.db_size_bytes);
        out += fmt::format("  Pages:      {} (page_size={})\n", stats.page_count, stats.page_size);
        out += fmt::format("  WAL size:   {} bytes\n", stats.wal_size_bytes);
        out += "\nTable row counts:\n";
        for (const auto& [table, rows] : stats.table_counts) out += fmt::format("  {:<20} {}\n", table, rows);
    }
    print(out);
}

runtime::Task<void> restore(const folioark::config::AppConfig& config, const std::string& backup_path) {
    if (backup_path.empty()) fail("Backup path is empty: name the file db backup wrote\n");
    if (!path_exists(config.app.path_config)) fail(fmt::format("Data directory does not exist: {}\n", config.app.path_config));
    // Taken before the store is opened and kept in a named local, so it lasts until the coroutine
    // ends. Locals are destroyed in reverse order, which lets the store go before the hold is
    // released.
    const DataDirHold hold = hold_catalogue(config, true, "restore");
    const auto store = open_command_store(config);
    std::optional<service::libraries::RestoreReport> report;
    std::optional<std::string> failure;
    // The handlers are tried from top to bottom and the first match wins, so the general
    // std::exception one has to stay last or the specific messages would not be reached.
    try {
        report = co_await service::libraries::restore_catalogue(
            database_path(config), backup_path, *store, service::libraries::retention_window(config.storage.retention_days));
    } catch (const service::libraries::RestoreNotReplaced& e) {
        // The error_code overload does not throw, which matters inside a handler. On failure it
        // returns the largest value of its type, so the message prints 0 in that case.
        std::error_code ec;
        const auto size = std::filesystem::file_size(backup_path, ec);
        const std::string why =
            e.for_want_of_space
                ? fmt::format("no space is left on the disk of {} (or in its quota) for the journal through which the "
                              "backup takes the catalogue's place, which needs about as many bytes again as the backup "
                              "({} bytes), besides the copies of the backup and of the catalogue ({})",
                              shown_path(std::filesystem::path(database_path(config)).parent_path().string()),
                              ec ? 0 : size, e.what())
                : std::string(e.what());
        // Two flags shape the advice: noted tells whether the next restore reuses the kept copy or
        // makes another, and for_want_of_space adds the hint to free some space. The kept path is
        // named either way, so the user can delete the copy later.
        failure = fmt::format("Restore failed: {}. The catalogue is as it was, and the copy of it this restore kept is "
                              "{}: {}{}\n",
                              why, shown_path(e.kept.string()),
                              e.noted ? "the next restore keeps that copy rather than making another (delete it once you "
                                        "no longer want it)"
                                      : "the next restore makes a copy of its own (delete this one once you no longer "
                                        "want it)",
                              e.for_want_of_space ? "; free some space and restore again" : "");
    } catch (const service::libraries::RestoreStoreFailed& e) {
        failure = fmt::format("Refusing to restore: {}; nothing was changed: run the same db restore again once the "
                              "store answers\n",
                              e.what());
    } catch (const service::libraries::RestoreRefused& e) {
        failure = fmt::format("Refusing to restore: {}; nothing was changed\n", e.what());
    } catch (const service::libraries::StoreClaimRefused& e) {
        failure = fmt::format("Refusing to restore: {}\n", e.what());
    } catch (const std::exception& e) {
        failure = fmt::format("Restore failed: {}\n", core::error_text(e));
    }
    // Past this point the report is filled, since the try block either assigned it or left a
    // failure. The dereferences below depend on that.
    if (failure) fail(*failure);
    std::string out = fmt::format("Catalogue restored from {} (catalogue {})\n", backup_path, report->catalogue_id);
    // Three cases: a replaced catalogue that could not be read whole gets a warning with the
    // reason, one read whole gets the undo hint, and with nothing set aside neither line appears.
    if (report->set_aside && !report->set_aside->unread.empty()) {
        out += fmt::format("Warning: the catalogue it replaced could not be read whole ({}); it is set aside, not "
                           "deleted, as {}\n",
                           report->set_aside->unread, shown_path(report->set_aside->path.string()));
    } else if (report->set_aside) {
        out += fmt::format("The catalogue it replaced is kept as {} (restore it to undo this one; no restore removes "
                           "it: delete it once the restored catalogue serves you)\n",
                           shown_path(report->set_aside->path.string()));
    }
    // Tells of an interrupted restore that this one finished. Its backup and its kept catalogue
    // are each mentioned only when the report has a path for them, so the sentence is put together
    // in pieces and closed with the line feed below.
    if (const auto& earlier = report->earlier) {
        out += fmt::format("An earlier restore{} had not ended; this one ended it", earlier->backup.empty()
                                                                                     ? std::string()
                                                                                     : " of " + earlier->backup.string());
        if (!earlier->kept.empty()) {
            out += fmt::format(". The catalogue from before that restore is kept as {} (restore it to undo both)",
                               shown_path(earlier->kept.string()));
        }
        out += "\n";
    }
    if (report->versions_recorded > 0) {
        out += fmt::format("Objects whose backed-up version is gone from the store, now served in their newest stored "
                           "version: {}\n",
                           report->versions_recorded);
    }
    out += report->raised.empty() ? std::string("Ids: none was given out after the backup\n")
                                  : fmt::format("Ids continue above those given out after the backup: {}\n",
                                                fmt::join(report->raised, ", "));
    print(out + report->collected + "\n");
}

// Sends the parsed action to its command. An alternative not tested here falls through and does
// nothing; restore has no branch because it must run before the database is opened, and this
// function already receives one.
runtime::Task<void> run(const core::db::Database& db, const std::string& database_path, const app::cli::DbAction& action) {
    if (const auto* b = std::get_if<app::cli::DbBackup>(&action)) {
        co_await backup(db, b->output_path);
    } else if (std::holds_alternative<app::cli::DbMigrate>(action)) {
        co_await migrate(db);
    } else if (const auto* i = std::get_if<app::cli::DbInfo>(&action)) {
        co_await info(db, database_path, i->json);
    }
}

}  // namespace folioark::bin::commands::db
