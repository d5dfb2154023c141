// The layered loader against real files in a temporary directory and a hand-made
// environment: file lookup and extension probing, precedence of files and variables,
// the data directory, the bookdrop fix-up, the refusals and the warnings of unknown keys.

#include "config/app_config.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace folioark::config {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory tree and a LoadEnvironment filled in by hand, then runs
// AppConfig::load() on the two. A test writes files with write(), adds variables with set(), and
// looks at the result through load() or load_error(). Both read env_ as it stands at the call, so
// a test can load, add one more source and load again to see what that source changes.
class ConfigLoader : public ::testing::Test {
protected:
    // The folder name carries two random numbers, so test processes running at the same time do
    // not write into each other's files.
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("folioark-config-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "data");
        env_.working_dir = root_ / "work";
        env_.path_exists = [](const std::string&) { return false; };
    }
    // GoogleTest calls this after a failed assertion too, so the folder goes away however the test
    // ends.
    void TearDown() override { fs::remove_all(root_); }

    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

    // Makes the parent folders first, because opening an ofstream does not create them. Writing a
    // name again replaces the earlier content.
    void write(const std::string& relative, std::string_view text) const {
        fs::create_directories((root_ / relative).parent_path());
        // Binary mode keeps the bytes exactly as given, which the byte order mark test needs. The
        // temporary stream closes at the end of this statement, so the text is on disk before the
        // next load().
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }

    // Appends without looking for an earlier entry of the same name. A test that tries several
    // values for one variable therefore clears env_.variables between them.
    void set(std::string name, std::string value) { env_.variables.emplace_back(std::move(name), std::move(value)); }

    // The default argument means no command line options, leaving only env_ and the files to
    // decide the result.
    AppConfig load(LoadOptions options = {}) const { return AppConfig::load(options, env_); }

    // Returns the message of a ConfigError, or empty text when the load succeeds, so comparing
    // with an expected message also fails if nothing was refused. An exception of another type is
    // not caught here and fails the test by itself.
    std::string load_error(LoadOptions options = {}) const {
        try {
            AppConfig::load(options, env_);
        } catch (const ConfigError& e) {
            return e.what();
        }
        return "";
    }

    // Points the data-directory file at our temporary data folder.
    void use_data_dir() { set("FOLIOARK__APP__PATH_CONFIG", path("data")); }

    // Holds work/, which serves as the working directory, and data/, which is the data directory
    // only after use_data_dir().
    fs::path root_;
    // Passed to the loader in place of the real process environment; tests change it directly
    // where set() is not enough.
    LoadEnvironment env_;
};

// The bookdrop default is /bookdrop, but path_exists says nothing is there, so the loader places
// it under the data directory: /app/data plus /bookdrop.
TEST_F(ConfigLoader, NothingConfiguredGivesDefaultsWithTheBookdropInTheDataDirectory) {
    const AppConfig config = load();
    EXPECT_EQ(config.server.port, 6060);
    EXPECT_EQ(config.server.listen_address, "0.0.0.0");
    EXPECT_EQ(config.app.path_config, "/app/data");
    EXPECT_EQ(config.app.bookdrop_folder, "/app/data/bookdrop");
    // Comparing with a second call works because the generated secret stays the same for the life
    // of the process.
    EXPECT_EQ(config.app.jwt_secret, default_jwt_secret());
}

// Each step adds a stronger source and leaves the weaker ones in place, so the value falls 512,
// 300, 200, 100. The order of the steps matters: with the single-name variable set first, the
// later ones would show no change.
TEST_F(ConfigLoader, ConnectionCapHasADefaultAFileKeyAndBothVariables) {
    EXPECT_EQ(load().server.max_connections, 512u);
    write("work/config.toml", "[server]\nmax_connections = 300\n");
    EXPECT_EQ(load().server.max_connections, 300u);
    set("FOLIOARK__SERVER__MAX_CONNECTIONS", "200");
    EXPECT_EQ(load().server.max_connections, 200u);
    set("FOLIOARK_MAX_CONNECTIONS", "100");  // the single name is laid over the prefixed one
    EXPECT_EQ(load().server.max_connections, 100u);
}

// The file still holds its own address at the second load, so the new value shows the variable
// winning over it.
TEST_F(ConfigLoader, ListenAddressFromTheFileOrTheVariable) {
    write("work/config.toml", "[server]\nlisten_address = \"127.0.0.2\"\n");
    EXPECT_EQ(load().server.listen_address, "127.0.0.2");
    set("FOLIOARK_LISTEN_ADDRESS", "127.0.0.1");
    EXPECT_EQ(load().server.listen_address, "127.0.0.1");
}

