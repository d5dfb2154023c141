#pragma once
// The command line: three global options accepted at any level and nine sub-commands,
// parsed into the plain record `Cli`. The parse itself is a pure function of the argument
// list, so it is tested as a table; `Cli::parse` adds the printing and the exit.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace folioark::app::cli {

inline constexpr const char* command_name = "folioark";
inline constexpr const char* about_text = "Folioark eLibrary Server";
inline constexpr const char* version_text = "0.1.0";

enum class ExportFormat { Json, Csv };

struct Serve {
    std::optional<std::uint16_t> port;
};
struct Health {
    bool json = false;
    bool db = false;
    bool libs = false;
};
struct Scan {
    std::optional<std::int64_t> library_id;
    bool all = false;
    bool dry_run = false;
};

struct UserAdd {
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool admin = false;
};
struct UserList {
    bool json = false;
};
struct UserResetPw {
    std::string username;
    std::optional<std::string> password;
};
using UserAction = std::variant<UserAdd, UserList, UserResetPw>;
struct User {
    UserAction action;
};

struct DbBackup {
    std::string output_path;
};
struct DbMigrate {};
struct DbInfo {
    bool json = false;
};
// Puts a backup back as the catalogue of a stopped server (see bin/commands/db.hpp).
struct DbRestore {
    std::string backup_path;
};
using DbAction = std::variant<DbBackup, DbMigrate, DbInfo, DbRestore>;
struct Db {
    DbAction action;
};

struct ConfigShow {
    bool json = false;
    bool no_redact = false;
};
using ConfigAction = std::variant<ConfigShow>;
struct Config {
    ConfigAction action;
};

struct Import {
    std::string dir;
    std::int64_t library = 0;
    std::optional<std::int64_t> path_id;
    bool dry_run = false;
};
struct Gc {
    bool dry_run = false;
};
struct Export {
    std::int64_t library_id = 0;
    ExportFormat format = ExportFormat::Json;
    std::optional<std::string> output;
    bool include_metadata = false;
};

using Commands = std::variant<Serve, Health, Scan, User, Db, Config, Import, Gc, Export>;

struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> data_dir;
    bool verbose = false;
    std::optional<Commands> command;  // absent: serve without a port

    // Parses the process arguments; help, version and usage errors print and end the
    // process here (0 for help and version, 2 for usage errors).
    static Cli parse(int argc, const char* const* argv);
};

// The outcome of parsing: the record, or the exit status with what to print.
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
    std::string out;  // help and version
    std::string err;  // usage errors
};

// `args` includes the program name first.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace folioark::app::cli
