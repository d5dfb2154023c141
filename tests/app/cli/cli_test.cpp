// The command line as a table: arguments in, the parsed record or the exit status out.

#include "app/cli/cli.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

namespace folioark::app::cli {
namespace {

// Checks how argument lists turn into a Cli record or an exit status, in three layers. The table
// feeds rows through run(), which parses in-process and hands back status, output and error text
// in a ParseOutcome, so a usage error does not end the test program. Two further tests pin the
// wording of help, version and group output and the stream it goes to. The last test calls
// Cli::parse itself, which ends the process on errors and on --version, so those calls run as
// death tests.
constexpr int parsed = -1;

// One row of the table. The check callback runs after a successful parse, so rows expecting an
// exit status leave it at the default, which does nothing.
struct CliCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    int status;                     // `parsed`, or the exit status
    std::function<void(const Cli&)> check = [](const Cli&) {};
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Puts the program name in front, because the parser expects a whole argv: {"db", "info"} is
// parsed as {"folioark", "db", "info"}.
ParseOutcome run(const std::vector<std::string>& args) {
    std::vector<std::string> full{"folioark"};
    full.insert(full.end(), args.begin(), args.end());
    return parse_command_line(full);
}

// Returns the chosen subcommand as T, which the caller must name since it cannot be deduced. The
// reference points into `cli`, so it is valid only as long as that record lives.
template <class T>
const T& command(const Cli& cli) {
    // EXPECT is used because the ASSERT macros expand to a plain `return;`, which does not compile
    // in a function that returns a value.
    EXPECT_TRUE(cli.command.has_value());
    EXPECT_TRUE(std::holds_alternative<T>(*cli.command));
    // With another alternative held, std::get throws std::bad_variant_access, and GoogleTest
    // reports that as a failure of the row.
    return std::get<T>(*cli.command);
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ParsesOrExits) {
    const CliCase& c = GetParam();
    const ParseOutcome outcome = run(c.args);
    // Exit statuses are not negative, so -1 cannot be confused with the 0 of help and version or
    // the 2 of a usage error.
    if (c.status != parsed) {
        EXPECT_FALSE(outcome.cli) << "parsed when it should have exited";
        EXPECT_EQ(outcome.exit_status, c.status) << outcome.err;
        // A usage error must also explain itself on the error stream. Rows with status 0 skip
        // this, as their text belongs on standard output.
        if (c.status == 2) {
            EXPECT_FALSE(outcome.err.empty());
        }
        return;
    }
    // Must be ASSERT: it leaves the test when nothing was parsed, before the next line
    // dereferences the empty result.
    ASSERT_TRUE(outcome.cli) << outcome.err;
    c.check(*outcome.cli);
}

// The lambda at the end makes the row's name part of the test name, as in
// Table/CommandLine.ParsesOrExits/ServeWithPort. Names must therefore be unique and hold only
// letters, digits and underscores, or GoogleTest rejects the suite.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CliCase{"NoArgumentsMeansServeLater", {}, parsed,
                [](const Cli& cli) {
                    // No subcommand leaves the field empty; the parser does not fill in a Serve by
                    // itself, so its caller has to treat empty as a case of its own.
                    EXPECT_FALSE(cli.command);
                    EXPECT_FALSE(cli.config);
                    EXPECT_FALSE(cli.data_dir);
                    EXPECT_FALSE(cli.verbose);
                }},
        CliCase{"ServeWithPort", {"serve", "--port", "8080"}, parsed,
                [](const Cli& cli) { EXPECT_EQ(command<Serve>(cli).port, 8080); }},
        CliCase{"ServeShortPortZero", {"serve", "-p", "0"}, parsed,
                [](const Cli& cli) { EXPECT_EQ(command<Serve>(cli).port, 0); }},
        CliCase{"ServeWithoutPort", {"serve"}, parsed, [](const Cli& cli) { EXPECT_FALSE(command<Serve>(cli).port); }},
        CliCase{"PortJoinedByEquals", {"serve", "--port=7000"}, parsed,
                [](const Cli& cli) { EXPECT_EQ(command<Serve>(cli).port, 7000); }},
        CliCase{"PortBeforeSubcommandIsUsage", {"--port", "8080"}, 2},
        CliCase{"PortAboveRange", {"serve", "-p", "65536"}, 2},
        CliCase{"PortNegative", {"serve", "-p", "-1"}, 2},
        CliCase{"PortNotANumber", {"serve", "-p", "abc"}, 2},
        CliCase{"GlobalOptionsAfterNestedCommand", {"db", "info", "--json", "-v", "-c", "/etc/app.toml"}, parsed,
                [](const Cli& cli) {
                    // Nested commands take two steps: the outer variant holds Db, and its action
                    // holds DbInfo. Here --json lands on DbInfo, while -v and -c, though written
                    // after `info`, land on the Cli record.
                    EXPECT_TRUE(std::get<DbInfo>(command<Db>(cli).action).json);
                    EXPECT_TRUE(cli.verbose);
                    EXPECT_EQ(cli.config, "/etc/app.toml");
                }},
        CliCase{"GlobalOptionsBeforeCommand", {"--data-dir", "/srv/lib", "-v", "gc", "--dry-run"}, parsed,
                [](const Cli& cli) {
                    // Global options written before the subcommand fill the same Cli fields as
                    // those written after it.
                    EXPECT_EQ(cli.data_dir, "/srv/lib");
                    EXPECT_TRUE(cli.verbose);
                    EXPECT_TRUE(command<Gc>(cli).dry_run);
                }},
        CliCase{"GroupAloneShowsItsHelpAsUsage", {"db"}, 2},
        CliCase{"UserGroupAlone", {"user"}, 2},
        CliCase{"DbStatsIsNotACommand", {"db", "stats"}, 2},
        CliCase{"DbBackupNeedsPath", {"db", "backup"}, 2},
        CliCase{"DbBackupPath", {"db", "backup", "/tmp/b.db"}, parsed,
                [](const Cli& cli) { EXPECT_EQ(std::get<DbBackup>(command<Db>(cli).action).output_path, "/tmp/b.db"); }},
        CliCase{"DbRestoreNeedsPath", {"db", "restore"}, 2},
        CliCase{"DbRestorePath", {"db", "restore", "/tmp/b.db"}, parsed,
                [](const Cli& cli) { EXPECT_EQ(std::get<DbRestore>(command<Db>(cli).action).backup_path, "/tmp/b.db"); }},
        CliCase{"DbMigrate", {"db", "migrate"}, parsed,
                [](const Cli& cli) { EXPECT_TRUE(std::holds_alternative<DbMigrate>(command<Db>(cli).action)); }},
        CliCase{"AbbreviatedCommand", {"ser"}, 2},
        CliCase{"AbbreviatedOption", {"scan", "--dry"}, 2},
        CliCase{"ScanWithNothing", {"scan"}, parsed,
                [](const Cli& cli) {
                    // A bare `scan` is no usage error: the parser accepts it with neither an id
                    // nor --all, and leaves that combination to whoever runs the command.
                    const Scan& scan = command<Scan>(cli);
                    EXPECT_FALSE(scan.library_id);
                    EXPECT_FALSE(scan.all);
                }},
        CliCase{"ScanIdAndAll", {"scan", "5", "--all"}, parsed,
                [](const Cli& cli) {
                    // An id together with --all is not a conflict to the parser; both values are
                    // kept.
                    EXPECT_EQ(command<Scan>(cli).library_id, 5);
                    EXPECT_TRUE(command<Scan>(cli).all);
                }},
        CliCase{"ScanIdNotANumber", {"scan", "five"}, 2},
        CliCase{"ExportDefaults", {"export", "3"}, parsed,
                [](const Cli& cli) {
                    const Export& e = command<Export>(cli);
                    EXPECT_EQ(e.library_id, 3);
                    // Json comes from the option's default, since the arguments name no format.
                    EXPECT_EQ(e.format, ExportFormat::Json);
                    EXPECT_FALSE(e.output);
                    EXPECT_FALSE(e.include_metadata);
                }},
        CliCase{"ExportCsvToFile", {"export", "3", "--format", "csv", "--output", "out.csv", "--include-metadata"},
                parsed,
                [](const Cli& cli) {
                    const Export& e = command<Export>(cli);
                    EXPECT_EQ(e.format, ExportFormat::Csv);
                    EXPECT_EQ(e.output, "out.csv");
                    EXPECT_TRUE(e.include_metadata);
                }},
        CliCase{"ExportFormatIsCaseSensitive", {"export", "3", "--format", "CSV"}, 2},
        CliCase{"ExportNeedsLibrary", {"export"}, 2},
        CliCase{"ImportNeedsLibraryOption", {"import", "./books"}, 2},
        CliCase{"ImportDefaults", {"import", "./books", "--library", "2"}, parsed,
                [](const Cli& cli) {
                    const Import& i = command<Import>(cli);
                    EXPECT_EQ(i.dir, "./books");
                    EXPECT_EQ(i.library, 2);
                    // A path id that was not given stays unset, so it can be told from a given one
                    // such as the 9 in the next row.
                    EXPECT_FALSE(i.path_id);
                    EXPECT_FALSE(i.dry_run);
                }},
        CliCase{"ImportAllOptions", {"import", "/b", "--library", "2", "--path-id", "9", "--dry-run"}, parsed,
                [](const Cli& cli) {
                    EXPECT_EQ(command<Import>(cli).path_id, 9);
                    EXPECT_TRUE(command<Import>(cli).dry_run);
                }},
        CliCase{"UserAddAdmin", {"user", "add", "alice", "--admin"}, parsed,
                [](const Cli& cli) {
                    const UserAdd& add = std::get<UserAdd>(command<User>(cli).action);
                    EXPECT_EQ(add.username, "alice");
                    EXPECT_TRUE(add.admin);
                    // Options left out stay empty, which the next row sets against a password
                    // given as "".
                    EXPECT_FALSE(add.password);
                    EXPECT_FALSE(add.name);
                    EXPECT_FALSE(add.email);
                }},
        CliCase{"UserAddEmptyPasswordIsGiven", {"user", "add", "bob", "--password", "", "--email", "b@x"}, parsed,
                [](const Cli& cli) {
                    const UserAdd& add = std::get<UserAdd>(command<User>(cli).action);
                    // An empty optional does not equal "", so this passes only if the parser kept
                    // the empty argument as a given value.
                    EXPECT_EQ(add.password, "");
                    EXPECT_EQ(add.email, "b@x");
                }},
        CliCase{"UserAddNeedsName", {"user", "add"}, 2},
        CliCase{"UserResetPw", {"user", "reset-pw", "carol", "--password", "n3w"}, parsed,
                [](const Cli& cli) {
                    const UserResetPw& reset = std::get<UserResetPw>(command<User>(cli).action);
                    EXPECT_EQ(reset.username, "carol");
                    EXPECT_EQ(reset.password, "n3w");
                }},
        CliCase{"UserListJson", {"user", "list", "--json"}, parsed,
                [](const Cli& cli) { EXPECT_TRUE(std::get<UserList>(command<User>(cli).action).json); }},
        CliCase{"ConfigShowFlags", {"config", "show", "--no-redact"}, parsed,
                [](const Cli& cli) {
                    const ConfigShow& show = std::get<ConfigShow>(command<Config>(cli).action);
                    EXPECT_TRUE(show.no_redact);
                    EXPECT_FALSE(show.json);
                }},
        CliCase{"HealthFlags", {"health", "--json", "--libs"}, parsed,
                [](const Cli& cli) {
                    EXPECT_TRUE(command<Health>(cli).json);
                    EXPECT_TRUE(command<Health>(cli).libs);
                    // The health flags are independent: asking for --libs does not switch on db.
                    EXPECT_FALSE(command<Health>(cli).db);
                }},
        CliCase{"UnknownCommand", {"frobnicate"}, 2},
        CliCase{"NotUtf8", {"import", "dir\xff", "--library", "1"}, 2},
        CliCase{"Help", {"--help"}, 0},
        CliCase{"NestedHelp", {"db", "backup", "-h"}, 0},
        CliCase{"Version", {"-V"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineTexts, HelpAndVersionGoToStandardOutput) {
    const ParseOutcome version = run({"--version"});
    // Compares the whole output, newline included, so a change of version number has to be made
    // here too.
    EXPECT_EQ(version.out, "folioark 0.1.0\n");
    EXPECT_TRUE(version.err.empty());

    const ParseOutcome help = run({"--help"});
    EXPECT_NE(help.out.find("Folioark eLibrary Server"), std::string::npos);
    // The help text names the environment variable that stands for the option; renaming it means
    // changing both.
    EXPECT_NE(help.out.find("Override data directory (env: FOLIOARK__APP__PATH_CONFIG)"), std::string::npos);
    EXPECT_NE(help.out.find("Import a local directory of book files"), std::string::npos);

    // Help after a subcommand describes that subcommand's own options, with the default and the
    // accepted values spelled out.
    const ParseOutcome nested = run({"export", "--help"});
    EXPECT_NE(nested.out.find("Output format [default: json] [possible: json, csv]"), std::string::npos) << nested.out;
}

// The table checks the status 2 of a lone group; this checks that its help goes to the error
// stream and leaves standard output empty.
TEST(CommandLineTexts, GroupAloneGetsItsOwnHelpOnStandardError) {
    const ParseOutcome outcome = run({"db"});
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("Database operations"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("backup"), std::string::npos);
}

TEST(CommandLineProcess, UsageErrorsExitWithTwoAndHelpWithZero) {
    const char* usage[] = {"folioark", "serve", "--port", "abc"};
    // EXPECT_EXIT runs the call in a child process, so its exit does not stop the test run. The
    // last argument is matched against standard error, which must name the option at fault.
    EXPECT_EXIT(Cli::parse(4, usage), ::testing::ExitedWithCode(2), "--port");
    const char* version[] = {"folioark", "--version"};
    EXPECT_EXIT(Cli::parse(2, version), ::testing::ExitedWithCode(0), "");
    const char* fine[] = {"folioark", "gc"};
    // A valid line has to return instead of exiting, so this call runs in the test process itself.
    EXPECT_TRUE(std::holds_alternative<Gc>(*Cli::parse(2, fine).command));
}

}  // namespace
}  // namespace folioark::app::cli
