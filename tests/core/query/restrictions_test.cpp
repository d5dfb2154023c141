// Content restrictions in their two forms on the catalogue: the SQL conditions every listing
// adds and the id filter of the per-book check must admit exactly the same books.

#include "catalogue.hpp"
#include "core/query/content_restrictions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace folioark::core::query {
namespace {

namespace cr = content_restriction;
using Ids = std::vector<std::int64_t>;

// Stores rules for a user with restrict, then asks both forms which books remain: listed() goes
// through the book listing, admitted() through filter_allowed_book_ids. Both return sets, because
// the two are compared on which books pass and not on their order. The parameterised suite runs
// them on a table of rule sets; the other tests pin the generated SQL with its binds, the order
// the id filter keeps, very long id lists and the reading of age ceilings.
class Restrictions : public testing::Catalogue {
protected:
    // The books a listing shows the reader, and those the id filter lets through, as sets.
    std::set<std::int64_t> listed() {
        const BookPage p = read([&](db::Connection& c) {
            return book_browse::list_page(c, ctx(), book_browse::parse_sort(std::nullopt), 0, 1000);
        });
        std::set<std::int64_t> out;
        for (const auto& b : p.books) out.insert(b.id);
        return out;
    }
    std::set<std::int64_t> admitted() {
        // The ids must be those of live books: the id filter does not look at deletion, so a
        // deleted book would pass here and be absent from listed().
        const Ids all = live_ids();
        const Ids kept = read([&](db::Connection& c) { return cr::filter_allowed_book_ids(c, reader, all); });
        return {kept.begin(), kept.end()};
    }
    std::set<std::int64_t> of(std::initializer_list<const char*> names) {
        std::set<std::int64_t> out;
        for (const char* n : names) out.insert(id(n));
        return out;
    }
};

struct Rule {
    const char* type;
    const char* mode;
    const char* value;
};
struct RuleSet {
    const char* name;
    std::vector<Rule> rules;
    std::int64_t visible;  // books of 34 that stay visible
};
void PrintTo(const RuleSet& r, std::ostream* os) { *os << r.name; }

class BothForms : public Restrictions, public ::testing::WithParamInterface<RuleSet> {};

TEST_P(BothForms, AdmitTheSameBooks) {
    for (const Rule& r : GetParam().rules) restrict(reader, r.type, r.mode, r.value);
    const auto in_list = listed();
    // The fixed count catches a mistake that both forms share, which comparing them with each
    // other would miss.
    EXPECT_EQ(static_cast<std::int64_t>(in_list.size()), GetParam().visible);
    EXPECT_EQ(admitted(), in_list);
}

// Excluding horror hides 2 of the 34 books, and allowing only horror leaves those 2. A ceiling of
// 13 hides 5 books; "13+" reads as 0, so the 8 books rated above 0 go and 26 stay. Tag names match
// in any case, but types and modes only in capitals.
const RuleSet rule_sets[] = {
    // "Horror" (It) and "HORROR" (The Shining) are two tags: a rule hides both.
    {"tag_exclude_every_case_variant", {{"TAG", "EXCLUDE", "horror"}}, 32},
    {"tag_allow_only_every_case_variant", {{"TAG", "ALLOW_ONLY", "hOrRoR"}}, 2},
    {"tag_blacklist", {{"TAG", "BLACKLIST", "Desert"}}, 32},
    {"two_allow_only_tags_need_both", {{"TAG", "WHITELIST", "desert"}, {"TAG", "ALLOW_ONLY", "CLASSIC"}}, 1},
    {"tag_allow_only_unknown_name", {{"TAG", "ALLOW_ONLY", "Nope"}}, 0},
    {"tag_exclude_unknown_name", {{"TAG", "EXCLUDE", "Nope"}}, 34},
    {"tag_value_is_not_trimmed", {{"TAG", "EXCLUDE", "Horror "}}, 34},
    {"category_case_variants", {{"CATEGORY", "EXCLUDE", "HORROR"}}, 31},
    {"mood", {{"MOOD", "BLACKLIST", "dark"}}, 32},
    {"age_ceiling_any_mode", {{"AGE_RATING", "WHATEVER", "13"}}, 29},
    {"age_ceiling_beyond_32_bits", {{"AGE_RATING", "EXCLUDE", "3000000000"}}, 34},
    {"age_ceiling_unreadable_is_zero", {{"AGE_RATING", "EXCLUDE", "13+"}}, 26},
    {"content_rating_exclude_any_case", {{"CONTENT_RATING", "EXCLUDE", "Mature"}}, 32},
    {"content_rating_allow_only", {{"CONTENT_RATING", "ALLOW_ONLY", "everyone"}}, 2},
    {"lower_case_type_or_mode_do_nothing", {{"tag", "EXCLUDE", "Desert"}, {"TAG", "exclude", "Desert"}}, 34},
    {"unknown_mode_does_nothing", {{"CONTENT_RATING", "HIDE", "MATURE"}, {"MOOD", "HIDE", "Dark"}}, 34},
    {"rules_combine", {{"TAG", "EXCLUDE", "horror"}, {"AGE_RATING", "EXCLUDE", "16"}, {"CONTENT_RATING", "EXCLUDE", "teen"}}, 28},
};

INSTANTIATE_TEST_SUITE_P(Rules, BothForms, ::testing::ValuesIn(rule_sets),
                         [](const auto& info) { return std::string(info.param.name); });

// Five rules give three conditions: the MOOD rule with an unknown mode and the PUBLISHER rule add
// neither text nor bind. Binds must keep step with the placeholders, or a value would reach the
// wrong condition. An unrated book passes the age ceiling but not the content rating equality,
// since NULL equals nothing in SQL.
TEST_F(Restrictions, ConditionsInRuleOrder) {
    restrict(reader, "TAG", "EXCLUDE", "x");
    restrict(reader, "AGE_RATING", "ALLOW_ONLY", "-7");
    restrict(reader, "MOOD", "SOMETHING", "y");
    restrict(reader, "CONTENT_RATING", "WHITELIST", "TEEN");
    restrict(reader, "PUBLISHER", "EXCLUDE", "z");
    const auto f = read([&](db::Connection& c) { return cr::restriction_conditions(c, reader); });
    EXPECT_EQ(f.conditions,
              (std::vector<std::string>{"b.id NOT IN (SELECT m.book_id FROM book_metadata_tag_mapping m JOIN tag t ON m.tag_id "
                                        "= t.id WHERE t.name = ? COLLATE NOCASE)",
                                        "(bm.age_rating IS NULL OR bm.age_rating <= ?)",
                                        "bm.content_rating = ? COLLATE NOCASE"}));
    EXPECT_EQ(f.binds, (std::vector<SqlBind>{std::string("x"), std::int64_t{-7}, std::string("TEEN")}));
    EXPECT_TRUE(read([&](db::Connection& c) { return cr::restriction_conditions(c, other); }).conditions.empty());
}

TEST_F(Restrictions, IdFilterKeepsOrderAndNeedsNoRulesForEmptyInput) {
    restrict(reader, "TAG", "EXCLUDE", "horror");
    // The horror rule drops The Shining and It, and Dune stays twice because duplicates are kept.
    // 999999 stays too: an exclusion removes only ids that carry the tag.
    const Ids in{id("The Shining"), id("Dune"), id("It"), id("Dune"), 999999};
    EXPECT_EQ(read([&](db::Connection& c) { return cr::filter_allowed_book_ids(c, reader, in); }),
              (Ids{id("Dune"), id("Dune"), 999999}));
    EXPECT_EQ(read([&](db::Connection& c) { return cr::filter_allowed_book_ids(c, reader, Ids{}); }), Ids{});
    EXPECT_EQ(read([&](db::Connection& c) { return cr::filter_allowed_book_ids(c, other, in); }), in);
}

TEST_F(Restrictions, ListsPastTheParameterLimit) {
    // More ids than SQLite takes parameters in one statement, through every kind of rule.
    restrict(reader, "TAG", "EXCLUDE", "horror");
    restrict(reader, "AGE_RATING", "EXCLUDE", "16");
    restrict(reader, "CONTENT_RATING", "EXCLUDE", "teen");
    Ids many;
    // SQLite's default limit is 32766 parameters, so binding one per id would fail at 40000.
    for (std::int64_t i = 1; i <= 40000; ++i) many.push_back(i);
    const Ids kept = read([&](db::Connection& c) { return cr::filter_allowed_book_ids(c, reader, many); });
    std::set<std::int64_t> kept_live;
    for (const auto b : live_ids()) {
        if (std::find(kept.begin(), kept.end(), b) != kept.end()) kept_live.insert(b);
    }
    EXPECT_EQ(kept_live, listed());  // the id filter leaves deletion to the access check

    // A magic shelf resolved to as many ids still lists.
    BrowseContext c = ctx();
    c.magic_shelf_book_ids["magic:1"] = shelf_book_ids(many);
    c.facets["shelf"] = {"magic:1"};
    // The shelf holds every listed book, so it narrows nothing and the three rules alone decide:
    // 28, as in rules_combine. Not inverts the shelf facet, and no listed book lies outside it,
    // hence 0.
    EXPECT_EQ(read([&](db::Connection& conn) { return book_browse::count_books(conn, c); }), 28);
    c.match_mode = MatchMode::Not;
    EXPECT_EQ(read([&](db::Connection& conn) { return book_browse::count_books(conn, c); }), 0);
}

TEST(AgeRating, CeilingText) {
    // A readable ceiling is one optional sign and then digits, with nothing around them, whose
    // value fits in 64 bits. Other text gives 0, which is a real ceiling and not the absence of
    // one: INT64_MAX is read as it stands, one more gives 0.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"13", 13}, {"+13", 13}, {"-2", -2}, {"0", 0}, {"", 0}, {"+", 0}, {"-", 0}, {" 13", 0}, {"13 ", 0}, {"13+", 0},
        {"+-1", 0}, {"1e3", 0}, {"3000000000", 3000000000}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}, {"99999999999999999999", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(cr::parse_age_rating(text), value) << '"' << text << '"';
}

}  // namespace
}  // namespace folioark::core::query
