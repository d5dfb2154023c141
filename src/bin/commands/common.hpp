#pragma once
// What every administrative command shares: ending the process with a status after its
// message, the fatal stop, opening the catalogue for a command and building the store.
//
// Commands never call exit() themselves: the runtime's workers would still be running while
// static objects are torn down. They throw CommandExit instead, which unwinds to main; main
// stops the runtime and returns the status.

#include "config/app_config.hpp"
#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace folioark::bin::commands {

// Exit statuses of the executable.
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_fatal = 101;

struct CommandExit {
    int status;
};

// Writes `text` (which carries its own line end) to standard error and ends with `status`.
[[noreturn]] void fail(std::string_view text, int status = exit_failure);

// A fatal stop: "{message}: {error}" on standard error; status 101. The line is for the
// operator, so it names what they gave (an address, a path), never a place in our sources.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error);

// Writes a command result to standard output at once; log lines go to standard error.
void print(std::string_view text);

// Creates the data directory and opens both pools on "{data dir}/folioark.db"; a failure
// explains itself on standard error and ends with status 1.
runtime::Task<core::db::Database> open_database(const folioark::config::AppConfig& config);

// Whether an open failed because the catalogue file is damaged or no database at all
// (SQLITE_CORRUPT, SQLITE_NOTADB): no permission or path mends that, a restore does.
bool is_damaged_catalogue(const std::exception& error);
// "The catalogue is damaged: …" with the way back (`db restore`), for a file at `path` that
// failed to open with `error`; one line, no line end.
std::string damaged_catalogue_text(const std::string& path, std::string_view error);

// The store of a command, or "Storage configuration error: {}" and status 1.
core::blob::BlobStoreHandle open_command_store(const folioark::config::AppConfig& config);

// A server's hold on its data directory: an exclusive lock on "{data dir}/server.lock" for as
// long as the object lives (the lock ends with the process, so a killed server never stands
// in the next one's way).
class DataDirHold {
public:
    DataDirHold() = default;
    explicit DataDirHold(int fd) : fd_(fd) {}
    DataDirHold(DataDirHold&& other) noexcept;
    DataDirHold& operator=(DataDirHold&&) = delete;
    DataDirHold(const DataDirHold&) = delete;
    DataDirHold& operator=(const DataDirHold&) = delete;
    ~DataDirHold();

private:
    int fd_ = -1;
};

// Keeps `hold` until the process ends: its lock is let go only by the kernel, once nothing of
// the process (a catalogue connection, work still winding down) is left.
void keep_until_exit(DataDirHold hold);

// Takes the data directory for this server. When another server holds it: one line on
// standard error naming the directory, and status 1. When the lock cannot be had for another
// reason (a file system without locks), a warning and an empty hold. Never waits.
DataDirHold hold_data_directory(const folioark::config::AppConfig& config);

// A hold on the catalogue of the data directory ("{data dir}/catalogue.lock"): every command
// that opens the catalogue holds it shared, and a restore holds it alone, so that a restore
// never runs beside a server or another command, nor they beside it. Never waits: shared, a
// hold that a restore has is "Refusing to start: a restore of the catalogue is running …" and
// status 1; alone, one that another has is a text naming `what` and status 1. A file system
// without locks gives a warning and an empty hold.
DataDirHold hold_catalogue(const folioark::config::AppConfig& config, bool alone, std::string_view what = {});

// Ends a command that would run on the catalogue while a restore that began to change its files
// has not ended (its mark, `restore-unfinished`, is in the data directory): "Refusing to
// {what}: …" with the commands that end or undo that restore, and status 1.
void refuse_unfinished_restore(const folioark::config::AppConfig& config, std::string_view what);

// The store of a command that writes to it, after its claim: a store that belongs to another
// catalogue (or overlaps one's key space) ends the command with the claim's text and status 1,
// and so does a store whose claim cannot be checked now (unreachable, or unclaimed and
// refusing the claim's write): nothing is written into it or collected from it.
runtime::Task<core::blob::BlobStoreHandle> open_claimed_store(const folioark::config::AppConfig& config,
                                                              const core::db::Database& db);

// "{data dir}/folioark.db", joined as text.
std::string database_path(const folioark::config::AppConfig& config);

// A path as the texts for the operator show it: absolute against the working directory, with
// "." and ".." steps and a trailing slash taken out (links are not followed, so a path that
// does not exist yet shows too); the path as given when the working directory is gone.
std::string shown_path(const std::string& path);

}  // namespace folioark::bin::commands
