/*
 * Gives commands their shared steps: writing output, ending with a status, opening the catalogue,
 * locking the data directory and claiming the object store. Refusals go through fail, which throws
 * CommandExit, so a caller that gets a value back can go on without checking a status. Two
 * separate lock files are used: server.lock keeps a second server out, while catalogue.lock is
 * shared by ordinary users of the catalogue and held alone by a restore. The claim on a store is
 * made with an open database, so open_database has to come before open_claimed_store.
 */
#include "bin/commands/common.hpp"

#include "app/serve/serve.hpp"
#include "core/error/api_error.hpp"
#include "platform/log/log.hpp"
#include "service/libraries/catalogue_restore.hpp"
#include "service/libraries/store_claim.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace folioark::bin::commands {

// Standard output is flushed first so that results already printed come out before the error text.
// CommandExit does not derive from std::exception, so a handler for std::exception on the way up
// lets it through, and destructors still run as the stack unwinds.
void fail(std::string_view text, int status) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    throw CommandExit{status};
}

void fatal_stop(std::string_view message, std::string_view error) {
    fail(fmt::format("{}: {}\n", message, error), exit_fatal);
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string database_path(const folioark::config::AppConfig& config) { return config.app.path_config + "/folioark.db"; }

// With the working directory /srv, "data/../cfg/" becomes "/srv/cfg/" and then "/srv/cfg". The
// root is left alone, since "/" has no file name either but nothing to strip.
std::string shown_path(const std::string& path) {
    std::error_code ec;
    auto shown = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return path;
    if (!shown.has_filename() && shown != shown.root_path()) shown = shown.parent_path();
    return shown.string();
}

runtime::Task<core::db::Database> open_database(const folioark::config::AppConfig& config) {
    const std::string& dir = config.app.path_config;
    std::error_code ec;
    // Asked before the directory is created, as afterwards the answer would be yes either way. An
    // error here only affects the log line below, so it is cleared and the creation reports its
    // own.
    const bool existed = std::filesystem::exists(dir, ec);
    ec.clear();
    std::filesystem::create_directories(dir, ec);
    // Something other than a directory at the path gives false without an error code, so one is
    // supplied for the message below. The last test keeps a real error from is_directory from
    // being overwritten.
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        fail(fmt::format("Error: failed to create data directory '{}': {}\n"
                         "The data directory must exist and be writable by the user running folioark (containers "
                         "typically run as a non-root user, e.g. uid 65532).\n"
                         "It is controlled by the --data-dir flag or the FOLIOARK__APP__PATH_CONFIG / APP_PATH_CONFIG "
                         "environment variables.\n",
                         dir, ec.message()));
    }
    if (!existed) {
        // A command run without the --data-dir the server uses would otherwise fill a catalogue
        // the server never reads, and look as if it worked.
        log::info("folioark", "Created a new data directory", {{"path", shown_path(dir)}});
    }
    const std::string path = database_path(config);
    std::optional<std::string> failure;
    bool damaged = false;
    try {
        // 0 in the configuration lifts the bound in all.
        const std::uint64_t kept = config.server.max_kept_bytes_per_user;
        // The limit is handed on as a signed number, so larger values are capped at 2^63-1 instead
        // of turning negative. A setting of 0 becomes that maximum, and 5000 stays 5000.
        const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        co_return co_await core::db::Database::connect(path, true,
                                                       static_cast<std::int64_t>(kept == 0 ? most : std::min(kept, most)));
    } catch (const std::exception& e) {
        // The text is copied because the exception is gone once the handler ends. Past this point
        // failure is always set: the try block either returns or throws, and what is not a
        // std::exception leaves the function.
        failure = e.what();
        damaged = is_damaged_catalogue(e);
    }
    if (damaged) fail(fmt::format("Error: {}\n", damaged_catalogue_text(path, *failure)));
    fail(fmt::format("Error: failed to open SQLite database at '{}': {}\n"
                     "Check that '{}' is writable by the user running folioark (SQLite needs to create the database "
                     "plus its -wal/-shm journal files; containers typically run as a non-root user, e.g. uid 65532).\n"
                     "The location is controlled by the --data-dir flag or the FOLIOARK__APP__PATH_CONFIG / "
                     "APP_PATH_CONFIG environment variables.\n",
                     path, *failure, dir));
}

bool is_damaged_catalogue(const std::exception& error) {
    // The pointer form of dynamic_cast yields null for any other exception type, which then counts
    // as not damaged.
    const auto* db_error = dynamic_cast<const core::DatabaseError*>(&error);
    return db_error && db_error->is_corrupt();
}

std::string damaged_catalogue_text(const std::string& path, std::string_view error) {
    return fmt::format("The catalogue is damaged: {} cannot be read ({}). With the server stopped, restore the last "
                       "backup (folioark db restore BACKUP-FILE; the damaged file is set aside, not deleted) or "
                       "repair the file, and start again",
                       shown_path(path), error);
}

