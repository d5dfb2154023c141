// Content restriction rules applied to lists of book ids, on a real migrated database.

#include "core/query/content_restrictions.hpp"
#include "platform/crypto/crypto.hpp"
#include "core/repository/store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace folioark::core::repository {
namespace {

using Ids = std::vector<std::int64_t>;
namespace cr = query::content_restriction;

// Fixture with one reader and three books that differ in what a rule can read: "Horror" has a tag,
// an age rating of 18 and a content rating, "Cosy" is given none of these here, and the last has
// no metadata row at all. A test stores rules for the reader, then checks which ids the filter
// lets through.
class ContentRestriction : public testing::StoreTest {
protected:
    // The base set-up has to come first, because the helpers and writes after it need its
    // database. The library and path numbered 1, named further down, are not made here either.
    void SetUp() override {
        StoreTest::SetUp();
        user = add_user("reader");
        horror = add_book("Horror");
        cosy = add_book("Cosy");
        // 'Unused' gets a tag row but no link to a book, so a rule can name a tag that exists and
        // still matches nothing.
        sql("INSERT INTO tag (name) VALUES ('Horror'), ('Unused')");
        write([&](db::Connection& c) {
            // The tag's id is looked up by name. Without the tag row the SELECT would give nothing
            // and the book would silently stay untagged, so the tags are inserted before this.
            c.execute("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT ?, id FROM tag WHERE name = 'Horror'",
                      horror);
            c.execute("UPDATE book_metadata SET age_rating = 18, content_rating = 'Mature' WHERE book_id = ?", horror);
            // A book without a metadata row: never passes an age ceiling or matches a rating.
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
            // Must directly follow the book's insert on the same connection, as a later insert
            // into any table would replace the value.
            bare = c.last_insert_rowid();
        });
    }
    // Stores one rule for the reader exactly as given, which lets a case use a mode or type the
    // filter does not know, such as HIDE or PUBLISHER.
    void rule(const std::string& type, const std::string& mode, const std::string& value) {
        write([&](db::Connection& c) {
            c.execute("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (?, ?, ?, ?)",
                      user, type, mode, value);
        });
    }
    Ids allowed(const Ids& ids) {
        return read([&](db::Connection& c) { return cr::filter_allowed_book_ids(c, user, ids); });
    }

    std::int64_t user = 0, horror = 0, cosy = 0, bare = 0;
};

TEST_F(ContentRestriction, NoRulesKeepsTheListAsGiven) {
    // With no rule in place nothing is sorted, deduplicated or looked up: the repeated book stays
    // twice and 777, the id of no book added here, stays too.
    EXPECT_EQ(allowed({cosy, horror, cosy, 777}), (Ids{cosy, horror, cosy, 777}));
    EXPECT_EQ(allowed({}), Ids{});
}

struct RuleCase {
    const char* name;
    const char* type;
    const char* mode;
    const char* value;
    // Whether each of the fixture's books should survive the rule.
    bool horror_kept, cosy_kept, bare_kept;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class OneRule : public ContentRestriction, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(OneRule, KeepsWhatTheRuleLetsThrough) {
    const RuleCase& c = GetParam();
    rule(c.type, c.mode, c.value);
    Ids expected;
    if (c.horror_kept) expected.push_back(horror);
    if (c.cosy_kept) expected.push_back(cosy);
    if (c.bare_kept) expected.push_back(bare);
    Ids got = allowed({horror, cosy, bare});
    // Only membership is compared, since a rule may return the ids in another order. A book
    // returned twice would still fail, as the lists would differ in length.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// Tag and rating values match in any letter case, but types and modes must match exactly, and a
// rule with an unknown one keeps every book. An age rule ignores its mode: "+18" reads as 18 and
// keeps the book rated 18, while " 18" reads as 0 and drops it. A book with a metadata row but no
// age rating passes both.
INSTANTIATE_TEST_SUITE_P(
    Rules, OneRule,
    ::testing::Values(RuleCase{"tag_excluded_any_case", "TAG", "EXCLUDE", "hORROR", false, true, true},
                      RuleCase{"tag_blacklist", "TAG", "BLACKLIST", "Horror", false, true, true},
                      RuleCase{"tag_allow_only", "TAG", "ALLOW_ONLY", "Horror", true, false, false},
                      RuleCase{"tag_whitelist_unknown_name", "TAG", "WHITELIST", "Nope", false, false, false},
                      RuleCase{"tag_exclude_unknown_name", "TAG", "EXCLUDE", "Nope", true, true, true},
                      RuleCase{"tag_exclude_unlinked_name", "TAG", "EXCLUDE", "Unused", true, true, true},
                      RuleCase{"mode_compared_exactly", "TAG", "exclude", "Horror", true, true, true},
                      RuleCase{"type_compared_exactly", "tag", "EXCLUDE", "Horror", true, true, true},
                      RuleCase{"mood_without_entity", "MOOD", "ALLOW_ONLY", "Calm", false, false, false},
                      RuleCase{"category_without_entity", "CATEGORY", "EXCLUDE", "Calm", true, true, true},
                      RuleCase{"age_ceiling_below", "AGE_RATING", "EXCLUDE", "16", false, true, false},
                      RuleCase{"age_ceiling_reached", "AGE_RATING", "WHATEVER", "+18", true, true, false},
                      RuleCase{"age_unreadable_is_zero", "AGE_RATING", "EXCLUDE", " 18", false, true, false},
                      RuleCase{"rating_excluded_any_case", "CONTENT_RATING", "EXCLUDE", "mature", false, true, true},
                      RuleCase{"rating_allow_only", "CONTENT_RATING", "ALLOW_ONLY", "Mature", true, false, false},
                      RuleCase{"rating_unknown_mode", "CONTENT_RATING", "HIDE", "Mature", true, true, true},
                      RuleCase{"unknown_type_skipped", "PUBLISHER", "EXCLUDE", "Any", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContentRestriction, RulesCombineInIdOrder) {
    rule("TAG", "EXCLUDE", "Horror");
    rule("AGE_RATING", "EXCLUDE", "12");
    // The ceiling reads rows, one per book: membership is all the result promises.
    EXPECT_EQ(allowed({horror, cosy, cosy}), Ids{cosy});
    // "Cosy" has no content rating, so this rule drops the one book the first two had left.
    rule("CONTENT_RATING", "ALLOW_ONLY", "General");
    EXPECT_EQ(allowed({horror, cosy}), Ids{});
}

}  // namespace
}  // namespace folioark::core::repository
