/*
 * Turns the process arguments into a Cli record, or into output text and an exit status.
 * parse_command_line checks the encoding, has build declare the commands and bind their options to
 * Matches, lets CLI11 parse, refuses a group typed without a command, and has extract copy the
 * result into the record. Cli::parse wraps this for the running process and prints and exits when
 * there is no record. Grammar and Matches must both live until extract is done: the parser writes
 * values into one, and the other knows which options were typed.
 */
#include "app/cli/cli.hpp"

#include "platform/text/utf8.hpp"


#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

namespace folioark::app::cli {
namespace {

// Where the parser stores what it matched; turned into the record afterwards.
struct Matches {
    // The parser writes through references to these fields, so they must not move between build
    // and extract. Values that are optional in the record are parsed into plain fields here;
    // extract wraps them once it knows whether the option was given.
    std::string config, data_dir;
    bool verbose = false;

    std::uint16_t port = 0;
    Health health;
    std::int64_t scan_library_id = 0;
    Scan scan;
    UserAdd user_add;
    std::string user_add_password, user_add_name, user_add_email;
    UserList user_list;
    UserResetPw user_reset;
    std::string user_reset_password;
    DbBackup db_backup;
    DbInfo db_info;
    DbRestore db_restore;
    ConfigShow config_show;
    Import import;
    std::int64_t import_path_id = 0;
    Gc gc;
    Export exported;
    // Stays "json" when --format is not typed.
    std::string export_format = "json";
    std::string export_output;
};

// The pointers refer to commands and options owned by `app`, so they are valid only as long as
// this object. Those without an initialiser are set by build, which must run before anything reads
// them.
struct Grammar {
    CLI::App app{about_text, command_name};
    CLI::Option* config = nullptr;
    CLI::Option* data_dir = nullptr;
    CLI::App *serve, *health, *scan, *user, *user_add, *user_list, *user_reset, *db, *db_backup, *db_migrate,
        *db_info, *db_restore, *config_group, *config_show, *import, *gc, *exported;
    CLI::Option *port, *scan_id, *add_password, *add_name, *add_email, *reset_password, *path_id, *output;
};

// Global options belong to the top level; every sub-command passes the ones it does not
// know up to its parent, so they are accepted before or after it.
// Each command's help names them, as the help of a command lists only its own options.
CLI::App* sub(CLI::App& parent, const char* name, const char* about) {
    CLI::App* app = parent.add_subcommand(name, about);
    app->fallthrough();
    std::string path = name;
    // Builds the path shown in the footer's example from the inside out: for `add` it starts as
    // "add" and becomes "user add". The loop stops at the top level, which has no parent; its name
    // comes from command_name instead.
    for (const CLI::App* up = &parent; up->get_parent() != nullptr; up = up->get_parent()) path = up->get_name() + " " + path;
    app->footer("Options of every command, given before its name: -c,--config CONFIG, -d,--data-dir DATA_DIR (the data "
                "directory: give the server's own) and -v,--verbose, as in\n  " + std::string(command_name) +
                " --data-dir ./data " + path);
    return app;
}

// Declares every command and ties each option to its field in `m`. Options whose absence matters
// are also kept in `g`, so that extract can ask whether they were typed.
void build(Grammar& g, Matches& m) {
    CLI::App& app = g.app;
    // CLI11 reports this flag by throwing, as it does for --help, so parse_command_line handles
    // both in its catch block with status 0.
    app.set_version_flag("-V,--version", std::string(command_name) + " " + version_text);
    // No command at all is accepted, and then extract leaves `command` as Cli initialises it; a
    // second top-level command is not.
    app.require_subcommand(0, 1);
    g.config = app.add_option("-c,--config", m.config, "Path to config file (default: auto-discover)")
                   ->type_name("CONFIG");
    g.data_dir = app.add_option("-d,--data-dir", m.data_dir,
                                "Override data directory (env: FOLIOARK__APP__PATH_CONFIG)")
                     ->type_name("DATA_DIR");
    app.add_flag("-v,--verbose", m.verbose, "Increase log verbosity");

    g.serve = sub(app, "serve", "Start the HTTP server (default)");
    // The target is 16 bits wide, so CLI11 refuses a port such as 70000 as a parse error instead
    // of cutting it down.
    g.port = g.serve->add_option("-p,--port", m.port, "Override listen port (env: FOLIOARK_PORT, or FOLIOARK__SERVER__PORT, which FOLIOARK_PORT outranks)")
                 ->type_name("PORT");

    g.health = sub(app, "health", "Check library and database health");
    g.health->add_flag("--json", m.health.json, "Output as JSON");
    g.health->add_flag("--db", m.health.db, "Check the database only (its integrity and whether it takes writes)");
    g.health->add_flag("--libs", m.health.libs, "Check library paths only");

    g.scan = sub(app, "scan", "Trigger a library scan");
    // The parser demands neither the ID nor --all; both are passed on as typed, with an empty
    // library_id when no ID was given.
    g.scan_id = g.scan->add_option("LIBRARY_ID", m.scan_library_id, "ID of the library to scan");
    g.scan->add_flag("--all", m.scan.all, "Scan all libraries");
    g.scan->add_flag("--dry-run", m.scan.dry_run, "Show what would be scanned without modifying DB");

    // The user, db and config groups do not tell CLI11 that a command must follow. Typing the
    // group alone therefore parses, and incomplete_group catches it afterwards.
    g.user = sub(app, "user", "User management");
    g.user_add = sub(*g.user, "add", "Create a new user");
    g.user_add->add_option("USERNAME", m.user_add.username, "Username for the new account")->required();
    g.add_password = g.user_add->add_option("--password", m.user_add_password,
                                            "Password (prompted interactively if omitted)")->type_name("PASSWORD");
    g.add_name = g.user_add->add_option("--name", m.user_add_name, "Display name (defaults to username)")
                     ->type_name("NAME");
    g.add_email = g.user_add->add_option("--email", m.user_add_email, "Email address")->type_name("EMAIL");
    g.user_add->add_flag("--admin", m.user_add.admin, "Grant all permissions");
    g.user_list = sub(*g.user, "list", "List all users");
    g.user_list->add_flag("--json", m.user_list.json, "Output as JSON");
    g.user_reset = sub(*g.user, "reset-pw", "Reset a user's password");
    g.user_reset->add_option("USERNAME", m.user_reset.username, "Username")->required();
    g.reset_password = g.user_reset->add_option("--password", m.user_reset_password,
                                                "New password (prompted interactively if omitted)")
                           ->type_name("PASSWORD");

    g.db = sub(app, "db", "Database operations");
    g.db_backup = sub(*g.db, "backup", "Backup the SQLite database");
    g.db_backup->add_option("OUTPUT_PATH", m.db_backup.output_path, "Path to write backup file")->required();
    g.db_migrate = sub(*g.db, "migrate", "Run pending migrations");
    g.db_info = sub(*g.db, "info", "Show database stats");
    g.db_info->add_flag("--json", m.db_info.json, "Output as JSON");
    g.db_restore = sub(*g.db, "restore", "Restore a backup as the catalogue of a stopped server");
    g.db_restore->add_option("BACKUP_PATH", m.db_restore.backup_path, "Backup file written by db backup")->required();

    g.config_group = sub(app, "config", "Configuration operations");
    g.config_show = sub(*g.config_group, "show", "Show current configuration");
    g.config_show->add_flag("--json", m.config_show.json, "Output as JSON");
    g.config_show->add_flag("--no-redact", m.config_show.no_redact,
                            "Show sensitive values (API keys, JWT secret) unredacted");

    g.import = sub(app, "import",
                   "Import a local directory of book files into the object store through the ingest pipeline "
                   "(hash, dedupe, metadata, covers)");
    g.import->add_option("DIR", m.import.dir, "Directory to walk for book files")->required();
    // Written like an option but required: an import without --library ends as a parse error.
    g.import->add_option("--library", m.import.library, "Target library ID")->type_name("LIBRARY")->required();
    g.path_id = g.import->add_option("--path-id", m.import_path_id,
                                     "Target library path (label) ID; defaults to the library's first path")
                    ->type_name("PATH_ID");
    g.import->add_flag("--dry-run", m.import.dry_run, "Say what the import would do with each file (import, restore, skip as a duplicate, fail) without modifying anything");

    g.gc = sub(app, "gc", "Delete orphaned objects (objects with no matching DB row)");
    g.gc->add_flag("--dry-run", m.gc.dry_run, "Log orphans instead of deleting them");

    g.exported = sub(app, "export",
                     "Export a library's books: id, library id, title, subtitle, publisher, published date, "
                     "ISBN-13, ISBN-10, page count, language, description and date added");
    g.exported->add_option("LIBRARY_ID", m.exported.library_id, "Library ID to export")->required();
    // Any other value, "CSV" in capitals included, fails while parsing, so extract has only two
    // values to tell apart.
    g.exported->add_option("--format", m.export_format, "Output format [default: json] [possible: json, csv]")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"json", "csv"}));
    g.output = g.exported->add_option("--output", m.export_output, "Output file path (default: stdout)")
                   ->type_name("OUTPUT");
    g.exported->add_flag("--include-metadata", m.exported.include_metadata,
                         "Add each book's authors (tags, categories and series are not exported)");
}

