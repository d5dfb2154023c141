// Reading the key tree into AppConfig: conversions, record shapes, defaults and errors.

#include "config/app_config.hpp"
#include "config/config_formats.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace folioark::config {
namespace {

using V = ConfigValue;

// Builds the tree a parser would have produced, so a value of an exact kind can be tested without
// a file format in between. The dotted key is split into nested tables: "server.port" gives a
// table "server" holding "port".
ConfigValue tree_with(std::string_view key, ConfigValue value) {
    ConfigValue root = ConfigValue::make_table();
    root.set_path(key, std::move(value));
    return root;
}

// Reads strictly, without a list for skipped values, so the first value that does not convert is
// thrown. Empty text means the tree was read without error.
std::string error_of(const ConfigValue& root) {
    try {
        read_app_config(root);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "";
}

// Calls the reader directly, so none of the loader's later steps apply.
TEST(ConfigRecord, EmptyTreeGivesTheDefaults) {
    const AppConfig config = read_app_config(ConfigValue::make_table());
    EXPECT_EQ(config.app.path_config, "/app/data");
    // Stays at the plain default here; moving it into the data directory is done by
    // AppConfig::load(), not by the reader.
    EXPECT_EQ(config.app.bookdrop_folder, "/bookdrop");
    EXPECT_EQ(config.app.version, "development");
    EXPECT_EQ(config.app.cors.allowed_origins, "*");
    EXPECT_FALSE(config.app.remote_auth.enabled);
    EXPECT_TRUE(config.app.remote_auth.create_new_users);
    EXPECT_EQ(config.app.remote_auth.header_user, "Remote-User");
    // In the field this is a backslash, an s and a plus: a pattern for one or more blanks, not
    // literal text.
    EXPECT_EQ(config.app.remote_auth.groups_delimiter, "\\s+");
    EXPECT_FALSE(config.app.remote_auth.admin_group);
    EXPECT_EQ(config.app.disk_type, "LOCAL");
    EXPECT_FALSE(config.app.setup_token);
    EXPECT_FALSE(config.app.oidc.issuer);
    EXPECT_EQ(config.app.kobo_sync_page_size, 100u);
    // rfind with position 0 looks only at the start, so this checks the scheme and leaves the rest
    // of the address open.
    EXPECT_EQ(config.app.kobo_store_api_url.rfind("https://", 0), 0u);
    EXPECT_EQ(config.app.kobo_reading_services_url.rfind("https://", 0), 0u);
    EXPECT_EQ(config.server.port, 6060);
    EXPECT_TRUE(config.server.compression.enabled);
    EXPECT_EQ(config.server.compression.min_response_size, 1024u);
    EXPECT_FALSE(config.metadata.google_books_api_key);
    EXPECT_EQ(config.storage.backend, "local");
    EXPECT_EQ(config.storage.region, "us-east-1");
    EXPECT_EQ(config.storage.prefix, "");
    // 10 GiB: 10 * 1024 * 1024 * 1024.
    EXPECT_EQ(config.storage.cache_max_bytes, 10737418240ULL);
    EXPECT_EQ(config.storage.max_concurrency, 32u);
    EXPECT_FALSE(config.storage.presigned_downloads);
    EXPECT_EQ(config.storage.bookdrop_poll_seconds, 60u);
}

TEST(ConfigRecord, DefaultJwtSecretIsRandomHexSharedWithinTheProcess) {
    const std::string& secret = default_jwt_secret();
    // 32 bytes at two hex digits each. This has to be an ASSERT because substr(16, 16) below
    // throws on text shorter than 16 characters.
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A record built directly and one read from an empty tree must carry the same secret, or two
    // parts of one process could disagree about it.
    EXPECT_EQ(AppConfig{}.app.jwt_secret, secret);
    EXPECT_EQ(read_app_config(ConfigValue::make_table()).app.jwt_secret, secret);
    // Not a fixed pattern: 32 random bytes repeating a 16-digit group would be a broken source.
    EXPECT_NE(secret.substr(0, 16), secret.substr(16, 16));
}

// The re-executing death-test style starts a fresh process, which must make a secret of its own.
TEST(ConfigRecordProcess, EachProcessMakesItsOwnSecret) {
    // In this style the child runs the program again from the start and reaches this test by
    // itself. A plain fork would copy the secret already made in the parent, and the comparison
    // would fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* variable = "FOLIOARK_TEST_PARENT_SECRET";
    // Only the parent finds the variable absent and stores its secret. The child inherits it and
    // must leave it alone: overwriting it with its own secret would make the two equal below.
    if (!std::getenv(variable)) setenv(variable, default_jwt_secret().c_str(), 1);
    const std::string parent = std::getenv(variable);
    // Runs in the child, which reports through its exit code: 0 when its secret differs from the
    // parent's and has full length, 1 otherwise.
    EXPECT_EXIT(std::exit(default_jwt_secret() != parent && default_jwt_secret().size() == 64 ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    // Reached only by the parent, since the child has already exited; it keeps the variable from
    // leaking into later tests.
    unsetenv(variable);
}

// One value put at one key, with the outcome written as text so that numbers, booleans, strings
// and errors fit a single table.
struct Conversion {
    const char* name;
    const char* key;
    // Made with an exact kind, because text "0" and integer 0 take different paths through the
    // conversion and print differently in errors.
    ConfigValue value;
    std::string expected;  // the field read back as text, or the error message
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

// Covers only the keys used in the table. A case for another key needs a branch here, or it is
// compared with "?".
std::string field_text(const AppConfig& c, std::string_view key) {
    if (key == "server.port") return std::to_string(c.server.port);
    if (key == "server.compression.min_response_size") return std::to_string(c.server.compression.min_response_size);
    if (key == "storage.cache_max_bytes") return std::to_string(c.storage.cache_max_bytes);
    if (key == "app.remote_auth.enabled") return c.app.remote_auth.enabled ? "true" : "false";
    if (key == "app.jwt_secret") return c.app.jwt_secret;
    if (key == "app.version") return c.app.version;
    // The "set:" prefix keeps an optional that holds empty text apart from one that holds nothing.
    if (key == "app.setup_token") return c.app.setup_token ? "set:" + *c.app.setup_token : "unset";
    return "?";
}

class ConfigConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConfigConversion, ReadsOrFailsWithItsText) {
    const Conversion& c = GetParam();
    const ConfigValue root = tree_with(c.key, c.value);
    // The words ": expected " mark an error message and choose the check. An expected field text
    // containing them would be taken for an error.
    if (c.expected.find(": expected ") != std::string::npos) {
        EXPECT_EQ(error_of(root), c.expected);
    } else {
        EXPECT_EQ(field_text(read_app_config(root), c.key), c.expected);
    }
}

// The quotes around -1 belong to the message: the value was text. An integer would appear in
// backticks with its kind.
const std::string port_integer_error = R"(server.port: expected an integer from 1 to 65535, got "-1")";

// Text for a whole number may also be a boolean word, so "on" gives port 1. Floats are cut to the
// range instead of refused: 1.9 gives 1, -3.5 and NaN give 0, and 1e30 gives 2^64 - 1. Integers
// outside the range are errors, as with 4294967296, which is 2^32 and one too many for 32 bits.
// The 128-bit case widens before adding 1; in 64 bits the sum would wrap to 0 and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigConversion,
    ::testing::Values(
        Conversion{"BoolTextAnyCase", "app.remote_auth.enabled", V::make_text("YES"), "true"},
        Conversion{"BoolTextZero", "app.remote_auth.enabled", V::make_text("0"), "false"},
        Conversion{"BoolTextOff", "app.remote_auth.enabled", V::make_text("Off"), "false"},
        Conversion{"BoolFromNonZeroNumber", "app.remote_auth.enabled", V::make_float(0.5), "true"},
        Conversion{"BoolFromZeroInteger", "app.remote_auth.enabled", V::make_int(0), "false"},
        Conversion{"BoolRejectsOtherText", "app.remote_auth.enabled", V::make_text("maybe"),
                   R"(app.remote_auth.enabled: expected a boolean, got "maybe")"},
        Conversion{"BoolRejectsEmptyText", "app.remote_auth.enabled", V::make_text(""),
                   R"(app.remote_auth.enabled: expected a boolean, got "")"},
        Conversion{"BoolRejectsNull", "app.remote_auth.enabled", V::make_null(),
                   "app.remote_auth.enabled: expected a boolean, got unit value"},
        Conversion{"PortTextAtMaximum", "server.port", V::make_text("65535"), "65535"},
        Conversion{"PortTextPlusSign", "server.port", V::make_text("+80"), "80"},
        Conversion{"PortTextWordOn", "server.port", V::make_text("on"), "1"},
        Conversion{"PortFromBoolean", "server.port", V::make_bool(true), "1"},
        Conversion{"PortTextOverSixteenBits", "server.port", V::make_text("65536"),
                   R"(server.port: expected an integer from 1 to 65535, got "65536")"},
        Conversion{"PortTextNotANumber", "server.port", V::make_text("abc"),
                   R"(server.port: expected an integer from 1 to 65535, got "abc")"},
        Conversion{"PortTextMinus", "server.port", V::make_text("-1"), port_integer_error},
        // Port 0 would bind a port nobody is told of.
        Conversion{"PortZero", "server.port", V::make_int(0),
                   "server.port: expected an integer from 1 to 65535, got 64-bit integer `0`"},
        Conversion{"PortTextLeadingBlank", "server.port", V::make_text(" 80"),
                   R"(server.port: expected an integer from 1 to 65535, got " 80")"},
        Conversion{"PortTextTrailingBlank", "server.port", V::make_text("8080 "),
                   R"(server.port: expected an integer from 1 to 65535, got "8080 ")"},
        Conversion{"PortEmptyText", "server.port", V::make_text(""),
                   R"(server.port: expected an integer from 1 to 65535, got "")"},
        Conversion{"PortTextBeyondSixtyFourBits", "server.port", V::make_text("18446744073709551616"),
                   R"(server.port: expected an integer from 1 to 65535, got "18446744073709551616")"},
        Conversion{"ThirtyTwoBitRange", "server.compression.min_response_size", V::make_uint(4294967296ULL),
                   "server.compression.min_response_size: expected an unsigned 32 bit integer, got 64-bit unsigned "
                   "integer `4294967296`"},
        Conversion{"FloatTruncates", "storage.cache_max_bytes", V::make_float(1.9), "1"},
        Conversion{"NegativeFloatIsZero", "storage.cache_max_bytes", V::make_float(-3.5), "0"},
        Conversion{"NaNIsZero", "storage.cache_max_bytes", V::make_float(std::nan("")), "0"},
        Conversion{"HugeFloatSaturates", "storage.cache_max_bytes", V::make_float(1e30), "18446744073709551615"},
        Conversion{"NegativeInteger", "storage.cache_max_bytes", V::make_int(-5),
                   "storage.cache_max_bytes: expected an unsigned integer, got 64-bit integer `-5`"},
        Conversion{"IntegerAbove64Bits", "storage.cache_max_bytes",
                   V::make_uint128(static_cast<UInt128>(std::numeric_limits<std::uint64_t>::max()) + 1),
                   "storage.cache_max_bytes: expected an unsigned integer, got 128-bit integer "
                   "`18446744073709551616`"},
        Conversion{"SizeWithUnitText", "storage.cache_max_bytes", V::make_text("10GB"),
                   R"(storage.cache_max_bytes: expected an unsigned integer, got "10GB")"},
        Conversion{"TextFromInteger", "app.jwt_secret", V::make_int(12345), "12345"},
        Conversion{"TextFromNegativeInteger", "app.version", V::make_int(-7), "-7"},
        Conversion{"TextFromFloatShortest", "app.version", V::make_float(1.5), "1.5"},
        Conversion{"TextFromWholeFloat", "app.version", V::make_float(2.0), "2"},
        Conversion{"TextFromLargeFloatWithoutExponent", "app.version", V::make_float(1e21),
                   "1000000000000000000000"},
        Conversion{"TextFromBoolean", "app.version", V::make_bool(false), "false"},
        Conversion{"TextUntrimmed", "app.version", V::make_text("  1.0 "), "  1.0 "},
        Conversion{"TextRejectsTable", "app.version", V::make_table(),
                   "app.version: expected a string, got map"},
        Conversion{"TextRejectsSequence", "app.version", V::make_sequence(),
                   "app.version: expected a string, got sequence"},
        Conversion{"OptionalEmptyTextIsSet", "app.setup_token", V::make_text(""), "set:"},
        Conversion{"OptionalNullIsUnset", "app.setup_token", V::make_null(), "unset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigRecord, ErrorNamesTheOriginOfTheValue) {
    ConfigValue value = V::make_text("abc");
    // Set by hand here, as the loader does with a file path or variable name. The cases above have
    // no origin, and their messages end without parentheses.
    value.origin = "/etc/folioark/config.toml";
    EXPECT_EQ(error_of(tree_with("server.port", value)),
              R"(server.port: expected an integer from 1 to 65535, got "abc" (/etc/folioark/config.toml))");
}

// A section that is present must not reset the keys it leaves out. This is checked for a direct
// field, for a sibling record and for a record nested inside a section.
TEST(ConfigRecord, PartialSectionsKeepTheirOtherDefaults) {
    ConfigValue root = ConfigValue::make_table();
    root.set_path("server.port", V::make_int(8080));
    root.set_path("app.remote_auth.enabled", V::make_bool(true));
    AppConfig config = read_app_config(root);
    EXPECT_EQ(config.server.port, 8080);
    EXPECT_TRUE(config.server.compression.enabled);
    EXPECT_EQ(config.server.compression.min_response_size, 1024u);
    EXPECT_TRUE(config.app.remote_auth.enabled);
    EXPECT_EQ(config.app.remote_auth.header_name, "Remote-Name");
    EXPECT_TRUE(config.app.remote_auth.create_new_users);

    // A fresh tree whose only key lies two levels down: min_response_size stays 1024 although its
    // neighbour was set.
    ConfigValue compression = ConfigValue::make_table();
    compression.set_path("server.compression.enabled", V::make_bool(false));
    config = read_app_config(compression);
    EXPECT_FALSE(config.server.compression.enabled);
    EXPECT_EQ(config.server.compression.min_response_size, 1024u);
}

// Each value here would fail if it were converted: a list is no string and the text is no port.
// Reading without an exception is therefore the main check, and the default port confirms that
// "Port" was not taken for "port".
TEST(ConfigRecord, UnknownKeysAreNeverConverted) {
    ConfigValue root = ConfigValue::make_table();
    root.set_path("app.colour", V::make_sequence());
    root.set_path("logging.level", V::make_text("debug"));
    root.set_path("server.Port", V::make_text("not a number"));  // names match exactly
    const AppConfig config = read_app_config(root);
    EXPECT_EQ(config.server.port, 6060);
}

TEST(ConfigRecord, RecordAsSequenceIsReadByPosition) {
    // The record has one field, so the first element fills it and the second has nowhere to go and
    // is ignored.
    ConfigValue cors = V::make_sequence();
    cors.sequence.push_back(V::make_text("https://a.example"));
    cors.sequence.push_back(V::make_text("ignored: past the last field"));
    EXPECT_EQ(read_app_config(tree_with("app.cors", cors)).app.cors.allowed_origins, "https://a.example");

    // The opposite case, a list shorter than the record: the missing second place keeps its
    // default of 1024.
    ConfigValue compression = V::make_sequence();
    compression.sequence.push_back(V::make_bool(false));
    const AppConfig config = read_app_config(tree_with("server.compression", compression));
    EXPECT_FALSE(config.server.compression.enabled);
    EXPECT_EQ(config.server.compression.min_response_size, 1024u);
}

// Sequences written for the original records keep their meaning: the keys this server added
// (listen_address, trusted_proxies, ...) come after the original fields.
TEST(ConfigRecord, SequencesKeepTheOriginalPositionsWithAddedKeysAfterThem) {
    // The compression record is a list inside the list and is itself read by position. The address
    // comes third, after the two original fields; putting a new field before them would shift
    // every element.
    const AppConfig server = read_app_config(parse_json(R"({"server":[8080,[false,512],"127.0.0.1"]})"));
    EXPECT_EQ(server.server.port, 8080);
    EXPECT_FALSE(server.server.compression.enabled);
    EXPECT_EQ(server.server.compression.min_response_size, 512u);
    EXPECT_EQ(server.server.listen_address, "127.0.0.1");

    // The thirteen original fields of `app`, then the two added ones.
    const std::string original = R"("/data","/drop","1.0",["https://a.example"],[true],true,"0123456789abcdef0123456789abcdef",
        "NETWORK",[],"setup-token","https://store.example",25,"https://reading.example")";
    // Thirteen elements and no more, so the added fields must come out with their defaults.
    const AppConfig app = read_app_config(parse_json(R"({"app":[)" + original + "]}"));
    EXPECT_EQ(app.app.path_config, "/data");
    EXPECT_EQ(app.app.cors.allowed_origins, "https://a.example");
    EXPECT_TRUE(app.app.remote_auth.enabled);
    EXPECT_TRUE(app.app.force_disable_oidc);
    EXPECT_EQ(app.app.jwt_secret, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(app.app.disk_type, "NETWORK");
    EXPECT_EQ(app.app.setup_token, "setup-token");
    EXPECT_EQ(app.app.kobo_sync_page_size, 25u);
    EXPECT_EQ(app.app.kobo_reading_services_url, "https://reading.example");
    EXPECT_EQ(app.app.trusted_proxies, "");

    // Two further elements land in places fourteen and fifteen. Their order is part of the format,
    // so another new field belongs after them.
    const AppConfig added = read_app_config(parse_json(R"({"app":[)" + original + R"(,"10.0.0.1","192.168.0.0/16"]})"));
    EXPECT_EQ(added.app.trusted_proxies, "10.0.0.1");
    EXPECT_EQ(added.app.private_fetch_networks, "192.168.0.0/16");
}

// The message names the C++ struct, so renaming one changes what the user reads. Null is refused
// for a whole section, although it means "unset" for an optional field such as setup_token.
TEST(ConfigRecord, RecordOfTheWrongKindNamesTheStruct) {
    EXPECT_EQ(error_of(tree_with("app.cors", V::make_int(5))),
              "app.cors: expected struct CorsConfig, got integer `5`");
    EXPECT_EQ(error_of(tree_with("server", V::make_text("x"))),
              R"(server: expected struct ServerConfig, got "x")");
    EXPECT_EQ(error_of(tree_with("storage", V::make_null())),
              "storage: expected struct StorageConfig, got unit value");
}

// Passing a list changes how errors are handled: a value that does not convert is noted there, its
// field keeps the default and reading goes on. The good value between the two bad ones shows that
// one failure does not end the read.
TEST(ConfigRecord, LenientReadKeepsDefaultsForValuesThatDoNotConvert) {
    ConfigValue root = ConfigValue::make_table();
    root.set_path("server.port", V::make_text("abc"));
    root.set_path("app.setup_token", V::make_text("from-env"));
    root.set_path("app.remote_auth.enabled", V::make_text("maybe"));
    std::vector<std::string> skipped;
    const AppConfig config = read_app_config(root, &skipped);
    EXPECT_EQ(config.server.port, 6060);
    EXPECT_FALSE(config.app.remote_auth.enabled);
    EXPECT_EQ(config.app.setup_token, "from-env");
    // The count is asserted first because the lines below index into the list.
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_NE(skipped[0].find("server.port"), std::string::npos);
    EXPECT_NE(skipped[1].find("app.remote_auth.enabled"), std::string::npos);
}

// The result gives the names of the variables to set, not the configuration keys, in a fixed
// order. A setting holding only blanks counts as missing.
TEST(ConfigRecord, MissingS3SettingsInOrder) {
    StorageConfig storage;
    storage.endpoint = "https://s3.example";
    storage.bucket = " ";
    EXPECT_EQ(storage.missing_s3_settings(), (std::vector<std::string>{"SPACES_BUCKET", "SPACES_KEY", "SPACES_SECRET"}));
    storage.bucket = "books";
    // Three bytes in UTF-8, so the test for blanks has to look at code points and not just at
    // ASCII spaces and tabs.
    storage.key = "\xE3\x80\x80";  // ideographic space: blank too
    storage.secret = "s";
    EXPECT_EQ(storage.missing_s3_settings(), (std::vector<std::string>{"SPACES_KEY"}));
    storage.key = "k";
    EXPECT_TRUE(storage.missing_s3_settings().empty());
}

// The order is the configured folder, then TMPDIR, then /tmp. TMPDIR is taken from the
// LoadEnvironment passed in, so the real process environment plays no part.
TEST(ConfigRecord, CacheDirFallsBackToTmpdir) {
    AppConfig config;
    LoadEnvironment env;
    config.storage.cache_dir = "   ";
    EXPECT_EQ(config.cache_dir(env), "/tmp/folioark-cache");
    env.variables = {{"TMPDIR", "/var/tmp"}};
    EXPECT_EQ(config.cache_dir(env), "/var/tmp/folioark-cache");
    // An empty TMPDIR counts as set and does not lead back to /tmp. Joined with an empty base, the
    // folder name stands alone and is a relative path.
    env.variables = {{"TMPDIR", ""}};
    EXPECT_EQ(config.cache_dir(env), "folioark-cache");
    config.storage.cache_dir = " /srv/cache";  // used untrimmed
    EXPECT_EQ(config.cache_dir(env), " /srv/cache");
}

// The root is tried unset, holding only a tab, and filled. The first two both give the data
// directory, so a blank setting acts like a missing one.
TEST(ConfigRecord, LocalStorageRootFallsBackToTheDataDirectory) {
    AppConfig config;
    config.app.path_config = "/data";
    EXPECT_EQ(config.local_storage_root(), "/data");
    config.storage.local_root = "\t";
    EXPECT_EQ(config.local_storage_root(), "/data");
    config.storage.local_root = "/books";
    EXPECT_EQ(config.local_storage_root(), "/books");
}

}  // namespace
}  // namespace folioark::config