// Only an IP address can be bound; anything else is refused as the other settings are, naming
// the key and its source, before the server gets as far as its bind.
TEST_F(ConfigLoader, ListenAddressMustBeAnIpAddress) {
    for (const std::string accepted : {"0.0.0.0", "127.0.0.1", "::", "::1", "fe80::1"}) {
        // set() only appends, so the address of the previous round would otherwise still be in the
        // list.
        env_.variables.clear();
        set("FOLIOARK_LISTEN_ADDRESS", accepted);
        EXPECT_EQ(load().server.listen_address, accepted);
    }
    // Shared beginning of the message; the refused value in quotes and its source in parentheses
    // are added at each check.
    const std::string expected = "server.listen_address: expected an IP address (0.0.0.0 for every interface, "
                                 "127.0.0.1 for this machine only), got ";
    // Covers a plain word, a host name that would need a lookup, an address with a port, a leading
    // blank and a first number above 255. The empty text shows that a variable set to nothing
    // counts as a value and does not fall back to the default.
    for (const std::string refused : {"not-an-ip", "localhost", "127.0.0.1:6060", "", " 127.0.0.1", "256.0.0.1"}) {
        env_.variables.clear();
        set("FOLIOARK_LISTEN_ADDRESS", refused);
        EXPECT_EQ(load_error(), expected + "\"" + refused + "\" (FOLIOARK_LISTEN_ADDRESS)") << refused;
    }
    // With no variable left, the file supplies the address, and the message has to name the file's
    // path as the source.
    env_.variables.clear();
    write("work/config.toml", "[server]\nlisten_address = \"my-host\"\n");
    EXPECT_EQ(load_error(), expected + "\"my-host\" (" + path("work/config.toml") + ")");
}

// Endpoints are overridden one by one. The file moves two, the variable then wins for the one both
// set (port 2 over port 1), and an endpoint named by neither keeps its default.
TEST_F(ConfigLoader, ProviderEndpointsDefaultToTheRealServicesAndCanBeMoved) {
    const AppConfig defaults = load();
    EXPECT_EQ(defaults.metadata.endpoints.google_books, "https://www.googleapis.com");
    EXPECT_EQ(defaults.metadata.endpoints.ranobedb, "https://ranobedb.org/api/v0/");
    write("work/config.toml", "[metadata.endpoints]\ngoogle_books = \"http://127.0.0.1:8123\"\nduckduckgo = \"http://127.0.0.1:1\"\n");
    set("FOLIOARK__METADATA__ENDPOINTS__DUCKDUCKGO", "http://127.0.0.1:2");
    const AppConfig moved = load();
    EXPECT_EQ(moved.metadata.endpoints.google_books, "http://127.0.0.1:8123");
    EXPECT_EQ(moved.metadata.endpoints.duckduckgo, "http://127.0.0.1:2");
    EXPECT_EQ(moved.metadata.endpoints.lubimyczytac, "https://lubimyczytac.pl");
}

TEST_F(ConfigLoader, BookdropStaysWhenSomethingExistsThere) {
    // Says yes to this one spelling only, which is enough to keep the default folder where it is.
    env_.path_exists = [](const std::string& p) { return p == "/bookdrop"; };
    EXPECT_EQ(load().app.bookdrop_folder, "/bookdrop");
    // Nothing exists from here on, so the value below can stay only because its trailing slash
    // makes it differ from the default text.
    env_.path_exists = [](const std::string&) { return false; };
    set("BOOKDROP_FOLDER", "/bookdrop/");
    EXPECT_EQ(load().app.bookdrop_folder, "/bookdrop/");  // only the exact default moves
}

// Every supported format, each giving the same three keys.
struct FormatCase {
    // The extension selects the parser and also becomes the name of the test.
    const char* file;
    const char* text;
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.file; }

// Joins the directory fixture with a parameter, so a case can use write() and load() as the plain
// tests do.
class ConfigFormats : public ConfigLoader, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ConfigFormats, ReadsSectionsNestedTablesAndTypes) {
    // No path is given to load(), so the file must be found by probing for "config" in the working
    // directory; it is the only file there.
    write(std::string("work/") + GetParam().file, GetParam().text);
    const AppConfig config = load();
    EXPECT_EQ(config.server.port, 7070);
    EXPECT_TRUE(config.app.remote_auth.enabled);
    EXPECT_EQ(config.app.remote_auth.header_user, "X-User");
    EXPECT_EQ(config.storage.prefix, "lib");
}

