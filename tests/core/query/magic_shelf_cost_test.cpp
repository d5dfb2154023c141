// What a magic shelf's rule costs, over a catalogue grown as the benchmarks grow theirs: every
// field and operator of the rule language reads at most the steps a book its estimate gives (the
// estimate a save judges a rule by); a rule past what its readers allow is refused by that
// estimate, or by its run over the catalogue as it is; and a read naming a shelf runs its rule
// once, under the budget, into the ids of its books.

#include "core/query/magic_shelf_books.hpp"
#include "core/query/magic_shelf_budget.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "../db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/user.hpp"
#include "support/large_catalogue.hpp"
#include "support/magic_shelf_rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::query {
namespace {

namespace msf = magic_shelf_filter;
namespace books = magic_shelf_books;
namespace budgets = magic_shelf_budget;
using db::Connection;
using db::testing::run;
using nlohmann::json;

// Series, authors, categories, tags, files and one reader's progress, grown once for the suite.
class ShelfCost : public ::testing::Test {
protected:
    static constexpr std::int64_t grown = 4000;

    static void SetUpTestSuite() {
        dir = std::make_unique<db::testing::TempDir>();
        db = std::make_unique<db::Database>(run(db::Database::connect(dir->file("folioark.db"))));
        run(db->run_migrations());
        reader = run(db->write([](Connection& c) {
            return repository::user::create(c, "reader", "$2b$04$hash", "reader", std::nullopt,
                                            models::enums::ProvisioningMethod::Local)
                .id;
        }));
        folioark::testing::LargeCatalogueSize size;
        size.books = grown;
        size.authors = grown / 5;
        size.series = grown / 20;
        size.categories = grown / 50;
        size.tags = 100;
        size.progress_rows = grown / 5;
        size.highlights = 0;
        size.reading_sessions = 0;
        made = folioark::testing::grow_large_catalogue(dir->file("folioark.db"),
                                                       {.reader_id = reader, .restricted_id = 0, .other_ids = {}}, size);
    }
    static void TearDownTestSuite() {
        db.reset();
        dir.reset();
    }

    // The steps the rule's books take to read, as every road reads them.
    static std::uint64_t steps_of(const std::string& rule) {
        const auto compiled = msf::compile_filter_json(rule, reader);
        std::string joins;
        for (const auto& j : compiled.joins) joins += " " + j;
        const std::string sql = fmt::format("SELECT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id{} WHERE ({})",
                                            joins, compiled.where_clause.value_or("1 = 1"));
        return run(db->read([&](Connection& c) {
            db::LimitedWork scope(c, {std::uint64_t{1} << 60, std::nullopt});
            (void)fetch_rows<std::int64_t>(c, sql, compiled.binds);
            return scope.done().steps;
        }));
    }

