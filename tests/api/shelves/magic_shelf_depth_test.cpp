// Magic-shelf rules at the depth and width the docs allow run on every route that reads them:
// the preview, the save, and another user's counts, lists and books of the saved public shelf.

#include "shelf_calls.hpp"

#include "core/query/magic_shelf_books.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "support/source_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace folioark::api::testing {
namespace {

using nlohmann::json;
namespace msf = core::query::magic_shelf_filter;
namespace books = core::query::magic_shelf_books;

using DepthAnswer = ShelfAnswer;

class MagicShelfDepth : public ::testing::Test {
protected:
    void SetUp() override {
        owner_id = app.add_user("owner", {});
        reader_id = app.add_user("reader", {});
        owner = app.token_for(owner_id, "owner");
        reader = app.token_for(reader_id, "reader");
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1);"
            "INSERT INTO book_metadata (book_id, title, series_name, series_number, page_count) VALUES "
            "(1, 'Dune', 'Dune', 1, 400), (2, 'Emma', NULL, NULL, 200);" +
            fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, 1), ({}, 1);", owner_id,
                        reader_id));
    }
    DepthAnswer call(const std::string& method, const std::string& path, const std::string& token,
                     std::optional<std::string> body = std::nullopt) {
        return shelf_call(app, method, path, {"-H", "Authorization: Bearer " + token}, body);
    }

    AppFixture app;
    std::int64_t owner_id = 0, reader_id = 0;
    std::string owner, reader;
};

// The heaviest rules the language has, each a subquery of its own.
json heavy_rules() {
    return json::array({
        json{{"field", "seriesPosition"}, {"operator", "equals"}, {"value", "next_unread"}},
        json{{"field", "readingProgress"}, {"operator", "in_between"}, {"valueStart", 0}, {"valueEnd", 100}},
        json{{"field", "authors"}, {"operator", "excludes_all"}, {"value", json::array({"Nobody"})}},
        json{{"field", "metadataPresence"}, {"operator", "not_equals"}, {"value", "personalRating"}},
        json{{"field", "pageCount"}, {"operator", "greater_than"}, {"value", 1}},
    });
}

// `depth` groups, each holding the heavy rules, `width` title rules and the next group.
json nested(int depth, int width, const std::string& join) {
    json inner;
    for (int level = depth; level >= 1; --level) {
        json group{{"type", "group"}, {"join", join}, {"rules", heavy_rules()}};
        for (int i = 0; i < width; ++i) {
            group["rules"].push_back(json{{"field", "title"}, {"operator", "not_equals"}, {"value", fmt::format("x{}", i)}});
        }
        if (!inner.is_null()) group["rules"].push_back(inner);
        inner = std::move(group);
    }
    return inner;
}

// Whether a rule's estimated cost over the catalogue a save judges it against fits what a
// public shelf (or one's own) may cost a read.
bool within_cost(const json& rule, bool is_public) {
    return msf::steps_per_book(msf::parse_filter_json(rule.dump())) * books::judged_books <=
           books::readers_bound(is_public).steps;
}

constexpr std::string_view costs_too_much = "Filter JSON costs too much to read: about ";

