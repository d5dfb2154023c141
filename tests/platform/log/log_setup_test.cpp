// The start-up logging set-up: which level each kind of target gets from the environment,
// and whether the lines carry colour.

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <string>

namespace folioark::log {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

struct Levels {
    Level own;       // an event of the API library
    Level bin;       // the executable's serve sequence
    Level outside;   // a component that is not ours
    Level trace;     // the HTTP request trace
    Level protocol;  // the HTTP protocol layer
};

struct SetupCase {
    const char* name;
    Env env;
    bool verbose;
    Levels expected;
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class LogSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(LogSetup, LevelsPerTarget) {
    const SetupCase& c = GetParam();
    const Filter filter = logging_setup(c.verbose, lookup(c.env)).filter;
    EXPECT_EQ(filter.level_for("folioark_api::kobo::sync"), c.expected.own);
    EXPECT_EQ(filter.level_for("folioark::commands::serve"), c.expected.bin);
    EXPECT_EQ(filter.level_for("sqlite_pool"), c.expected.outside);
    EXPECT_EQ(filter.level_for(std::string(request_trace_target)), c.expected.trace);
    EXPECT_EQ(filter.level_for(std::string(http_protocol_target) + "::conn"), c.expected.protocol);
}

constexpr Level T = Level::Trace, D = Level::Debug, I = Level::Info, W = Level::Warn, E = Level::Error;

INSTANTIATE_TEST_SUITE_P(
    Table, LogSetup,
    ::testing::Values(
        SetupCase{"Defaults", {}, false, {I, I, I, I, W}},
        SetupCase{"LogLevelMovesEveryOwnTarget", {{"LOG_LEVEL", "debug"}}, false, {D, D, I, I, W}},
        SetupCase{"RootLevelMovesOnlyOutsiders", {{"ROOT_LOG_LEVEL", "warn"}}, false, {I, I, W, I, W}},
        SetupCase{"VerboseOverridesEverything",
                  {{"LOG_LEVEL", "error"}, {"ROOT_LOG_LEVEL", "error"}, {"SPDLOG_LEVEL", "error"}},
                  true,
                  {D, D, D, D, D}},
        SetupCase{"ValidFilterVariableDecidesAlone",
                  {{"SPDLOG_LEVEL", "warn,folioark_api=trace"}, {"LOG_LEVEL", "debug"}},
                  false,
                  {T, W, W, W, W}},
        SetupCase{"InvalidFilterVariableIsIgnored",
                  {{"SPDLOG_LEVEL", "folioark_api=loud"}, {"LOG_LEVEL", "error"}},
                  false,
                  {E, E, I, I, W}},
        SetupCase{"NonUtf8RootLevelCountsAsUnset", {{"ROOT_LOG_LEVEL", "warn\xff"}}, false, {I, I, I, I, W}},
        SetupCase{"UnknownOwnLevelFallsToTheRoot",
                  {{"LOG_LEVEL", "chatty"}, {"ROOT_LOG_LEVEL", "warn"}},
                  false,
                  {W, W, W, I, W}}),
    [](const auto& info) { return std::string(info.param.name); });

// A level variable whose text is no level word is reported, so init_logging can say so;
// nothing is reported when the built filter is not used at all.
TEST(LogSetupText, LevelTextsThatNameNoLevelAreReported) {
    using Unknown = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        Env env;
        bool verbose;
        Unknown reported;
    };
    const std::vector<Case> cases = {
        {"levels in any case", {{"LOG_LEVEL", "DEBUG"}, {"ROOT_LOG_LEVEL", "warning"}}, false, {}},
        {"own level misspelt", {{"LOG_LEVEL", "loud"}}, false, {{"LOG_LEVEL", "loud"}}},
        {"both misspelt", {{"LOG_LEVEL", "loud"}, {"ROOT_LOG_LEVEL", "quiet"}}, false,
         {{"ROOT_LOG_LEVEL", "quiet"}, {"LOG_LEVEL", "loud"}}},
        {"empty text", {{"ROOT_LOG_LEVEL", ""}}, false, {{"ROOT_LOG_LEVEL", ""}}},
        {"verbose uses neither", {{"LOG_LEVEL", "loud"}}, true, {}},
        {"a valid filter variable uses neither", {{"LOG_LEVEL", "loud"}, {"SPDLOG_LEVEL", "warn"}}, false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logging_setup(c.verbose, lookup(c.env)).unknown_levels, c.reported) << c.name;
    }
}

TEST(LogSetupText, BuiltFilterListsEntriesInOrder) {
    EXPECT_EQ(logging_setup(false, lookup({{"LOG_LEVEL", "debug"}})).filter_text,
              "info,folioark_core=debug,folioark_api=debug,folioark_media=debug,folioark_metadata=debug,"
              "folioark_stomp=debug,folioark=debug,folioark_http::trace=info,folioark_platform::http=warn");
}

TEST(LogSetupColour, OnlyOnATerminalAndUnlessNoColorHasAValue) {
    EXPECT_TRUE(logging_setup(false, lookup({}), true).output.color);
    EXPECT_TRUE(logging_setup(false, lookup({{"NO_COLOR", ""}}), true).output.color);
    EXPECT_FALSE(logging_setup(false, lookup({{"NO_COLOR", "1"}}), true).output.color);
    EXPECT_FALSE(logging_setup(true, lookup({{"NO_COLOR", "yes"}}), true).output.color);
    // A pipe or a file gets plain lines whatever the environment says.
    EXPECT_FALSE(logging_setup(false, lookup({}), false).output.color);
    EXPECT_FALSE(logging_setup(true, lookup({}), false).output.color);
}

// Log lines go to standard error, never to standard output where command results go; the
// colour option chosen at set-up is obeyed.
TEST(LogSetupColour, LinesGoToStderrWithTheChosenColour) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    init(Filter(Level::Info), OutputOptions{.color = true});
    info("folioark_api::test", "coloured line", {{"book_id", 7}});
    init(Filter(Level::Info), OutputOptions{.color = false});
    info("folioark_api::test", "plain line");
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::string std_out = ::testing::internal::GetCapturedStdout();
    init(Filter(Level::Info));
    EXPECT_EQ(std_out, "");

    const std::size_t coloured = out.find("coloured line");
    const std::size_t plain = out.find("plain line");
    ASSERT_NE(coloured, std::string::npos) << out;
    ASSERT_NE(plain, std::string::npos) << out;
    EXPECT_NE(out.substr(0, coloured).find("\x1b["), std::string::npos) << out;
    const std::size_t plain_start = out.rfind('\n', plain);
    EXPECT_EQ(out.substr(plain_start, plain - plain_start).find("\x1b["), std::string::npos) << out;
    EXPECT_NE(out.find("folioark_api::test: coloured line book_id=7"), std::string::npos) << out;
}

}  // namespace
}  // namespace folioark::log
