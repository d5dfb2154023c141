/*
 * Checks how a book's comic details, their locks and the linked characters, teams, locations and
 * creators are written and read back. An upsert merges values into one row per book, while the
 * replace calls swap a book's whole list of links and keep the named entities themselves. The
 * links hang on the comic row, so tests that replace lists first create that row, by upsert or by
 * plain SQL. Results are compared as short joined texts or counted directly in the tables.
 */
#include "core/repository/comic_metadata.hpp"

#include "metadata_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository::comic_metadata {
namespace {

using testing::run;

class ComicMetadataRepo : public ::testing::Test, public testing::MetadataFixture {
protected:
    // Runs the callable on the writer, even when it only reads, and returns its result. The task
    // is finished before this returns, so lambdas may capture the test's locals by reference.
    template <class F>
    auto on_writer(F fn) {
        return run(db.write(std::move(fn)));
    }
    // Takes any SQL expression over the row, not just a column name, and gives back text; a NULL
    // comes back as the word NULL.
    std::string cm(std::int64_t id, const std::string& column) {
        return value("SELECT " + column + " FROM comic_metadata WHERE book_id = " + std::to_string(id));
    }
    std::string names(const std::vector<ComicEntityRow>& rows) {
        std::string out;
        // The bar depends on the index, not on whether the text is still empty, because a name may
        // itself be empty. An empty first name followed by Zed gives "|Zed", where the other test
        // would lose the bar.
        for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "|" : "") + rows[i].name;
        return out;
    }
    std::string creators(const std::vector<CreatorPair>& rows) {
        std::string out;
        // Testing for an empty text is enough here, since each pair adds at least its colon.
        for (const auto& [n, r] : rows) out += (out.empty() ? "" : "|") + n + ":" + r;
        return out;
    }
};

TEST_F(ComicMetadataRepo, UpsertInsertsNullsThenMergesWithoutClearing) {
    const auto id = add_book();
    ComicMetadataValues v;
    v.notes = "N";
    v.imprint_locked = true;
    v.locations_locked = true;
    on_writer([&](db::Connection& c) { upsert(c, id, v); });
    // Every column is named: absent values are NULL even where the schema has a default.
    for (const char* col : {"issue_number", "black_and_white", "manga", "reading_direction", "volume_number"}) {
        EXPECT_EQ(cm(id, col), "NULL") << col;
    }
    // Joins the three flags into one text: two set locks and one unset give 110. A lock stored as
    // NULL would make the whole result NULL, so this also shows that unset locks are written as 0.
    EXPECT_EQ(cm(id, "imprint_locked || locations_locked || notes_locked"), "110");

    ComicMetadataValues second;
    second.issue_number = "7";
    // Zero here and false below are given values, not absent ones, so the merge must store them.
    // Treating them as missing would leave the columns NULL.
    second.volume_number = 0;
    second.manga = false;
    second.notes_locked = true;
    on_writer([&](db::Connection& c) { upsert(c, id, second); });
    const auto row = on_writer([&](db::Connection& c) { return find_by_book_id(c, id); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->issue_number, "7");
    EXPECT_EQ(row->notes, "N");  // absent keeps: an upsert never clears
    EXPECT_EQ(row->volume_number, 0);
    EXPECT_EQ(row->manga, false);
    EXPECT_FALSE(row->black_and_white);
    // Locks are written as given: the stored imprint lock is gone.
    EXPECT_FALSE(row->imprint_locked);
    EXPECT_FALSE(row->locations_locked);
    EXPECT_TRUE(row->notes_locked);
}

// A ComicInfo file or a provider may hold any length: what is stored is cut to the bounds.
TEST_F(ComicMetadataRepo, OutsideTextsAndListsAreCutToTheBounds) {
    const auto id = add_book("Issue");
    ComicMetadataValues v;
    v.issue_number = std::string(1000000, '7');
    v.notes = std::string(100000, 'n');
    // A short number next to the oversized texts shows that cutting them does not make the row
    // fail or lose its other values.
    v.volume_number = 3;
    on_writer([&](db::Connection& c) { upsert(c, id, v); });
    EXPECT_EQ(count("SELECT length(issue_number) FROM comic_metadata"), 1000);
    EXPECT_EQ(count("SELECT length(notes) FROM comic_metadata"), 65536);
    EXPECT_EQ(cm(id, "volume_number"), "3");
    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i) many.push_back("hero " + std::to_string(i));
    // The overlong name goes first so that it is among the 100 links kept from 5,000; its 4,000
    // characters must then be cut to 1,000.
    many[0] = std::string(4000, 'h');
    on_writer([&](db::Connection& c) { replace_characters(c, id, many); });
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_metadata_character_mapping"), 100);
    EXPECT_EQ(count("SELECT MAX(length(name)) FROM comic_character"), 1000);
    std::vector<CreatorPair> pens(300, CreatorPair{"Pen", "PENCILLER"});
    // Numbering the names makes all 300 creators distinct, so the 100 links that remain come from
    // the limit and not from merging equal names.
    for (std::size_t i = 0; i < pens.size(); ++i) pens[i].first += std::to_string(i);
    on_writer([&](db::Connection& c) { replace_creators(c, id, pens); });
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_creator_mapping"), 100);
}