TEST_F(MagicShelfDepth, EveryDepthAndWidthTheDocsAllowRunsOnEveryRoute) {
    struct Shape {
        int depth;
        int width;
        bool saved;  // within the size a saved rule may have
    };
    // The widest groups the node bound leaves a tree of the deepest kind (a preview has no size
    // bound of its own), and those a saved rule's size leaves.
    const int node_wide = static_cast<int>(msf::max_filter_nodes) / msf::max_group_depth - 8;
    int byte_wide = 0;
    for (int low = 0, high = node_wide; low <= high;) {
        const int mid = (low + high) / 2;
        if (nested(msf::max_group_depth, mid, "and").dump().size() <= 65536) {
            byte_wide = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    ASSERT_GT(byte_wide, 0);
    // A shape within the cost a save allows is previewed and saved; one past it is refused with
    // the cost, and, stored as a rule saved before that bound was, still runs on every route
    // that reads it (the deepest statements around a rule are the counts').
    int refused = 0;
    std::int64_t stored = 100;
    for (const Shape shape : {Shape{1, 0, true}, Shape{2, 0, true}, Shape{8, 0, true}, Shape{msf::max_group_depth, 0, true},
                              Shape{msf::max_group_depth, byte_wide, true}, Shape{msf::max_group_depth, node_wide, false},
                              Shape{1, static_cast<int>(msf::max_filter_nodes) - 8, false}}) {
        for (const std::string join : {"and", "or"}) {
            SCOPED_TRACE(fmt::format("{} deep, {} wide, {}", shape.depth, shape.width, join));
            const json rule = nested(shape.depth, shape.width, join);
            const auto preview = call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", rule.dump()}}.dump());
            if (within_cost(rule, false)) {
                EXPECT_EQ(preview.status, 200) << preview.text.substr(0, 300);
            } else {
                EXPECT_EQ(preview.status, 400) << preview.text.substr(0, 300);
                EXPECT_TRUE(preview.body.value("message", "").starts_with(costs_too_much)) << preview.text.substr(0, 300);
            }
            if (!shape.saved) continue;
            const auto saved = call("POST", "/api/magic-shelves", owner,
                                    json{{"name", fmt::format("d{}w{}{}", shape.depth, shape.width, join)},
                                         {"filterJson", rule.dump()},
                                         {"isPublic", true}}
                                        .dump());
            std::int64_t id = 0;
            if (within_cost(rule, true)) {
                ASSERT_EQ(saved.status, 201) << saved.text.substr(0, 300);
                id = saved.body["id"].get<std::int64_t>();
            } else {
                ++refused;
                EXPECT_EQ(saved.status, 400) << saved.text.substr(0, 300);
                EXPECT_TRUE(saved.body.value("message", "").starts_with(costs_too_much)) << saved.text.substr(0, 300);
                id = ++stored;
                app.script(fmt::format("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES "
                                       "({}, {}, 'stored {}', '{}', 1);",
                                       id, owner_id, id, msf::validate_filter_json(rule)));
            }
            const auto counts = call("GET", "/api/v1/books/counts", reader);
            EXPECT_EQ(counts.status, 200) << counts.text.substr(0, 300);
            EXPECT_TRUE(counts.body["magicShelves"].contains(std::to_string(id))) << counts.text.substr(0, 300);
            EXPECT_EQ(call("GET", fmt::format("/api/v1/books?facet=shelf:magic:{}", id), reader).status, 200);
            EXPECT_EQ(call("GET", "/api/magic-shelves", reader).status, 200);
        }
    }
    EXPECT_GT(refused, 0) << "no shape the docs allow passed the cost a public shelf may have";
    // Every depth up to the bound previews while its cost fits (the first that fails is named).
    for (int depth = 1; depth <= msf::max_group_depth; ++depth) {
        const json rule = nested(depth, 0, "or");
        const auto preview = call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", rule.dump()}}.dump());
        if (preview.status != (within_cost(rule, false) ? 200 : 400)) {
            ADD_FAILURE() << "preview " << depth << " deep: " << preview.status << " " << preview.text;
            break;
        }
    }
    // One level more is refused, as documented.
    const auto deeper = call("POST", "/api/magic-shelves/preview", owner,
                             json{{"filterJson", nested(msf::max_group_depth + 1, 0, "and").dump()}}.dump());
    EXPECT_EQ(deeper.status, 400) << deeper.text;
}

// A public shelf stored before the bounds, nesting further than SQLite parses, compiles to no
// condition: other users' counts and lists still answer.
TEST_F(MagicShelfDepth, AStoredShelfBeyondTheBoundsBreaksNoOneElsesCounts) {
    std::string deep = R"({"field":"title","operator":"not_equals","value":"x"})";
    for (int i = 0; i < 40; ++i) {
        deep = fmt::format(R"({{"type":"group","join":"{}","rules":[{{"field":"pageCount","operator":"greater_than","value":1}},{}]}})",
                           i % 2 ? "and" : "or", deep);
    }
    app.script(fmt::format("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES ({}, 'deep', '{}', 1);",
                           owner_id, deep));
    EXPECT_EQ(call("GET", "/api/v1/books/counts", reader).status, 200);
    EXPECT_EQ(call("GET", "/api/magic-shelves", reader).status, 200);
    EXPECT_EQ(call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", deep}}.dump()).status, 400);
}

// Each group two inner groups of the other join, `depth` levels: nothing to splice, and twice
// the groups at each level. SQLite's planning of such a tree grows much faster than its size.
json branching(int depth, const std::string& join) {
    if (depth == 0) return json{{"field", "title"}, {"operator", "equals"}, {"value", "Dune"}};
    const std::string other = join == "and" ? "or" : "and";
    return json{{"type", "group"}, {"join", join}, {"rules", json::array({branching(depth - 1, other), branching(depth - 1, other)})}};
}

TEST_F(MagicShelfDepth, TooManyGroupsAreRefusedAndAStoredOneAddsNoCondition) {
    // 6 levels: 63 groups, within the bound, and still selecting what it says.
    const auto within = call("POST", "/api/magic-shelves/preview", owner,
                             json{{"filterJson", branching(6, "and").dump()}, {"sampleSize", 10}}.dump());
    EXPECT_EQ(within.status, 200) << within.text;
    EXPECT_EQ(within.body["sampleIds"], json::array({1})) << within.text;
    // 9 levels: 511 groups (1,023 nodes, 25 KB).
    const std::string tree = branching(9, "and").dump();
    const std::string refusal = fmt::format(
        "Filter JSON holds too many groups (more than {} once groups of the same join are merged)", msf::max_filter_groups);
    const auto preview = call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", tree}}.dump());
    EXPECT_EQ(preview.status, 400);
    EXPECT_EQ(preview.body.value("message", ""), refusal) << preview.text;
    const auto saved = call("POST", "/api/magic-shelves", owner, json{{"name", "tree"}, {"filterJson", tree}}.dump());
    EXPECT_EQ(saved.status, 400);
    EXPECT_EQ(saved.body.value("message", ""), refusal) << saved.text;
    // Stored before the bound: read as no condition, so the shelf selects no book (as a stored
    // rule that no longer parses), and another user's counts answer.
    EXPECT_FALSE(msf::compile_filter_json(tree, reader_id, owner_id).where_clause);
    app.script(fmt::format("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES (7, {}, 'tree', '{}', 1);",
                           owner_id, tree));
    const auto counts = call("GET", "/api/v1/books/counts", reader);
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    EXPECT_EQ(counts.body["magicShelves"]["7"], 0) << counts.text.substr(0, 300);
}

// A public shelf whose rule the database cannot run (here: the table it reads is gone) is left
// out of another user's counts; the rest of the answer, other shelves among it, stands.
TEST_F(MagicShelfDepth, AShelfThatCannotBeCountedIsLeftOutOfTheCounts) {
    const std::string moods = R"({"rules":[{"field":"moods","operator":"includes_any","value":["calm"]}]})";
    const std::string title = R"({"rules":[{"field":"title","operator":"equals","value":"Dune"}]})";
    app.script(fmt::format("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES "
                           "(5, {0}, 'moods', '{1}', 1), (6, {0}, 'dune', '{2}', 1);"
                           "DROP TABLE book_metadata_mood_mapping;",
                           owner_id, moods, title));
    const auto counts = call("GET", "/api/v1/books/counts", reader);
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    EXPECT_FALSE(counts.body["magicShelves"].contains("5")) << counts.text;
    EXPECT_EQ(counts.body["magicShelves"]["6"], 1) << counts.text;
    EXPECT_EQ(counts.body["all"], 2) << counts.text;
}

// 900 "contains" rules over the descriptions, none matching: within every bound of a rule, but
// its count reads each of 20,000 books 900 times.
std::string costly_rule() {
    json rules = json::array();
    for (int i = 0; i < 900; ++i) rules.push_back(json{{"field", "description"}, {"operator", "contains"}, {"value", fmt::format("#{}", i)}});
    return json{{"join", "or"}, {"rules", rules}}.dump();
}

constexpr std::string_view many_books =
    "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 20002) "
    "INSERT INTO book (id, library_id, library_path_id) SELECT i, 1, 1 FROM n;"
    "INSERT INTO book_metadata (book_id, title, description) SELECT id, 'T' || id, 'a plain description of a book' "
    "FROM book WHERE id > 2;";

// Another user's public shelves cost a reader's counts at most their owner's part: past it a
// shelf is left out of the reader's answer, which stands, and however many costly shelves one
// user keeps (sorting first), a third user's ordinary shelf is still counted, for the reader
// and for the owner of the costly ones, whose own answer stands too.
TEST_F(MagicShelfDepth, AnotherUsersCostlyShelvesAreLeftOutOfTheCountsAndHideNoOneElses) {
    const std::string rule = costly_rule();
    const std::string title = R"({"rules":[{"field":"title","operator":"equals","value":"Dune"}]})";
    const std::int64_t third_id = app.add_user("third", {});
    std::string shelves;
    for (int i = 0; i < 6; ++i) {
        shelves += fmt::format("({}, {}, '!!! costly {}', '{}', 1), ", 20 + i, owner_id, i, rule);
    }
    app.script(std::string(many_books) +
               fmt::format("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES "
                           "{0}(9, {1}, 'dune', '{2}', 1), (10, {3}, 'mine', '{2}', 0);",
                           shelves, third_id, title, reader_id));
    const auto counts = call("GET", "/api/v1/books/counts", reader);
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(counts.body["magicShelves"].contains(std::to_string(20 + i))) << counts.text;
    EXPECT_EQ(counts.body["magicShelves"]["9"], 1) << counts.text;
    EXPECT_EQ(counts.body["magicShelves"]["10"], 1) << counts.text;
    EXPECT_EQ(counts.body["all"], 20002) << counts.text.substr(0, 300);
    const auto own = call("GET", "/api/v1/books/counts", owner);
    ASSERT_EQ(own.status, 200) << own.text.substr(0, 300);
    EXPECT_EQ(own.body["magicShelves"]["9"], 1) << own.text.substr(0, 300);
    EXPECT_EQ(own.body["all"], 20002) << own.text.substr(0, 300);
}

// Many owners' costly public shelves take all that other users' shelves may cost one answer,
// but not answer after answer: owners take turns, the first none of whose shelves ran beginning
// the reader's next answer, what an answer counted is kept while nothing is committed, and a shelf stopped at the whole of
// its own bound is not run again for a while. So within one turn of every owner another owner's
// shelves are counted, though one costs more than an even share of the part among all the
// owners would be, and stay counted, with commits between the answers too.
TEST_F(MagicShelfDepth, AnotherOwnersShelvesAreCountedWithinATurnOfEveryOwner) {
    // Rules of cheap steps, so that steps bound them before time on any machine: the costly
    // past one owner's part, the middling within it but past an even share among seven owners.
    const auto page_counts = [](int n) {
        json rules = json::array({json{{"field", "title"}, {"operator", "equals"}, {"value", "Dune"}}});
        for (int i = 1; i < n; ++i) rules.push_back(json{{"field", "pageCount"}, {"operator", "greater_than"}, {"value", 100000 + i}});
        return json{{"join", "or"}, {"rules", rules}}.dump();
    };
    const std::string costly = page_counts(1000);
    const std::string middling = page_counts(550);
    const int costly_owners = 6;
    std::string shelves;
    for (int o = 0; o < costly_owners; ++o) {
        shelves += fmt::format("({}, {}, '!!! costly {}', '{}', 1), ", 100 + o, app.add_user(fmt::format("owner{}", o), {}), o, costly);
    }
    const std::string dune = R"({"rules":[{"field":"title","operator":"equals","value":"Dune"}]})";
    app.script(std::string(many_books) +
               fmt::format("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES "
                           "{0}(200, {1}, 'middling', '{2}', 1), (201, {1}, 'plain', '{3}', 1);",
                           shelves, app.add_user("last", {}), middling, dune));
    const auto counted = [](const json& body) {
        return body["magicShelves"].value("200", -1) == 1 && body["magicShelves"].value("201", -1) == 1;
    };
    bool both = false;
    for (int i = 0; i <= costly_owners && !both; ++i) {
        const auto counts = call("GET", "/api/v1/books/counts", reader);
        ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
        EXPECT_EQ(counts.body["all"], 20002);
        for (int o = 0; o < costly_owners; ++o) EXPECT_FALSE(counts.body["magicShelves"].contains(std::to_string(100 + o)));
        both = counted(counts.body);
    }
    EXPECT_TRUE(both) << "the last owner's shelves were left out of every answer of a whole turn";
    const auto again = call("GET", "/api/v1/books/counts", reader);
    ASSERT_EQ(again.status, 200) << again.text.substr(0, 300);
    EXPECT_TRUE(counted(again.body)) << again.text.substr(0, 400);
    // A commit before each answer leaves nothing counted to keep; the shelves that ran past
    // their whole bound are not run again for a while, so the others are counted each time.
    for (int i = 0; i < 3; ++i) {
        app.script(fmt::format("UPDATE book_metadata SET subtitle = 'edit {}' WHERE book_id = 2;", i));
        const auto after = call("GET", "/api/v1/books/counts", reader);
        ASSERT_EQ(after.status, 200) << after.text.substr(0, 300);
        EXPECT_TRUE(counted(after.body)) << i << " " << after.text.substr(0, 400);
    }
}

// A rule that reads the clock counts afresh each time: with nothing committed, a book added a
// day ago less a few seconds leaves "added within the last day" once those seconds have passed,
// in the counts and in the facets of a request naming the shelf. The test waits for that moment
// of the clock itself; a first look that came too late for it (a slow machine) is tried again
// with more seconds.
TEST_F(MagicShelfDepth, AShelfThatReadsTheClockIsNeverCountedFromWhatWasKept) {
    const std::string recent = R"({"rules":[{"field":"addedOn","operator":"within_last","value":1}]})";
    app.script(fmt::format("UPDATE book SET added_on = '2000-01-01 00:00:00' WHERE id != 1;"
                           "INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES (30, {}, 'recent', '{}', 0);",
                           reader_id, recent));
    const auto counted = [&] {
        const auto counts = call("GET", "/api/v1/books/counts", reader);
        EXPECT_EQ(counts.status, 200) << counts.text.substr(0, 300);
        return counts.body["magicShelves"].value("30", -1);
    };
    const auto facets = [&] {
        const auto answer = call("GET", "/api/v1/books/facets?facet=shelf:magic:30", reader);
        EXPECT_EQ(answer.status, 200) << answer.text.substr(0, 300);
        return answer.text;
    };
    bool looked_in_time = false;
    for (int seconds = 3; seconds <= 48 && !looked_in_time; seconds *= 2) {
        // The catalogue keeps whole seconds, so the book is on the shelf until at least a second
        // before `seconds` after the update began, and off it a second after it ended.
        const auto began = std::chrono::system_clock::now();
        app.script(fmt::format("UPDATE book SET added_on = datetime('now', '-1 days', '+{} seconds') WHERE id = 1;", seconds));
        const auto ended = std::chrono::system_clock::now();
        const std::int64_t before = counted();
        const std::string facets_before = facets();
        if (std::chrono::system_clock::now() >= began + std::chrono::seconds(seconds - 1)) continue;
        looked_in_time = true;
        ASSERT_EQ(before, 1);
        std::this_thread::sleep_until(ended + std::chrono::seconds(seconds + 1) + std::chrono::milliseconds(100));
        EXPECT_EQ(counted(), 0) << "the count was kept past the moment its rule names";
        EXPECT_NE(facets(), facets_before) << "the facets were kept past the moment the shelf's rule names";
    }
    EXPECT_TRUE(looked_in_time) << "no first look came before the moment, even 48 s ahead";
}

// The rule example of the API reference, as the page shows it: the indented block after the
// line that introduces it.
// The `n`th example of the reference's magic-shelf section (an indented block, at its own
// indentation), or nothing.
std::string reference_example(int n = 0) {
    std::ifstream in(std::string(folioark::test::source_dir()) + "/docs/reference/api.md");
    std::string line, block;
    bool in_section = false;
    std::size_t indent = 0;
    int seen = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) in_section = line == "## Magic-shelf rules";
        if (!in_section) continue;
        const std::size_t at = line.find_first_not_of(' ');
        const bool code = at != std::string::npos && line[at] == '{' && at >= 4 && (indent == 0 || at >= indent);
        if (code || (indent != 0 && at != std::string::npos && at >= indent)) {
            if (indent == 0) indent = at;
            if (seen == n) block += line.substr(indent) + "\n";
        } else if (indent != 0) {
            if (seen == n) break;
            ++seen;
            indent = 0;
        }
    }
    return block;
}

TEST_F(MagicShelfDepth, TheReferenceExampleSelectsWhatItSays) {
    app.script(
        "INSERT INTO author (id, name) VALUES (1, 'Ann Leckie');"
        "INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (1, 1), (2, 1);" +
        fmt::format("INSERT INTO user_book_progress (user_id, book_id, read_status) VALUES ({0}, 1, 'UNREAD'), "
                    "({0}, 2, 'UNREAD');",
                    owner_id));
    const std::string example = reference_example();
    ASSERT_FALSE(example.empty());
    ASSERT_TRUE(json::accept(example)) << example;
    // Dune (400 pages) and not Emma (200 pages).
    const auto preview =
        call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", example}, {"sampleSize", 10}}.dump());
    ASSERT_EQ(preview.status, 200) << preview.text;
    EXPECT_EQ(preview.body["count"], 1) << preview.text;
    EXPECT_EQ(preview.body["sampleIds"], json::array({1})) << preview.text;
    const auto saved = call("POST", "/api/magic-shelves", owner, json{{"name", "example"}, {"filterJson", example}}.dump());
    EXPECT_EQ(saved.status, 201) << saved.text;
}

// The provider ids are values of a metadataPresence rule, as the reference's second example
// shows; named as a field they are refused.
TEST_F(MagicShelfDepth, TheReferenceExampleOfProviderIdsSelectsWhatItSays) {
    app.script("INSERT INTO book (id, library_id, library_path_id) VALUES (3, 1, 1);"
               "INSERT INTO book_metadata (book_id, title) VALUES (3, 'Persuasion');"
               "UPDATE book_metadata SET goodreads_id = 'gr-1' WHERE book_id = 1;"
               "UPDATE book_metadata SET goodreads_id = 'gr-2', hardcover_id = 'hc-2' WHERE book_id = 2;"
               "UPDATE book_metadata SET goodreads_id = '   ' WHERE book_id = 3;");
    const std::string example = reference_example(1);
    ASSERT_FALSE(example.empty());
    ASSERT_TRUE(json::accept(example)) << example;
    const auto preview =
        call("POST", "/api/magic-shelves/preview", owner, json{{"filterJson", example}, {"sampleSize", 10}}.dump());
    ASSERT_EQ(preview.status, 200) << preview.text;
    EXPECT_EQ(preview.body["sampleIds"], json::array({1})) << "a Goodreads id and no Hardcover id: " << preview.text;
    const auto as_field = call("POST", "/api/magic-shelves/preview", owner,
                               json{{"filterJson", json::parse(R"({"join":"and","rules":[{"field":"goodreadsId",)"
                                                               R"("operator":"is_empty"}]})")}}.dump());
    EXPECT_EQ(as_field.status, 400) << as_field.text;
    EXPECT_NE(as_field.text.find("unknown field `goodreadsId`"), std::string::npos) << as_field.text;
}

}  // namespace
}  // namespace folioark::api::testing
