/*
 * These tests check how a log filter is built from directive text or by calls, how it picks the
 * level for a target, and what then reaches a sink. The first three work on a Filter of their own
 * and touch nothing shared. The last two install a filter for the whole process with init and
 * collect events through Captured, so they save the current filter first, and remove the sink and
 * restore the filter before they check the result.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace folioark::log {
namespace {

struct FilterCase {
    const char* why;
    const char* directives;
    const char* target;
    Level expected;
};

TEST(LogFilter, LevelForATargetComesFromTheLongestMatchingPrefixElseTheRoot) {
    // For folioark_api::kobo::sync both folioark_api and folioark_api::kobo match, and the longer
    // one decides, wherever it stands in the text. A target without a level gets Trace, and an
    // item that is only a level word sets the root.
    const FilterCase cases[] = {
        {"root only", "warn", "folioark_api::kobo::sync", Level::Warn},
        {"default root is info", "", "anything", Level::Info},
        {"longest prefix wins", "info,folioark_api=warn,folioark_api::kobo=debug", "folioark_api::kobo::sync", Level::Debug},
        {"longest prefix wins whatever the order", "folioark_api::kobo=debug,folioark_api=warn", "folioark_api::kobo::sync", Level::Debug},
        {"shorter prefix for a sibling module", "folioark_api=warn,folioark_api::kobo=debug", "folioark_api::books", Level::Warn},
        {"no matching directive falls back to the root", "error,folioark_api=trace", "folioark_core::db", Level::Error},
        {"a bare level anywhere sets the root", "folioark_api=trace,error", "folioark_stomp", Level::Error},
        {"exact target", "folioark_api::kobo=off", "folioark_api::kobo", Level::Off},
        {"a directive for folioark_bin does not match folioark", "folioark_bin=debug", "folioark", Level::Info},
        {"nor the serve sequence's target", "folioark_bin=debug", "folioark::commands::serve", Level::Info},
        {"a bare target name enables everything for it", "warn,folioark_media", "folioark_media::pdf", Level::Trace},
        {"a later directive for the same target replaces it", "folioark_api=warn,folioark_api=debug", "folioark_api", Level::Debug},
        {"levels in any case, blanks around items", " INFO , folioark_api=Warning ", "folioark_api::x", Level::Warn},
    };
    for (const auto& c : cases) {
        // Each case gets a new filter, so no directive carries over from the case before.
        Filter f;
        ASSERT_TRUE(f.parse(c.directives)) << c.why;
        EXPECT_EQ(f.level_for(c.target), c.expected) << c.why << ": " << c.target;
    }
}

TEST(LogFilter, MalformedDirectivesAreRefusedAndLeaveTheFilterAsItWas) {
    // Both levels differ from what the bad texts would set, so a half-applied text shows up.
    Filter f(Level::Warn);
    f.target("folioark_api", Level::Debug);
    // Two of these start with a valid item, info or debug. The root must still be Warn afterwards,
    // so parse may store nothing until the whole text has been accepted.
    for (const char* bad : {"info,folioark_api=loud", "=debug", "folioark_core=", "debug,folioark_media=verbose"}) {
        EXPECT_FALSE(f.parse(bad)) << bad;
        EXPECT_EQ(f.root_level(), Level::Warn) << bad;
        EXPECT_EQ(f.level_for("folioark_api::books"), Level::Debug) << bad;
    }
}

TEST(LogFilter, EnabledComparesTheEventLevelWithTheTargetsLevel) {
    Filter f(Level::Info);
    f.target("folioark_api::kobo", Level::Debug).target("hyper", Level::Off);
    // An event passes when it is at least as severe as its target's level: at Debug, a Debug event
    // passes and a Trace event does not.
    EXPECT_TRUE(f.enabled(Level::Debug, "folioark_api::kobo::sync"));
    EXPECT_FALSE(f.enabled(Level::Trace, "folioark_api::kobo::sync"));
    EXPECT_FALSE(f.enabled(Level::Debug, "folioark_api::books"));
    EXPECT_TRUE(f.enabled(Level::Info, "folioark_api::books"));
    EXPECT_FALSE(f.enabled(Level::Error, "hyper::proto")) << "off silences even errors";
    EXPECT_FALSE(f.enabled(Level::Off, "folioark_api::books")) << "Off is not an event level";
}

// Turns each event into one line of level, target, message and key=value fields, so a test can
// compare plain strings. The mutex covers adding a line; the tests read lines only after
// remove_sink.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Static, so that it can be registered as a plain function; self brings back the object given
    // to add_sink.
    static void sink(const Event& e, void* self) {
        auto* c = static_cast<Captured*>(self);
        std::string line = std::string(level_name(e.level)) + " " + std::string(e.target) + ": " + std::string(e.message);
        for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
        std::lock_guard g(c->mutex);
        c->lines.push_back(std::move(line));
    }
};

TEST(LogFilter, InstalledFilterDecidesWhichEventsReachTheSinks) {
    Filter saved = current_filter();
    Filter f(Level::Warn);
    f.target("folioark_api::kobo", Level::Debug);
    init(f);
    Captured captured;
    int id = add_sink(&Captured::sink, &captured);
    debug("folioark_api::kobo::sync", "sync started", {{"user_id", 7}});
    debug("folioark_api::books", "dropped: below warn");
    info("folioark_core::db", "dropped too");
    warn("folioark_core::db", "slow query", {{"ms", 1200}, {"sql", "SELECT 1"}});
    // The sink holds the address of captured, so it has to be removed before captured goes out of
    // scope.
    remove_sink(id);
    init(saved);
    EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                  "DEBUG folioark_api::kobo::sync: sync started user_id=7",
                                  "WARN folioark_core::db: slow query ms=1200 sql=SELECT 1",
                              }));
}

TEST(LogFilter, AMessageOrFieldTakenFromARequestIsCutToItsBound) {
    Filter saved = current_filter();
    init(Filter(Level::Info));
    Captured captured;
    int id = add_sink(&Captured::sink, &captured);
    const std::string huge(1 << 20, 'n');
    warn("folioark_api::auth", "Failed login for " + huge, {{"username", huge}, {"short", "kept"}});
    remove_sink(id);
    init(saved);
    // ASSERT leaves the test at once, so it comes after the sink is removed and the filter
    // restored.
    ASSERT_EQ(captured.lines.size(), 1u);
    // The ellipsis takes three bytes in UTF-8, so the cut text with its mark is exactly
    // max_logged_text_bytes long.
    const std::string cut = std::string(max_logged_text_bytes - 3, 'n') + "\u2026";
    // The bound applies to the message and to each field separately, and the level and target are
    // not counted. The 17 bytes of "Failed login for " use up part of the message's share, and the
    // short field after the long one is kept whole.
    EXPECT_EQ(captured.lines[0], "WARN folioark_api::auth: " + ("Failed login for " + huge).substr(0, max_logged_text_bytes - 3) +
                                     "\u2026 username=" + cut + " short=kept");
}

}  // namespace
}  // namespace folioark::log