// The texts differ on purpose in how they spell the same values. YAML's 0x1B9E is 4096 + 2816 +
// 144 + 14 = 7070, RON's 7_070 has a digit separator, and the INI text uses both = and a colon.
// The RON case adds a nested comment and a raw string, and the JSON5 string is broken by a
// backslash and newline that must vanish to leave "lib". A new format needs the same four values
// to pass the shared test.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFormats,
    ::testing::Values(
        FormatCase{"config.toml",
                   "[server]\nport = 7070\n[app.remote_auth]\nenabled = true\nheader_user = \"X-User\"\n"
                   "[storage]\nprefix = 'lib'\n"},
        FormatCase{"config.json",
                   R"({"server":{"port":7070},"app":{"remote_auth":{"enabled":true,"header_user":"X-User"}},)"
                   R"("storage":{"prefix":"lib"}})"},
        FormatCase{"config.yaml",
                   "server:\n  port: 7070\napp:\n  remote_auth:\n    enabled: true\n    header_user: X-User\n"
                   "storage: {prefix: lib}\n"},
        FormatCase{"config.yml", "server: {port: 0x1B9E}\napp: {remote_auth: {enabled: yes, header_user: 'X-User'}}\n"
                                 "storage: {prefix: \"lib\"}\n"},
        FormatCase{"config.ini",
                   "; comment\n[server]\nport = 7070\n\n[app.remote_auth]\nenabled = on\nheader_user = \"X-User\"\n"
                   "[storage]\nprefix: lib\n"},
        FormatCase{"config.ron",
                   "#![enable(implicit_some)]\n(server: (port: 7_070), app: (remote_auth: RemoteAuthConfig("
                   "enabled: true, header_user: \"X-User\",)), /* a /* nested */ comment */ storage: {\"prefix\": r#\"lib\"#})\n"},
        FormatCase{"config.json5",
                   "// comment\n{server: {port: +7070,}, app: {remote_auth: {enabled: true, header_user: 'X-User'}},"
                   " /* block */ storage: {'prefix': \"l\\\nib\"},}\n"}),
    [](const auto& info) {
        // GoogleTest refuses a dot in a test name, so only the part after it is used: config.toml
        // gives "toml". Two cases with the same extension would clash.
        std::string name = info.param.file;
        return name.substr(name.find('.') + 1);
    });

// Typing happens in two steps: the YAML reader decides number, null or text from the spelling,
// then the field converts what it gets. That is why 1.10 loses its last zero in a text field.
TEST_F(ConfigLoader, YamlPlainScalarsAreTypedAndQuotedOnesAreText) {
    write("work/config.yaml",
          "app:\n  version: 1.10\n  jwt_secret: '0123'\n  setup_token: ~\nstorage:\n  cache_max_bytes: 1.9\n"
          "  presigned_downloads: 'yes'\n");
    const AppConfig config = load();
    EXPECT_EQ(config.app.version, "1.1");       // a float, shortest form
    EXPECT_EQ(config.app.jwt_secret, "0123");   // quoted keeps its zero
    EXPECT_FALSE(config.app.setup_token);       // null is unset
    // A float given to a whole number field loses its fraction: 1.9 becomes 1, with no rounding up
    // to 2.
    EXPECT_EQ(config.storage.cache_max_bytes, 1u);
    // Quotes make this text, yet the boolean field still accepts the word "yes".
    EXPECT_TRUE(config.storage.presigned_downloads);
}

// Covers RON notation with no direct match in the tree: Some(x) reads as x, None as unset, a
// character as text of length one, and a tuple fills a record by position.
TEST_F(ConfigLoader, RonOptionsVariantsAndTuples) {
    write("work/config.ron",
          "(app: (setup_token: Some(\"t\"), version: info, disk_type: 'S', oidc: (issuer: None)),\n"
          " server: (compression: (false, 0x800)), storage: (cache_max_bytes: 1.9e0, backend: \"sp\\u{61}ces\"))");
    const AppConfig config = load();
    EXPECT_EQ(config.app.setup_token, "t");
    EXPECT_EQ(config.app.version, "info");  // a bare variant name reads as its text
    EXPECT_EQ(config.app.disk_type, "S");
    EXPECT_FALSE(config.app.oidc.issuer);
    EXPECT_FALSE(config.server.compression.enabled);
    // Second place of the tuple, 0x800, which is 8 * 256 = 2048.
    EXPECT_EQ(config.server.compression.min_response_size, 2048u);
    EXPECT_EQ(config.storage.cache_max_bytes, 1u);
    EXPECT_EQ(config.storage.backend, "spaces");
}