// The source is left with -1, so just one object closes the descriptor and the lock survives the
// move.
DataDirHold::DataDirHold(DataDirHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirHold::~DataDirHold() {
    if (fd_ >= 0) ::close(fd_);
}

void keep_until_exit(DataDirHold hold) {
    // Never destroyed, not even by the static destructors at exit.
    static auto* kept = new std::vector<DataDirHold>();
    kept->push_back(std::move(hold));
}

DataDirHold hold_data_directory(const folioark::config::AppConfig& config) {
    const std::string& dir = config.app.path_config;
    const std::string file = dir + "/server.lock";
    // Close-on-exec: a helper process the server starts must not keep the lock after it ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // errno is saved at once, and again before close below, because later calls may change it. A
    // symbolic link at the lock's path fails the open (O_NOFOLLOW) and ends in the warning, not
    // the refusal.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // A signal can interrupt flock, so EINTR tries again; any other error gives up, since
        // LOCK_NB never waits for the holder.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            break;
        }
    }
    if (error == 0) return DataDirHold(fd);
    if (error == EWOULDBLOCK) {
        // Two servers on one catalogue would each take the other's running tasks for those of
        // a crashed run and repair them.
        fail(fmt::format("Refusing to start: another folioark server already uses the data directory {} (it holds "
                         "{}); stop it, or give this server a data directory of its own with --data-dir\n",
                         dir, file));
    }
    log::warn("folioark", "Cannot lock the data directory; make sure no other server uses it",
              {{"file", file}, {"error", std::strerror(error)}});
    // The empty hold carries -1 and closes nothing; the caller carries on without a lock.
    return DataDirHold();
}

namespace {

// flock without waiting on a descriptor of `file`, kept open: the descriptor, or -1 with errno.
int lock_file(const std::string& file, int operation, int& error) {
    // Close-on-exec: a helper process must not keep the lock after it ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The file is created when missing but its directory is not, so a data directory that does not
    // exist yet is reported through error like any other failed open.
    error = fd < 0 ? errno : 0;
    if (fd < 0) return -1;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

DataDirHold hold_catalogue(const folioark::config::AppConfig& config, bool alone, std::string_view what) {
    const std::string file = config.app.path_config + "/catalogue.lock";
    int error = 0;
    const int fd = lock_file(file, alone ? LOCK_EX : LOCK_SH, error);
    if (fd >= 0) return DataDirHold(fd);
    // Shared locks do not block each other, so a shared request can only be turned away by an
    // exclusive holder, and the text can name a restore. An exclusive request may meet either
    // kind, hence the broader wording below.
    if (error == EWOULDBLOCK && !alone) {
        fail(fmt::format("Refusing to start: a restore of the catalogue is running on the data directory {} (it holds "
                         "{}); wait for it to end\n",
                         config.app.path_config, file));
    }
    if (error == EWOULDBLOCK) {
        fail(fmt::format("Refusing to {}: a folioark server or command uses the data directory {} (it holds {}); stop "
                         "it first\n",
                         what, config.app.path_config, file));
    }
    log::warn("folioark", "Cannot lock the catalogue; make sure no other folioark process uses it",
              {{"file", file}, {"error", std::strerror(error)}});
    return DataDirHold();
}

// The locks vanish with their process, but this mark stays on disk, so it also stops a command
// after a restore was killed midway.
void refuse_unfinished_restore(const folioark::config::AppConfig& config, std::string_view what) {
    const auto mark = service::libraries::unfinished_restore(database_path(config));
    if (!mark) return;
    std::string text = fmt::format("Refusing to {}: a restore of the catalogue {} began and has not ended ({} is there). ",
                                   what, shown_path(database_path(config)), shown_path(mark->mark.string()));
    text += mark->backup.empty()
                ? std::string("End it by running the same restore again (folioark db restore BACKUP-FILE)")
                : fmt::format("End it by running the same restore again: folioark db restore {}", mark->backup.string());
    // A kept catalogue can be restored, so it is offered as the way to undo. One merely set aside
    // could not be read whole, so it is named without a command.
    if (!mark->kept.empty()) {
        text += fmt::format("; or undo it, restoring the catalogue from before it: folioark db restore {}",
                            shown_path(mark->kept.string()));
    } else if (!mark->set_aside.empty()) {
        text += fmt::format("; the catalogue it replaced could not be read whole and is set aside as {}",
                            shown_path(mark->set_aside.string()));
    }
    fail(text + " (with this command's data directory and configuration)\n");
}

runtime::Task<core::blob::BlobStoreHandle> open_claimed_store(const folioark::config::AppConfig& config,
                                                              const core::db::Database& db) {
    // Writes stay held from here until the claim succeeds. Every other way out, including an
    // exception not caught below, leaves before release_writes.
    auto store = open_command_store(config);
    // Nothing is written into the store, and nothing collected from it, before it is known to
    // be this catalogue's.
    store->hold_writes("the store's claim is not confirmed", std::string(service::libraries::store_claim_key));
    std::optional<std::string> refused;
    try {
        auto claim = service::libraries::claim_store(db, *store, service::libraries::describe_store(app::serve::store_settings(config)),
                                                     database_path(config));
        co_await std::move(claim);
    } catch (const service::libraries::StoreClaimRefused& e) {
        refused = fmt::format("Refusing to start: {}\n", e.what());
    } catch (const core::ApiError& e) {
        // A store that cannot tell whose it is may be another catalogue's: a command writes
        // into it, or collects from it, only once it can.
        refused = fmt::format("Could not check which catalogue the store belongs to, so nothing was written to it or "
                              "deleted from it: {}. Run the command again once the store answers\n",
                              e.text());
    }
    if (refused) fail(*refused);
    store->release_writes();
    co_return store;
}

// Building the settings is inside the try as well, so an ApiError from either step gets the same
// text. Other exceptions pass through unchanged.
core::blob::BlobStoreHandle open_command_store(const folioark::config::AppConfig& config) {
    try {
        return core::blob::open_store(app::serve::store_settings(config));
    } catch (const core::ApiError& e) {
        fail(fmt::format("Storage configuration error: {}\n", e.text()));
    }
}

}  // namespace folioark::bin::commands