TEST_F(ComicMetadataRepo, UpsertForABookWithoutMetadataFails) {
    // No book has id 999, so the insert is refused with an error, and the count after it shows
    // that no row was left behind.
    EXPECT_THROW(on_writer([&](db::Connection& c) { upsert(c, 999, {}); }), DatabaseError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_metadata"), 0);
}

TEST_F(ComicMetadataRepo, ReadsMissingRowAsNoneAndRejectsOutOfRangeNumbers) {
    const auto id = add_book();
    EXPECT_FALSE(on_writer([&](db::Connection& c) { return find_by_book_id(c, id); }));
    // 4294967296 is 2 to the power 32, one past what 32 unsigned bits can hold. Narrowed without a
    // check it would become 0, so the read must fail instead of returning a wrong number.
    write("INSERT INTO comic_metadata (book_id, story_arc_number) VALUES (" + std::to_string(id) + ", 4294967296)");
    EXPECT_THROW(on_writer([&](db::Connection& c) { return find_by_book_id(c, id); }), DatabaseError);
}

TEST_F(ComicMetadataRepo, SetAllLocksTouchesEveryLockAndToleratesAMissingRow) {
    const auto with_row = add_book();
    const auto without = add_book();
    write("INSERT INTO comic_metadata (book_id) VALUES (" + std::to_string(with_row) + ")");
    on_writer([&](db::Connection& c) {
        set_all_locks(c, with_row, true);
        // This book has no comic row, so there is nothing to lock. The call must neither fail nor
        // create a row, which the final count of 1 confirms.
        set_all_locks(c, without, true);
    });
    const auto row = on_writer([&](db::Connection& c) { return find_by_book_id(c, with_row); });
    ASSERT_TRUE(row);
    int locked = 0;
// The lock list calls this macro once for each lock and so adds up those that are set. One lock
// missed by set_all_locks would give 23, and a lock added to the list means raising the expected
// 24.
#define FOLIOARK_CM_T(lock, camel) locked += row->lock ? 1 : 0;
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_T)
#undef FOLIOARK_CM_T
    EXPECT_EQ(locked, 24);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_metadata"), 1);
}

TEST_F(ComicMetadataRepo, ReplaceNamesMatchesAsciiCaseAndKeepsEntities) {
    const auto id = add_book();
    write("INSERT INTO comic_metadata (book_id) VALUES (" + std::to_string(id) + ");"
          "INSERT INTO comic_character (name) VALUES ('Batman');");
    on_writer([&](db::Connection& c) {
        // Only ASCII letters match without regard to case: batman is linked to the existing
        // Batman, while Élan and élan stay two names. Spaces are not trimmed and the empty name is
        // kept. The expected list sorts by bytes, so upper case comes before lower case and É
        // after both.
        replace_characters(c, id, {"batman", "alpha", "Zed", "Élan", "élan", " spaced ", ""});
        // The three spellings fold into one team, which keeps the first spelling.
        replace_teams(c, id, {"Owls", "owls", "Owls"});
    });
    EXPECT_EQ(names(on_writer([&](db::Connection& c) { return find_characters(c, id); })),
              "| spaced |Batman|Zed|alpha|Élan|élan");
    EXPECT_EQ(names(on_writer([&](db::Connection& c) { return find_teams(c, id); })), "Owls");
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_character WHERE name = 'batman'"), 0);

    // An empty list removes the book's links but leaves the entities: Batman and the six names
    // added above make the 7 counted below.
    on_writer([&](db::Connection& c) { replace_characters(c, id, {}); });
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_metadata_character_mapping"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_character"), 7);
}