// The backticks and "64-bit integer" in the message show that -5 arrived as a number. Had the
// file's values been turned into text first, the message would show "-5" in quotes, as it does for
// variables.
TEST_F(ConfigLoader, FileValuesKeepTheirTypeForConversion) {
    write("work/config.toml", "[storage]\ncache_max_bytes = -5\n");
    EXPECT_EQ(load_error(), "storage.cache_max_bytes: expected an unsigned integer, got 64-bit integer `-5` (" +
                                path("work/config.toml") + ")");
}

TEST_F(ConfigLoader, JsonIntegerBeyond64BitsIsRefusedAsUnsigned) {
    // The number is 2^64, one more than an unsigned 64-bit integer can hold. The parser has to
    // keep it exactly for the message to print all its digits; a float would have been accepted
    // and capped.
    write("work/config.json", R"({"storage":{"max_concurrency":18446744073709551616}})");
    EXPECT_NE(load_error().find("storage.max_concurrency: expected an unsigned integer, got 128-bit integer `18446744073709551616`"),
              std::string::npos);
}

// The two ports differ, so the result tells which file decided.
TEST_F(ConfigLoader, TomlIsPreferredOverYamlInTheSameDirectory) {
    write("work/config.toml", "[server]\nport = 1111\n");
    write("work/config.yaml", "server: {port: 2222}\n");
    EXPECT_EQ(load().server.port, 1111);
}

// Neither port is used: the bare "config" has no format to read it by, and its presence keeps
// config.toml from being tried. The load still succeeds with the default, unlike a path named by
// the operator, which is refused.
TEST_F(ConfigLoader, AFileNamedExactlyConfigBlocksProbing) {
    write("work/config", "[server]\nport = 1111\n");
    write("work/config.toml", "[server]\nport = 2222\n");
    EXPECT_EQ(load().server.port, 6060);
}

// The path exists exactly as given, so the loader must report its extension and not go on to
// settings.conf.toml, which would have loaded.
TEST_F(ConfigLoader, AFileWithAnUnsupportedExtensionBlocksProbing) {
    write("etc/settings.conf", "[server]\nport = 1111\n");
    write("etc/settings.conf.toml", "[server]\nport = 2222\n");
    EXPECT_NE(load_error({.config_path = path("etc/settings.conf")}).find("no configuration format"), std::string::npos);
}

// Both files fit the name without extension; 3333 can only come from the RON one.
TEST_F(ConfigLoader, RonIsProbedBeforeJson5) {
    write("etc/settings.json5", "{server: {port: 4444}}");
    write("etc/settings.ron", "(server: (port: 3333))");
    EXPECT_EQ(load({.config_path = path("etc/settings")}).server.port, 3333);
}

// The YAML file stays on disk when the JSON one is added, so the change from 3333 to 4444 shows
// that json is tried before yaml.
TEST_F(ConfigLoader, ExplicitFileProbesExtensionsInOrder) {
    write("etc/settings.yaml", "server: {port: 3333}\n");
    EXPECT_EQ(load({.config_path = path("etc/settings")}).server.port, 3333);
    write("etc/settings.json", R"({"server":{"port":4444}})");
    EXPECT_EQ(load({.config_path = path("etc/settings")}).server.port, 4444);
    // A dotted name keeps its dot and gains the extension.
    write("etc/settings.local.toml", "[server]\nport = 5555\n");
    EXPECT_EQ(load({.config_path = path("etc/settings.local")}).server.port, 5555);
}

// "Relative" means relative to env_.working_dir, not to the directory the test program runs in.
// The option is tried with the full file name, the variable without its extension, so probing
// works from there too.
TEST_F(ConfigLoader, RelativeExplicitFileIsTakenFromTheWorkingDirectory) {
    write("work/sub/mine.toml", "[server]\nport = 3333\n");
    EXPECT_EQ(load({.config_path = "sub/mine.toml"}).server.port, 3333);
    set("FOLIOARK_CONFIG_PATH", "sub/mine");
    // Called without options, so only the variable can lead to the file.
    EXPECT_EQ(load().server.port, 3333);
}

TEST_F(ConfigLoader, NoWorkingDirectoryMeansNoRelativeFiles) {
    write("work/config.toml", "[server]\nport = 1111\n");
    // An absent working directory is a valid state: the file exists but is not looked for, and the
    // default port remains.
    env_.working_dir.reset();
    EXPECT_EQ(load().server.port, 6060);
}