    static inline std::unique_ptr<db::testing::TempDir> dir;
    static inline std::unique_ptr<db::Database> db;
    static inline std::int64_t reader = 0;
    static inline folioark::testing::LargeCatalogue made;
};

// Every field with every operator word of the language (magic_shelf_rules.hpp) reads the
// catalogue in no more steps than its estimate over the books.
TEST_F(ShelfCost, EveryFieldAndOperatorReadsWithinItsEstimate) {
    const std::uint64_t slice = 2 * 4096;  // the steps are counted in slices
    const auto rules = folioark::testing::every_language_rule(made.library_ids.front(), made.shelf_id);
    for (const auto& [rule, name] : rules) {
        SCOPED_TRACE(name);
        const std::uint64_t estimate = msf::steps_per_book(msf::parse_filter_json(rule));
        const std::uint64_t steps = steps_of(rule);
        EXPECT_LE(steps, estimate * grown + slice) << "about " << steps / grown << " steps a book, estimated " << estimate;
    }
    EXPECT_GT(rules.size(), 200u) << "the table reads the language";
}

// A rule of every field, many times over, in a chain as deep as the bounds allow: within every
// bound of its shape and size, and far past what any reader may spend on it.
json every_field_chain() {
    json inner;
    for (int level = 0; level < msf::max_group_depth; ++level) {
        json group{{"type", "group"}, {"join", level % 2 ? "and" : "or"}, {"rules", json::array()}};
        for (const auto& r : {json{{"field", "description"}, {"operator", "contains"}, {"value", "lantern"}},
                              json{{"field", "readingProgress"}, {"operator", "not_equals"}, {"value", 3}},
                              json{{"field", "seriesGaps"}, {"operator", "equals"}, {"value", "missing_latest"}},
                              json{{"field", "fileSize"}, {"operator", "not_equals"}, {"value", 12}},
                              json{{"field", "authors"}, {"operator", "excludes_all"}, {"value", json::array({"Nobody"})}}}) {
            group["rules"].push_back(r);
        }
        if (!inner.is_null()) group["rules"].push_back(inner);
        inner = std::move(group);
    }
    return inner;
}

TEST_F(ShelfCost, ARuleItsReadersCannotAffordIsRefusedByItsEstimate) {
    const std::string costly = msf::validate_filter_json(every_field_chain());
    const std::uint64_t each = msf::steps_per_book(msf::parse_filter_json(costly));
    for (const bool is_public : {true, false}) {
        const auto bound = books::readers_bound(is_public);
        ASSERT_GT(each * books::judged_books, bound.steps);
        try {
            books::check_estimate(costly, is_public);
            ADD_FAILURE() << "not refused";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest);
            EXPECT_EQ(e.payload(),
                      fmt::format("Filter JSON costs too much to read: about {} database steps a book, {} million over "
                                  "100000 books, more than the {} million a {} magic shelf may cost a read",
                                  each, each * books::judged_books / 1'000'000, bound.steps / 1'000'000,
                                  is_public ? "public" : "private"));
        }
    }
    // An ordinary rule, a few fields of each kind, passes as a public shelf.
    const std::string ordinary = msf::validate_filter_json(json::parse(
        R"({"join":"and","rules":[{"field":"seriesStatus","operator":"equals","value":"reading"},)"
        R"({"field":"readStatus","operator":"not_equals","value":"READ"},{"field":"authors","operator":"includes_any","value":["Author 00002"]},)"
        R"({"type":"group","join":"or","rules":[{"field":"title","operator":"contains","value":"river"},)"
        R"({"field":"pageCount","operator":"greater_than","value":300},{"field":"fileType","operator":"equals","value":"epub"}]}]})"));
    EXPECT_NO_THROW(books::check_estimate(ordinary, true));
    EXPECT_NO_THROW(run(db->read([&](Connection& c) { books::check_cost(c, ordinary, reader, true); })));
}