// The count decides, not the value, so an option typed with an empty text stays distinct from one
// left out.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    if (option->count() == 0) return std::nullopt;
    return value;
}

// The same test for numbers: a typed `--port 0` gives 0, while no --port gives an empty optional.
template <class T>
std::optional<T> given_number(const CLI::Option* option, T value) {
    if (option->count() == 0) return std::nullopt;
    return value;
}

// Expects a successful parse and no incomplete group. At most one top-level command can have been
// parsed, so the order of the outer branches does not matter.
Cli extract(const Grammar& g, Matches& m) {
    Cli cli;
    cli.config = given(g.config, m.config);
    cli.data_dir = given(g.data_dir, m.data_dir);
    cli.verbose = m.verbose;
    if (g.serve->parsed()) {
        cli.command = Serve{given_number(g.port, m.port)};
    } else if (g.health->parsed()) {
        cli.command = m.health;
    } else if (g.scan->parsed()) {
        m.scan.library_id = given_number(g.scan_id, m.scan_library_id);
        cli.command = m.scan;
    } else if (g.user->parsed()) {
        if (g.user_add->parsed()) {
            m.user_add.password = given(g.add_password, m.user_add_password);
            m.user_add.name = given(g.add_name, m.user_add_name);
            m.user_add.email = given(g.add_email, m.user_add_email);
            cli.command = User{m.user_add};
        } else if (g.user_list->parsed()) {
            cli.command = User{m.user_list};
        } else {
            // Reached without a test of its own: the group is known to hold a command, and the
            // other two are ruled out above. A new user command needs its branch before this one.
            m.user_reset.password = given(g.reset_password, m.user_reset_password);
            cli.command = User{m.user_reset};
        }
    } else if (g.db->parsed()) {
        // Migrate has no options, so an empty record is made on the spot. As with the user group,
        // the last branch, here info, takes what remains.
        if (g.db_backup->parsed()) cli.command = Db{m.db_backup};
        else if (g.db_migrate->parsed()) cli.command = Db{DbMigrate{}};
        else if (g.db_restore->parsed()) cli.command = Db{m.db_restore};
        else cli.command = Db{m.db_info};
    } else if (g.config_group->parsed()) {
        cli.command = Config{m.config_show};
    } else if (g.import->parsed()) {
        m.import.path_id = given_number(g.path_id, m.import_path_id);
        cli.command = m.import;
    } else if (g.gc->parsed()) {
        cli.command = m.gc;
    } else if (g.exported->parsed()) {
        // The check on --format leaves only "json" besides "csv".
        m.exported.format = m.export_format == "csv" ? ExportFormat::Csv : ExportFormat::Json;
        m.exported.output = given(g.output, m.export_output);
        cli.command = m.exported;
    }
    return cli;
}