// The weakest file sets three keys, the next one two of them and the strongest only one. Each file
// thus decides exactly one of the values checked below; a merge that replaced whole sections would
// lose backend and bucket.
TEST_F(ConfigLoader, FilesMergeKeyByKeyStrongestLast) {
    // Needed for data/config.yaml to be found; the data directory is /app/data otherwise.
    use_data_dir();
    write("work/config.toml", "[storage]\nbackend = \"spaces\"\nbucket = \"first\"\nregion = \"eu-1\"\n");
    write("data/config.yaml", "storage:\n  bucket: second\n  region: eu-2\n");
    write("etc/explicit.json", R"({"storage":{"region":"eu-3"}})");
    const AppConfig config = load({.config_path = path("etc/explicit.json")});
    EXPECT_EQ(config.storage.backend, "spaces");
    EXPECT_EQ(config.storage.bucket, "second");
    EXPECT_EQ(config.storage.region, "eu-3");
}

// One row of the precedence table: which sources offer a port, and the port that must win.
struct Precedence {
    const char* name;
    // Added in the order written. The row with two names lists the stronger one first, so a loader
    // that simply took the last entry would fail it.
    std::vector<std::pair<std::string, std::string>> variables;
    // Adds a file with port 5000, which differs from the default 6060, so falling back to the file
    // and falling back to the default can be told apart.
    bool with_file;
    int expected_port;
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const Precedence& c, std::ostream* os) { *os << c.name; }

class ConfigPrecedence : public ConfigLoader, public ::testing::WithParamInterface<Precedence> {};

TEST_P(ConfigPrecedence, StrongestSourceWins) {
    if (GetParam().with_file) write("work/config.toml", "[server]\nport = 5000\n");
    for (const auto& [name, value] : GetParam().variables) set(name, value);
    EXPECT_EQ(load().server.port, GetParam().expected_port);
}

// The last row holds the byte 0xff, which is not valid UTF-8. A single-name variable like that is
// passed over and the file's 5000 remains, while a prefixed variable with such a value fails the
// load, as the failure table further down shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigPrecedence,
    ::testing::Values(Precedence{"FileOverDefault", {}, true, 5000},
                    Precedence{"PrefixedOverFile", {{"FOLIOARK__SERVER__PORT", "7000"}}, true, 7000},
                    Precedence{"SingleNameOverPrefixed",
                               {{"FOLIOARK_PORT", "8000"}, {"FOLIOARK__SERVER__PORT", "7000"}}, true, 8000},
                    Precedence{"PrefixedInAnyCase", {{"folioark__Server__PORT", "7001"}}, false, 7001},
                    Precedence{"NonUtf8SingleNameIsUnset", {{"FOLIOARK_PORT", "80\xff"}}, true, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

// Two underscores separate the levels and a single one belongs to the name, so
// REMOTE_AUTH__HEADER_NAME reaches remote_auth.header_name.
TEST_F(ConfigLoader, LowerCasePrefixedVariableSetsTheKey) {
    set("folioark__app__version", "9.9");
    set("FOLIOARK__APP__REMOTE_AUTH__HEADER_NAME", "X-Name");
    const AppConfig config = load();
    EXPECT_EQ(config.app.version, "9.9");
    EXPECT_EQ(config.app.remote_auth.header_name, "X-Name");
}

// "Unchanged" means no trimming and no treating of empty text as unset. Conversion to the field's
// type still happens, so "Yes" and "+8080" become true and 8080.
TEST_F(ConfigLoader, SingleNameVariablesAreTakenUnchanged) {
    set("ALLOWED_ORIGINS", "");
    set("REMOTE_AUTH_ENABLED", "Yes");
    set("FOLIOARK_PORT", "+8080");
    set("JWT_SECRET", "");
    set("OIDC_CLIENT_SECRET", " s3cret ");
    set("CACHE_MAX_BYTES", "1024");
    const AppConfig config = load();
    // Empty text replaces the default "*"; it does not bring it back.
    EXPECT_EQ(config.app.cors.allowed_origins, "");
    EXPECT_TRUE(config.app.remote_auth.enabled);
    EXPECT_EQ(config.server.port, 8080);
    EXPECT_EQ(config.app.jwt_secret, "");
    EXPECT_EQ(config.app.oidc.client_secret, " s3cret ");
    EXPECT_EQ(config.storage.cache_max_bytes, 1024u);
}

// The metadata keys and their single-name variables are read, and the configuration reference
// lists each with its variable in one row, as it does every other key of the table.
TEST_F(ConfigLoader, MetadataKeysAreReadAndDocumented) {
    set("GOOGLE_BOOKS_API_KEY", "g-key");
    set("COMICVINE_API_KEY", "cv-key");
    set("AUDIBLE_DOMAIN", "co.uk");
    EXPECT_EQ(load().metadata.goodreads_api_key, "zq8-m3tw5nrf0hy6vbe2lcp4ajd1ug") << "the built-in key";
    set("GOODREADS_API_KEY", "gr-key");
    const AppConfig config = load();
    EXPECT_EQ(config.metadata.google_books_api_key, "g-key");
    EXPECT_EQ(config.metadata.comicvine_api_key, "cv-key");
    EXPECT_EQ(config.metadata.audible_domain, "co.uk");
    EXPECT_EQ(config.metadata.goodreads_api_key, "gr-key");

    // Reads the document from the source tree, so this test depends on that file as well as on the
    // loader: renaming a key or variable means changing both.
    std::ifstream in(fs::path(FOLIOARK_SOURCE_DIR) / "docs/reference/configuration.md");
    // Stops here if the file cannot be opened; going on would report four missing rows and hide
    // the real cause.
    ASSERT_TRUE(in) << "the configuration reference";
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) {
        // Keeps table rows whose first cell starts with a backtick, which leaves out headings and
        // separator lines.
        if (line.starts_with("| `")) rows.push_back(line);
    }
    const std::pair<const char*, const char*> documented[] = {{"`metadata.google_books_api_key`", "`GOOGLE_BOOKS_API_KEY`"},
                                                              {"`metadata.comicvine_api_key`", "`COMICVINE_API_KEY`"},
                                                              {"`metadata.audible_domain`", "`AUDIBLE_DOMAIN`"},
                                                              {"`metadata.goodreads_api_key`", "`GOODREADS_API_KEY`"}};
    for (const auto& [key, variable] : documented) {
        const bool found = std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            // Matches the first two cells with exactly one blank on either side of the bars, so
            // padding the columns of the table would break the match.
            return row.starts_with(std::string("| ") + key + " | " + variable + " |");
        });
        EXPECT_TRUE(found) << key << " with " << variable;
    }
}