// Past the catalogue a rule is judged against, or over data its estimate does not see (here a
// bound far smaller than any reader's, over the same books), a save runs the rule and refuses one
// that does not finish within the bound, by its steps.
TEST_F(ShelfCost, ARuleThatDoesNotFinishOverTheCatalogueIsRefusedByItsRun) {
    const std::string rule = msf::validate_filter_json(json::parse(
        R"({"join":"or","rules":[{"field":"description","operator":"contains","value":"dragon"},)"
        R"({"field":"pageCount","operator":"greater_than","value":100000}]})"));
    const budgets::ShelfCost small{grown * 2, std::chrono::milliseconds(60'000)};
    run(db->read([&](Connection& c) {
        try {
            books::check_run(c, rule, reader, true, small);
            ADD_FAILURE() << "not refused";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest);
            EXPECT_EQ(e.payload(), fmt::format("Filter JSON costs too much to read: it did not finish within the {} "
                                               "database steps and 60000 ms a public magic shelf may cost a read over this "
                                               "catalogue",
                                               small.steps));
        }
        EXPECT_FALSE(c.past_work_limit()) << "the bound ends with the run";
        EXPECT_NO_THROW(books::check_run(c, rule, reader, true, books::readers_bound(true)));
    }));
}

// A read runs each shelf's rule once into its books, the same as the rule selects, each once in
// ascending order; one that reads the clock says so; a rule that compiles to nothing gives no
// list (each road reads that as it always has); and another user's shelf past its owner's part
// is refused with the reason the counts give, then refused again without running.
TEST_F(ShelfCost, AReadTakesEachShelfsBooksOnceWithinTheBudget) {
    const std::string series = R"({"rules":[{"field":"seriesGaps","operator":"equals","value":"any_gap"}]})";
    const std::string recent = R"({"rules":[{"field":"addedOn","operator":"within_last","value":30}]})";
    run(db->read([&](Connection& c) {
        const std::vector<books::Shelf> shelves{{1, reader, series}, {2, 99, recent}, {3, 99, R"({"rules":[]})"}};
        const auto found = books::read_or_refuse(c, reader, shelves);
        ASSERT_EQ(found.size(), 3u);
        const auto compiled = msf::compile_filter_json(series, reader);
        auto expected = fetch_rows<std::int64_t>(
            c, "SELECT DISTINCT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE " + *compiled.where_clause +
                   " ORDER BY b.id",
            compiled.binds);
        ASSERT_TRUE(found[0].ids);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(*found[0].ids, expected);
        EXPECT_FALSE(found[0].reads_clock);
        EXPECT_TRUE(found[1].reads_clock);
        EXPECT_FALSE(found[2].ids);
    }));
    // Cheap steps, but more than another user's shelf may take over these books: steps, not
    // time, stop it on any machine.
    json many = json::array();
    for (int i = 0; i < 4900; ++i) many.push_back(json{{"field", "pageCount"}, {"operator", "greater_than"}, {"value", 100000 + i}});
    const std::string costly = json{{"join", "or"}, {"rules", many}}.dump();
    const std::vector<books::Shelf> theirs{{77, 99, costly}};
    const auto refusal = [&] {
        try {
            run(db->read([&](Connection& c) { books::read_or_refuse(c, reader, theirs); }));
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Unprocessable);
            return e.payload();
        }
        return std::string("not refused");
    };
    EXPECT_EQ(refusal(), fmt::format("Magic shelf 77 could not be read: {}", budgets::describe(budgets::LeftOut::TooCostly)));
    EXPECT_EQ(refusal(), fmt::format("Magic shelf 77 could not be read: {}", budgets::describe(budgets::LeftOut::KnownCostly)));

    // A request naming many such shelves is refused at the first left out: the others are not
    // read for an answer that cannot be given (what each cost would be remembered had it run).
    // One naming a shelf remembered past its bound beside an ordinary one reads neither.
    const auto key = [](const books::Shelf& s) { return budgets::shelf_key("books", s.id, s.owner, s.rule); };
    std::vector<books::Shelf> many_owners;
    for (std::int64_t i = 0; i < 5; ++i) many_owners.push_back({80 + i, 100 + i, costly});
    const std::vector<books::Shelf> beside_known{{90, 99, recent}, theirs[0]};
    for (const auto& shelves : {many_owners, beside_known}) {
        EXPECT_THROW(run(db->read([&](Connection& c) { books::read_or_refuse(c, reader, shelves); })), ApiError);
    }
    int read = 0;
    for (const auto& s : many_owners) read += budgets::shared_costs().find(key(s)) ? 1 : 0;
    EXPECT_EQ(read, 1);
    EXPECT_FALSE(budgets::shared_costs().find(key(beside_known[0])));
}

// The books of a shelf travel as one long text of ids: a count read with them is still kept
// (its key holds the text's digest), so the next page of the same shelf does not count again.
TEST_F(ShelfCost, ACountReadWithAShelfsIdsIsKept) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = made.first_book; id < made.first_book + 2000; ++id) ids.push_back(id);
    std::vector<SqlBind> binds;
    const std::string sql = "SELECT COUNT(*) FROM book b WHERE " + id_in_list("b.id", ids, false, binds);
    ASSERT_GT(std::get<std::string>(binds.at(0)).size(), 1000u);
    run(db->read([&](Connection& c) {
        db::LimitedWork scope(c, {std::uint64_t{1} << 60, std::nullopt});
        EXPECT_EQ(fetch_count_remembered(c, sql, binds), 2000);
        const auto counted = scope.done().steps;
        EXPECT_GT(counted, 0u);
        EXPECT_EQ(fetch_count_remembered(c, sql, binds), 2000);
        EXPECT_EQ(scope.done().steps, counted) << "the count was read again";
    }));
}

}  // namespace
}  // namespace folioark::core::query