TEST_F(ComicMetadataRepo, CreatorsKeepDuplicatesAndReadInRoleThenInsertOrder) {
    const auto id = add_book();
    write("INSERT INTO comic_metadata (book_id) VALUES (" + std::to_string(id) + ")");
    on_writer([&](db::Connection& c) {
        // Roles sort as text, COLORIST, INKER, PENCILLER, and within a role the given order holds,
        // so Zoe stays ahead of Bo. Ann is listed twice as INKER and must come back twice.
        replace_creators(c, id, {{"Zoe", "PENCILLER"}, {"Ann", "INKER"}, {"Bo", "PENCILLER"}, {"Cy", "COLORIST"},
                                 {"Ann", "INKER"}});
    });
    EXPECT_EQ(creators(on_writer([&](db::Connection& c) { return find_creators(c, id); })),
              "Cy:COLORIST|Ann:INKER|Ann:INKER|Zoe:PENCILLER|Bo:PENCILLER");
    const auto mappings = on_writer([&](db::Connection& c) { return find_creator_mappings(c, id); });
    ASSERT_EQ(mappings.size(), 5u);
    // Positions 1 and 2 are the two Ann links. They share one creator id, so the repeat is kept as
    // a second link and not as a second creator.
    EXPECT_EQ(mappings[1].creator_id, mappings[2].creator_id);
}

TEST_F(ComicMetadataRepo, ReplaceWithoutComicRowFailsOnTheForeignKey) {
    // The book exists but has no comic row, which is the row a location link must refer to.
    const auto id = add_book();
    EXPECT_THROW(on_writer([&](db::Connection& c) { replace_locations(c, id, {"Gotham"}); }), DatabaseError);
}

TEST_F(ComicMetadataRepo, BatchReadsGroupByBookAndSkipBooksWithoutData) {
    const auto a = add_book();
    const auto b = add_book();
    const auto none = add_book();
    write("INSERT INTO comic_metadata (book_id) VALUES (" + std::to_string(a) + "), (" + std::to_string(b) + ")");
    on_writer([&](db::Connection& c) {
        replace_locations(c, b, {"Metro"});
        // Written as Keep then Gotham but expected back as Gotham then Keep, because names are
        // sorted within a book.
        replace_locations(c, a, {"Keep", "Gotham"});
        replace_creators(c, a, {{"X", "INKER"}});
    });
    // Holds a book without data, ids out of order and b twice. Each book must still appear once,
    // with a before b because it was added first and has the lower id.
    const std::vector<std::int64_t> ids = {none, b, a, b};
    const std::vector<std::int64_t> empty;
    on_writer([&](db::Connection& c) {
        const auto rows = find_by_book_ids(c, ids);
        // A failed assertion leaves only this lambda, and the macro needs the lambda to return
        // nothing. It guards the indexing on the next line.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].book_id, a);
        using L = std::tuple<std::int64_t, std::string>;
        EXPECT_EQ(find_locations_for_books(c, ids), (std::vector<L>{{a, "Gotham"}, {a, "Keep"}, {b, "Metro"}}));
        EXPECT_EQ(find_creators_for_books(c, ids).size(), 1u);
        EXPECT_TRUE(find_characters_for_books(c, ids).empty());
        // An empty id list must give an empty result, not an error or the whole table.
        EXPECT_TRUE(find_by_book_ids(c, empty).empty());
        EXPECT_TRUE(find_teams_for_books(c, empty).empty());
    });
}

}  // namespace
}  // namespace folioark::core::repository::comic_metadata