// One variable with a value that must stop the load, and the text the error has to contain.
struct EnvFailure {
    const char* name;
    const char* variable;
    const char* value;
    // Compared as a part of the message, so words around it may differ.
    const char* message_part;
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const EnvFailure& c, std::ostream* os) { *os << c.name; }

class ConfigEnvFailure : public ConfigLoader, public ::testing::WithParamInterface<EnvFailure> {};

TEST_P(ConfigEnvFailure, FailsTheWholeLoad) {
    set(GetParam().variable, GetParam().value);
    // The load runs a second time for the failure output, which then shows the message actually
    // given.
    EXPECT_NE(load_error().find(GetParam().message_part), std::string::npos) << load_error();
}

// Each row is a value that might be expected to pass: a trailing blank is not trimmed, 70000 lies
// above 65535, an empty boolean is not read as false, and a unit after a size is not understood.
// The last row never reaches a field, so its message names the variable and no key.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigEnvFailure,
    ::testing::Values(
        EnvFailure{"PortWithTrailingBlank", "FOLIOARK_PORT", "8080 ",
                   R"(server.port: expected an integer from 1 to 65535, got "8080 " (FOLIOARK_PORT))"},
        EnvFailure{"PortOutOfRange", "FOLIOARK_PORT", "70000",
                   R"(server.port: expected an integer from 1 to 65535, got "70000" (FOLIOARK_PORT))"},
        EnvFailure{"EmptyBoolean", "REMOTE_AUTH_ENABLED", "", R"(app.remote_auth.enabled: expected a boolean, got "" (REMOTE_AUTH_ENABLED))"},
        EnvFailure{"SizeWithUnit", "CACHE_MAX_BYTES", "10GB", R"(storage.cache_max_bytes: expected an unsigned integer, got "10GB" (CACHE_MAX_BYTES))"},
        EnvFailure{"PrefixedNotUnicode", "FOLIOARK__APP__PATH_CONFIG", "/a\xff",
                   "FOLIOARK__APP__PATH_CONFIG does not hold valid Unicode"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigLoader, DataDirectoryVariablesAndOption) {
    // Three files with different versions: app.version tells which directory was searched, and
    // path_config tells which one was recorded.
    write("a/config.toml", "[app]\nversion = \"from-a\"\n");
    write("b/config.toml", "[app]\nversion = \"from-b\"\n");
    write("c/config.toml", "[app]\nversion = \"from-c\"\n");
    set("FOLIOARK__APP__PATH_CONFIG", path("a"));
    set("APP_PATH_CONFIG", path("b"));
    // The file is looked for under the prefixed variable's directory, the record takes the other.
    AppConfig config = load();
    EXPECT_EQ(config.app.version, "from-a");
    EXPECT_EQ(config.app.path_config, path("b"));
    EXPECT_EQ(config.app.bookdrop_folder, path("b") + "/bookdrop");
    // The variables are still set, so the option is seen to win over both for the search and the
    // record alike.
    config = load({.data_dir = path("c")});
    EXPECT_EQ(config.app.version, "from-c");
    EXPECT_EQ(config.app.path_config, path("c"));
}

TEST_F(ConfigLoader, WorkingDirectoryFileMovesTheDataDirectoryButNotTheSearch) {
    write("work/config.toml", "[app]\npath_config = \"/d\"\n");
    const AppConfig config = load();
    EXPECT_EQ(config.app.path_config, "/d");
    // The bookdrop folder follows the final path_config, here the one from the file, not the
    // directory used to look for files.
    EXPECT_EQ(config.app.bookdrop_folder, "/d/bookdrop");
}

// The three leading bytes are the UTF-8 byte order mark, which must go before the TOML parser sees
// the text. The stray byte 0xff is replaced by U+FFFD, written in UTF-8 as EF BF BD, so the load
// goes on.
TEST_F(ConfigLoader, ByteOrderMarkAndInvalidUtf8AreTolerated) {
    write("work/config.toml", "\xEF\xBB\xBF[app]\nversion = \"v\xff\"\n");
    EXPECT_EQ(load().app.version, "v\xEF\xBF\xBD");
}

// The section header lacks its closing bracket. Only the path is checked, so the parser's own
// wording is free to change.
TEST_F(ConfigLoader, AFileThatDoesNotParseNamesTheFile) {
    write("work/config.toml", "[server\nport = 1\n");
    const std::string error = load_error();
    EXPECT_NE(error.find(path("work/config.toml")), std::string::npos) << error;
}

// The flaws are a trailing comma, a leading zero, an open list, a key without a value and a
// missing closing parenthesis. The last text is valid JSON, but a list at the top level cannot be
// a configuration.
TEST_F(ConfigLoader, MalformedDocumentsOfEachFormatFail) {
    for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"bad.json", R"({"server": {"port": 1,}})"},
             {"bad.json5", "{server: {port: 01}}"},
             {"bad.yaml", "server: [1, 2\n"},
             {"bad.ini", "[server]\nport\n"},
             {"bad.ron", "(server: (port: 1)"},
             {"top.json", "[1, 2]"}}) {
        write("etc/" + file, text);
        EXPECT_NE(load_error({.config_path = path("etc/" + file)}).find(path("etc/" + file)), std::string::npos)
            << file;
    }
}