// A group typed without one of its commands.
const CLI::App* incomplete_group(const Grammar& g) {
    for (const CLI::App* group : {g.user, g.db, g.config_group}) {
        // Called without a filter, get_subcommands lists the commands that were parsed, not those
        // declared, so empty means that none was typed.
        if (group->parsed() && group->get_subcommands().empty()) return group;
    }
    return nullptr;
}

}  // namespace

// Fills either `cli`, or the exit status with the text to print. It neither prints nor exits
// itself, which is left to Cli::parse.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    // Starts at 1 because the first element is the program's own name, not an argument. The
    // message uses the same count, so the first real argument is argument 1.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!text::is_valid_utf8(args[i])) {
            outcome.exit_status = 2;
            outcome.err = "error: argument " + std::to_string(i) + " is not valid UTF-8\n"
                          "Run with --help for more information.\n";
            return outcome;
        }
    }
    auto grammar = std::make_unique<Grammar>();
    Matches matches;
    build(*grammar, matches);

    // Holds pointers into the strings of `args`, which outlive the parse. The one extra place
    // reserved is for the command name, put in when `args` is empty so that the parser still finds
    // a program name.
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(a.c_str());
    if (argv.empty()) argv.push_back(command_name);
    std::ostringstream out, err;
    try {
        grammar->app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 writes help and version text to `out` and errors to `err`, and returns its own
        // code. Zero is kept and every other code becomes 2, such as the 106 for a missing
        // required argument.
        const int code = grammar->app.exit(e, out, err);
        outcome.exit_status = code == 0 ? 0 : 2;
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }
    // Must come before extract, whose last branches would otherwise take a bare `user` for a
    // password reset and a bare `db` for info.
    if (const CLI::App* group = incomplete_group(*grammar)) {
        outcome.exit_status = 2;
        outcome.err = group->help(command_name);
        return outcome;
    }
    outcome.cli = extract(*grammar, matches);
    return outcome;
}

// Returns only when there is a record to run. Otherwise it ends the process with the outcome's
// status, so callers need no error path for bad arguments, help or version.
Cli Cli::parse(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    ParseOutcome outcome = parse_command_line(args);
    if (outcome.cli) return std::move(*outcome.cli);
    std::cout << outcome.out << std::flush;
    std::cerr << outcome.err << std::flush;
    std::exit(outcome.exit_status);
}

}  // namespace folioark::app::cli
