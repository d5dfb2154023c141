// Every road that reads a magic shelf, over real HTTP: another user's costly public shelf is
// stopped by the shelf budget on each (the reason answered, never the heavy-read limit), a
// costly rule is refused when saved or previewed with its text, and an ordinary shelf is saved
// and read on every road. The table of roads is checked against the sources that read a
// shelf's rule, so a new road without a row fails.

#include "shelf_calls.hpp"

#include "core/auth/password.hpp"
#include "support/source_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <set>
#include <sstream>

namespace folioark::api::testing {
namespace {

using nlohmann::json;

using RoadAnswer = ShelfAnswer;

// One road: the source that reads the rule, and a request that makes it read shelf {id}.
struct Road {
    std::string source;
    std::string method;
    std::string path;
    bool opds = false;
};

// The roads that read a shelf named in the request. The counts also read every shelf the caller
// may see (leaving out one past its bound), and a Kobo sync its collections (the Kobo
// entitlements test, KoboEntitlements.AnotherUsersCostlyMagicShelfIsLeftOutPastItsSteps).
const std::vector<Road>& roads() {
    static const std::vector<Road> rows{
        {"src/api/browse/page.cpp", "GET", "/api/v1/books/page?size=50&facet=shelf:magic:{id}"},
        {"src/api/browse/page.cpp", "GET", "/api/v1/books/ids?scope=shelf:magic:{id}"},
        {"src/api/browse/facets.cpp", "GET", "/api/v1/books/facets?facet=shelf:magic:{id}"},
        {"src/api/browse/counts.cpp", "GET", "/api/v1/books/counts?facet=shelf:magic:{id}"},
        {"src/api/browse/sections.cpp", "GET", "/api/v1/books/sections/recently-added?facet=shelf:magic:{id}"},
        {"src/api/series/series.cpp", "GET", "/api/v1/series?facet=shelf:magic:{id}"},
        {"src/api/authors/listing.cpp", "GET", "/api/v1/authors/page?facet=shelf:magic:{id}"},
        {"src/api/statistics/library_stats.cpp", "GET", "/api/v1/library-stats/summary?facet=shelf:magic:{id}"},
        {"src/api/statistics/user_stats.cpp", "GET", "/api/v1/user-stats/book-length?facet=shelf:magic:{id}"},
        {"src/api/mobile/books.cpp", "GET", "/api/mobile/v1/books/magic-shelf/{id}"},
        {"src/api/opds/handlers.cpp", "GET", "/api/v1/opds/catalog?magicShelfId={id}", true},
    };
    return rows;
}
// The sources that read a rule on a road of their own, beside the table: the counts (each
// shelf the caller may see), the save and the preview, and the Kobo sync.
const std::set<std::string> other_roads{"src/api/browse/counts.cpp", "src/api/magic_shelves/magic_shelves.cpp",
                                        "src/service/kobo/entitlements.cpp"};

class MagicShelfRoads : public ::testing::Test {
protected:
    void SetUp() override {
        owner_id = app.add_user("owner", {});
        reader_id = app.add_user("reader", {"permission_access_opds"});
        owner = app.token_for(owner_id, "owner");
        reader = app.token_for(reader_id, "reader");
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO book (id, library_id, library_path_id) SELECT i, 1, 1 FROM n;"
            "INSERT INTO book_metadata (book_id, title, series_name, page_count) SELECT id, "
            "CASE id WHEN 1 THEN 'Dune' ELSE 'T' || id END, 'S' || (id % 50), 100 + id % 400 FROM book;"
            "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');" +
            fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, 1), ({}, 1);"
                        "INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES ({}, 'ereader', '{}');",
                        owner_id, reader_id, reader_id, core::auth::hash_password("opds-pass", 4)));
    }

    RoadAnswer call(const std::string& method, const std::string& path, const std::string& token,
                    std::optional<std::string> body = std::nullopt, bool opds = false) {
        if (opds) return shelf_call(app, method, path, {"-u", "ereader:opds-pass"}, body);
        return shelf_call(app, method, path, {"-H", "Authorization: Bearer " + token}, body);
    }
    RoadAnswer road(const Road& r, std::int64_t id) {
        return call(r.method, std::regex_replace(r.path, std::regex("\\{id\\}"), std::to_string(id)), reader, std::nullopt,
                    r.opds);
    }
    // A public shelf of the owner's, written as one stored before the checks of a save (or
    // saved before the catalogue grew).
    std::int64_t stored(const std::string& name, const std::string& rule) {
        app.script(fmt::format("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES ({}, '{}', '{}', 1);",
                               owner_id, name, rule));
        return app.runtime().block_on(app.db().read(
            [](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT MAX(id) FROM magic_shelf"); }));
    }

    AppFixture app;
    std::int64_t owner_id = 0, reader_id = 0;
    std::string owner, reader;
};

// Cheap steps, many of them: each book read against `n` page counts, none of which it has, so
// the shelf holds no book and steps (the same on every machine), or time, stop it.
std::string costly_rule(int n, int base) {
    json rules = json::array();
    for (int i = 0; i < n; ++i) rules.push_back(json{{"field", "pageCount"}, {"operator", "greater_than"}, {"value", base + i}});
    return json{{"join", "or"}, {"rules", rules}}.dump();
}

TEST_F(MagicShelfRoads, TheTableHoldsEverySourceThatReadsARule) {
    // Every call that reads a rule, outside the modules that define them.
    const std::vector<std::string> reads{"magic_shelf_books::read", "books::read", "check_cost(", "resolve_scope(",
                                         "resolve_statistics_scope(", "magic_shelf_context(", "compile_filter_json(",
                                         "magic_shelf_filter_sql(", "ShelfBudget"};
    std::set<std::string> found;
    const std::filesystem::path root = folioark::test::source_dir();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
        if (!entry.is_regular_file() || (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp")) continue;
        const std::string rel = std::filesystem::relative(entry.path(), root).string();
        if (rel.starts_with("src/core/query/magic_shelf_") || rel.starts_with("src/api/browse/scope.")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (const auto& call : reads) {
            if (source.find(call) != std::string::npos) found.insert(rel);
        }
    }
    std::set<std::string> tabled = other_roads;
    for (const auto& r : roads()) tabled.insert(r.source);
    EXPECT_EQ(found, tabled) << "a source reads a magic shelf's rule without a row in the table of roads, or a row's "
                                "source no longer reads one";
}

// Another user's public shelf whose rule costs more than the reader's read of it may: every
// road answers the budget's refusal with its reason, each on a rule of its own (so that each
// is stopped fresh, not left out for what it cost on another road), and the counts leave it
// out. Then, remembered, it is refused on every road again without running.
TEST_F(MagicShelfRoads, AnotherUsersCostlyShelfIsStoppedOnEveryRoad) {
    const std::string costly_reason = "its rule costs more than it may";
    for (std::size_t i = 0; i < roads().size(); ++i) {
        const Road& r = roads()[i];
        SCOPED_TRACE(r.path);
        const std::int64_t id = stored(fmt::format("costly {}", i), costly_rule(1500, 100000 + 10000 * static_cast<int>(i)));
        const auto answer = road(r, id);
        EXPECT_EQ(answer.status, 422) << answer.text.substr(0, 300);
        EXPECT_NE(answer.text.find(fmt::format("Magic shelf {} could not be read: {}", id, costly_reason)), std::string::npos)
            << answer.text.substr(0, 300);
    }
    const std::int64_t last = stored("costly counted", costly_rule(1500, 900000));
    const auto counts = call("GET", "/api/v1/books/counts", reader);
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    EXPECT_FALSE(counts.body["magicShelves"].contains(std::to_string(last))) << counts.text.substr(0, 300);
    EXPECT_EQ(counts.body["all"], 20000);
    // What each cost is remembered: every road refuses the first again at once.
    const std::int64_t first = last - static_cast<std::int64_t>(roads().size());
    for (const auto& r : roads()) {
        SCOPED_TRACE(r.path);
        const auto again = road(r, first);
        EXPECT_EQ(again.status, 422) << again.text.substr(0, 300);
        EXPECT_NE(again.text.find("its rule cost more than it may a short while ago"), std::string::npos)
            << again.text.substr(0, 300);
    }
}

// A costly rule is refused when saved or previewed, naming why; an ordinary one is saved and
// read on every road, its books as the rule says.
TEST_F(MagicShelfRoads, ACostlyRuleIsRefusedWhenSavedAndAnOrdinaryOneReadEverywhere) {
    // Within the size a saved rule may have.
    const std::string costly = costly_rule(1000, 100000);
    ASSERT_LE(costly.size(), 65536u);
    const std::string refusal = "Filter JSON costs too much to read: about ";
    const auto saved = call("POST", "/api/magic-shelves", owner,
                            json{{"name", "costly"}, {"filterJson", costly}, {"isPublic", true}}.dump());
    EXPECT_EQ(saved.status, 400) << saved.text.substr(0, 300);
    EXPECT_TRUE(saved.body.value("message", "").starts_with(refusal)) << saved.text.substr(0, 300);
    EXPECT_NE(saved.body.value("message", "").find("a public magic shelf may cost a read"), std::string::npos);
    const auto previewed = call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", costly}}.dump());
    EXPECT_EQ(previewed.status, 400) << previewed.text.substr(0, 300);
    EXPECT_TRUE(previewed.body.value("message", "").starts_with(refusal)) << previewed.text.substr(0, 300);

    const std::string dune = R"({"join":"or","rules":[{"field":"title","operator":"equals","value":"Dune"},)"
                             R"({"field":"pageCount","operator":"greater_than","value":498}]})";
    const auto preview = call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", dune}, {"sampleSize", 5}}.dump());
    ASSERT_EQ(preview.status, 200) << preview.text.substr(0, 300);
    // Dune, and the fifty books of 499 pages.
    EXPECT_EQ(preview.body["count"], 51) << preview.text.substr(0, 300);
    const auto made = call("POST", "/api/magic-shelves", owner,
                           json{{"name", "dune"}, {"filterJson", dune}, {"isPublic", true}}.dump());
    ASSERT_EQ(made.status, 201) << made.text.substr(0, 300);
    const auto id = made.body["id"].get<std::int64_t>();
    for (const auto& r : roads()) {
        SCOPED_TRACE(r.path);
        const auto answer = road(r, id);
        EXPECT_EQ(answer.status, 200) << answer.text.substr(0, 300);
    }
    EXPECT_EQ(road(roads()[0], id).body["page"]["totalElements"], 51);
    EXPECT_EQ(road(roads()[1], id).body.size(), 51u);
    EXPECT_EQ(road(roads()[9], id).body["page"]["totalElements"], 51);
    const auto feed = road(roads()[10], id).text;
    std::size_t entries = 0;
    for (auto at = feed.find("<entry>"); at != std::string::npos; at = feed.find("<entry>", at + 1)) ++entries;
    EXPECT_EQ(entries, 50u) << "a page of the feed";
    EXPECT_NE(feed.find("<opensearch:totalResults>51</opensearch:totalResults>"), std::string::npos) << feed.substr(0, 600);
    const auto counts = call("GET", "/api/v1/books/counts", reader);
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    EXPECT_EQ(counts.body["magicShelves"][std::to_string(id)], 51) << counts.text.substr(0, 300);
}

}  // namespace
}  // namespace folioark::api::testing