// ---- files named by the operator, and keys that name nothing ---------------------------

struct NamedFileFailure {
    // Becomes the test name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* file;       // relative to the test root; written when `text` is set
    const char* text;
    bool by_variable;       // FOLIOARK_CONFIG_PATH instead of --config
    // Compared in full together with the path and the way the file was named, so a change of
    // wording in the loader has to be made here too.
    const char* message;    // after "configuration file {path} "
};

void PrintTo(const NamedFileFailure& c, std::ostream* os) { *os << c.name; }

class ConfigNamedFile : public ConfigLoader, public ::testing::WithParamInterface<NamedFileFailure> {};

// Starting on the defaults instead would open another catalogue in another data directory.
TEST_P(ConfigNamedFile, FailsTheLoadNamingTheFileAndHowItWasNamed) {
    const NamedFileFailure& c = GetParam();
    if (c.text) write(c.file, c.text);
    const std::string given = path(c.file);
    LoadOptions options;
    if (c.by_variable) set("FOLIOARK_CONFIG_PATH", given);
    else options.config_path = given;
    // The path must appear as the operator gave it, with no extension added by probing.
    EXPECT_EQ(load_error(options), fmt::format("configuration file {} {} ({})", given, c.message,
                                               c.by_variable ? "FOLIOARK_CONFIG_PATH" : "--config"));
}

// The row without an extension shows that a probe that finds nothing is refused like a wrong full
// name. The list of formats in the last message is in probing order.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigNamedFile,
    ::testing::Values(NamedFileFailure{"MissingByOption", "etc/missing.toml", nullptr, false, "does not exist"},
                      NamedFileFailure{"MissingByVariable", "etc/missing.toml", nullptr, true, "does not exist"},
                      NamedFileFailure{"MissingWithoutExtension", "etc/missing", nullptr, false, "does not exist"},
                      NamedFileFailure{"UnsupportedExtension", "etc/settings.conf", "[server]\nport = 1111\n", false,
                                       "has an extension that is no configuration format (toml, json, yaml, yml, ini, "
                                       "ron, json5)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Collects what capture() receives. It lives on the test's stack, so the sink has to be removed
// before the test returns.
struct Captured {
    std::vector<std::vector<std::pair<std::string, std::string>>> warnings;  // fields of each
};

// The log takes a plain function, which cannot hold state of its own, so the place to store
// warnings comes in through the context pointer.
void capture(const log::Event& event, void* context) {
    // Every warning of the loader: the unknown keys, and the values a later source hides.
    if (event.target != "folioark" || event.level != log::Level::Warn) return;
    // Must be the same type that was handed to add_sink(), since the cast is not checked.
    auto* captured = static_cast<Captured*>(context);
    auto& fields = captured->warnings.emplace_back();
    // Copies key and value into strings, so the record stays valid after the event is gone.
    for (const auto& field : event.fields) fields.emplace_back(std::string(field.key), field.value);
}

// Four misspellings and one correct key: the fifth source, STORAGE__BACKEND, must give no warning.
// An unknown section is reported once by its own name, not for the keys inside it.
TEST_F(ConfigLoader, UnknownKeysAreWarnedWithTheirSourceAndTheNearestKnownKey) {
    write("work/config.toml", "[server]\nprot = 8080\n[sever]\nport = 8081\n");
    set("FOLIOARK__SERVER__MAX_CONECTIONS", "5");
    set("FOLIOARK__SERVER_PORT", "7000");
    set("FOLIOARK__STORAGE__BACKEND", "local");
    Captured captured;
    // Added after the variables and removed right after the load, so only this load's warnings are
    // collected.
    const int sink = log::add_sink(&capture, &captured);
    const AppConfig config = load();
    log::remove_sink(sink);

    // The misspelled keys offered 8080, 8081 and 7000. A suggestion is only reported, not applied,
    // so the default stays.
    EXPECT_EQ(config.server.port, 6060);
    EXPECT_EQ(config.server.max_connections, 512u);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::string file = path("work/config.toml");
    // In the merged tree's order: a section's keys as its sources gave them, new sections after.
    EXPECT_EQ(captured.warnings,
              (std::vector<Fields>{
                  {{"key", "server.prot"}, {"source", file}, {"nearest_known_key", "server.port"}},
                  {{"key", "server.max_conections"}, {"source", "FOLIOARK__SERVER__MAX_CONECTIONS"},
                   {"nearest_known_key", "server.max_connections"}},
                  {{"key", "sever"}, {"source", file}, {"nearest_known_key", "server"}},
                  {{"key", "server_port"}, {"source", "FOLIOARK__SERVER_PORT"}, {"nearest_known_key", "server.port"}},
              }));
}

// A value that does not convert is hidden when a later source sets the same key: the load
// succeeds with the later value and warns of the hidden one, naming its source.
TEST_F(ConfigLoader, ABadValueUnderALaterSourceIsWarnedWithItsSource) {
    // Both values would stop the load if they stood alone; the variables below replace them, so
    // they are only reported.
    write("work/config.toml", "[server]\nport = \"abc\"\nlisten_address = \"nowhere\"\n");
    set("FOLIOARK__SERVER__MAX_CONNECTIONS", "many");
    set("FOLIOARK_MAX_CONNECTIONS", "9");
    set("FOLIOARK_PORT", "16471");
    set("FOLIOARK_LISTEN_ADDRESS", "127.0.0.1");
    Captured captured;
    const int sink = log::add_sink(&capture, &captured);
    const AppConfig config = load();
    log::remove_sink(sink);
    EXPECT_EQ(config.server.port, 16471);
    // Here the hidden value sits in the prefixed variable and the single name wins, so hiding
    // works between variables as well as over a file.
    EXPECT_EQ(config.server.max_connections, 9u);
    const std::string file = path("work/config.toml");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(captured.warnings,
              (std::vector<Fields>{
                  {{"problem", "server.port: expected an integer from 1 to 65535, got \"abc\" (" + file + ")"}},
                  {{"problem", "server.listen_address: expected an IP address (0.0.0.0 for every interface, 127.0.0.1 "
                               "for this machine only), got \"nowhere\" (" + file + ")"}},
                  {{"problem",
                    "server.max_connections: expected an unsigned integer, got \"many\" (FOLIOARK__SERVER__MAX_CONNECTIONS)"}},
              }));
}

// The opposite check to the two above: correct keys, nested ones included, must stay quiet whether
// they come from a file or a variable.
TEST_F(ConfigLoader, ACleanLoadWarnsOfNothing) {
    write("work/config.toml", "[server]\nport = 8080\n[app.remote_auth]\nenabled = true\n");
    set("FOLIOARK__METADATA__ENDPOINTS__GOODREADS", "http://127.0.0.1:1");
    Captured captured;
    const int sink = log::add_sink(&capture, &captured);
    // The result is dropped; only what the load logs matters here.
    load();
    log::remove_sink(sink);
    EXPECT_TRUE(captured.warnings.empty());
}

}  // namespace
}  // namespace folioark::config
