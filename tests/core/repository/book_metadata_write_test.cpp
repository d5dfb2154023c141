/*
 * Tests the writes to book metadata: field updates under locks and replace modes, relation lists,
 * bulk locks, search text, cover timestamps, term merging, and the match score computed from the
 * stored row. Multi-statement writes go through db.transaction so that an exception undoes all
 * their steps, while single updates use db.write. Results are checked by reading columns back as
 * text with col or value, or by counting rows with count, and not through the functions under
 * test. Many UPDATE statements have no WHERE clause because the test holds a single book at that
 * point.
 */
#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/category_merge.hpp"
#include "core/repository/match_score.hpp"
#include "core/repository/metadata_relations.hpp"

#include "metadata_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository::book_metadata {
namespace {

using testing::run;

class BookMetadataWrites : public ::testing::Test, public testing::MetadataFixture {
protected:
    // Reads one column of one book as text, with SQL NULL shown as "NULL". Expectations therefore
    // compare strings, and "" means stored empty text as opposed to no value. The column name is
    // pasted into the SQL, so it must be a plain column name or expression.
    std::string col(std::int64_t id, const std::string& column) {
        return value("SELECT " + column + " FROM book_metadata WHERE book_id = " + std::to_string(id));
    }
    // Makes any UPDATE of series_name fail, half-way through a multi-statement write.
    void fail_on_series_name() {
        // SQLite fires an UPDATE OF trigger whenever the column is named in the SET list, even if
        // its value would not change. RAISE(ABORT) undoes just the failing statement, so earlier
        // statements stay in place until the surrounding transaction rolls back.
        write("CREATE TRIGGER fail_series BEFORE UPDATE OF series_name ON book_metadata "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    }
};

TEST_F(BookMetadataWrites, ExtractedFieldsHonourDescriptiveLocksOnly) {
    const auto id = add_book("Old");
    // The title lock holds with the value 2, since any non-zero value locks. The google_id lock is
    // set as well, yet "g1" is expected to be stored, because this write does not consult the
    // locks on provider ids.
    write("UPDATE book_metadata SET title_locked = 2, google_id_locked = 1, subtitle = 'keep me'");
    ExtractedFields f;
    f.title = "New";
    f.publisher = "Pub";
    f.google_id = "g1";
    // Zero and empty text are present values and get written. A field left unset, such as
    // description, is skipped and its column stays NULL.
    f.page_count = 0;
    f.subtitle = "";
    run(db.transaction([&](core::db::Connection& conn) { return apply_extracted_fields(conn, id, f); }));
    EXPECT_EQ(col(id, "title"), "Old");
    EXPECT_EQ(col(id, "publisher"), "Pub");
    EXPECT_EQ(col(id, "google_id"), "g1");
    EXPECT_EQ(col(id, "page_count"), "0");
    EXPECT_EQ(col(id, "subtitle"), "");  // present empty text is written, not NULL
    EXPECT_EQ(col(id, "description"), "NULL");
}

// What files and providers bring is cut to the bounds rather than refused: an import or a
// refresh must not fail over one field, and no road may store more than the bounds.
TEST_F(BookMetadataWrites, OutsideValuesAndListsAreCutToTheBounds) {
    const auto id = add_book("Old");
    ExtractedFields f;
    // A 1,000,000-character title of two-byte letters, a description past 64 KiB whose cut
    // would fall inside a character.
    std::string title;
    for (int i = 0; i < 1000000; ++i) title += "\xC3\xA9";
    f.title = title;
    // The three-byte character takes bytes 65536 to 65538, so a cut at 65536 bytes would keep one
    // stray byte of it. The cut has to step back to 65535 to leave valid UTF-8.
    f.description = std::string(65535, 'd') + "\xE2\x82\xAC" + std::string(10, 'e');
    run(db.transaction([&](core::db::Connection& conn) { return apply_extracted_fields(conn, id, f); }));
    EXPECT_EQ(count("SELECT length(title) FROM book_metadata WHERE book_id = " + std::to_string(id)), 1000);
    // SQLite's length() counts characters for text and bytes for a blob, hence the cast here. The
    // title above is measured in characters: 1000 of them, which take 2000 bytes.
    EXPECT_EQ(count("SELECT length(CAST(description AS BLOB)) FROM book_metadata WHERE book_id = " + std::to_string(id)), 65535);

    MetadataUpdatePayload p;
    // Same bound, reached through the other write path. The struct leaves out its third member, so
    // the replace mode is the default one, and the column is still NULL before the call.
    p.publisher = std::string(5000, 'p');
    const MetadataClearFlags none;
    run(db.transaction([&](core::db::Connection& conn) { return apply_fields_with_mode(conn, id, {p, none}); }));
    EXPECT_EQ(count("SELECT length(publisher) FROM book_metadata WHERE book_id = " + std::to_string(id)), 1000);

    // 50,000 tags, the first of them 3,000 characters long: 100 are kept, each cut.
    std::vector<std::string> tags{std::string(3000, 't')};
    for (int i = 1; i < 50000; ++i) tags.push_back("tag " + std::to_string(i));
    // The hundred names kept are the long one and "tag 1" to "tag 99". The maximum of 1000 checked
    // below can come only from the long name, which shows that it was shortened and not dropped.
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Tags, tags); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE book_id = " + std::to_string(id)), 100);
    EXPECT_EQ(count("SELECT MAX(length(name)) FROM tag"), 1000);
    // A merge adds no more once the book holds the bound.
    run(db.transaction([&](core::db::Connection& conn) {
        return add_relation_names(conn, id, RelationKind::Tags, {"one more"});
    }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE book_id = " + std::to_string(id)), 100);
}

// The bound counts the names read, not the links added: a name a file repeats 900,000 times
// adds one link, and the names after the first hundred read are never looked at (before, each
// repeat cost its statements inside the writer's transaction). A merge of a list that holds
// the book's own names still adds the new ones.
TEST_F(BookMetadataWrites, TheListBoundCountsNamesReadNotLinksAdded) {
    const auto id = add_book("Repeats");
    std::vector<std::string> repeated(900000, "A B");
    // This name stands at position 900,001, far past the first hundred, so it must not be linked
    // although the book ends up with a single author.
    repeated.push_back("C D");
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Authors, repeated); }));
    const std::string book = std::to_string(id);
    // group_concat joins all linked names with commas, so a second link would show up as "A B,A B"
    // or "A B,C D" and fail the comparison.
    EXPECT_EQ(value("SELECT group_concat(a.name) FROM book_metadata_author_mapping m JOIN author a ON a.id = m.author_id "
                    "WHERE m.book_id = " + book),
              "A B");

    std::vector<std::string> held;
    for (int i = 0; i < 60; ++i) held.push_back("tag " + std::to_string(i));
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Tags, held); }));
    // The merge list holds 50 names the book already has, "tag 10" to "tag 59", followed by 10 new
    // ones. That is 60 names read, below the bound of 100, and the links go from 60 to 70. Adding
    // the 50 repeats to the 60 held links would give 110 and stop before the new names, so repeats
    // must not use up room.
    std::vector<std::string> merged(held.begin() + 10, held.end());
    for (int i = 0; i < 10; ++i) merged.push_back("new " + std::to_string(i));
    run(db.transaction([&](core::db::Connection& conn) { return add_relation_names(conn, id, RelationKind::Tags, merged); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE book_id = " + book), 70);
    // "new 9" is the last name of the merge list, so finding it linked proves that the list was
    // read to its end.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping m JOIN tag t ON t.id = m.tag_id WHERE t.name = 'new 9' "
                    "AND m.book_id = " + book),
              1);
}

TEST_F(BookMetadataWrites, AFailureHalfWayLeavesTheRowAsBefore) {
    const auto id = add_book("Old");
    fail_on_series_name();
    ExtractedFields f;
    f.title = "New";
    f.series_name = "Saga";
    f.isbn_13 = "978";
    // The exception has to leave the transaction body for the rollback to happen. Catching it
    // inside would let the title be committed without the series name.
    EXPECT_THROW(run(db.transaction([&](core::db::Connection& conn) { return apply_extracted_fields(conn, id, f); })), DatabaseError);
    EXPECT_EQ(col(id, "title"), "Old");

    // The trigger is still in place, so the second write path fails in the same way. Values and
    // lock flags must share one transaction, which is why publisher_locked is expected to be back
    // at 0 along with the old title.
    MetadataUpdatePayload p;
    p.title = "New";
    p.series_name = "Saga";
    p.publisher_locked = true;
    const MetadataClearFlags clear;
    EXPECT_THROW(run(db.transaction([&](core::db::Connection& conn) { return apply_fields_with_mode(conn, id, {p, clear, MetadataReplaceMode::ReplaceAll}); })), DatabaseError);
    EXPECT_EQ(col(id, "title"), "Old");
    EXPECT_EQ(col(id, "publisher_locked"), "0");
}

// Locks x replace modes x stored value, for a text, a number and the abridged flag.
TEST_F(BookMetadataWrites, ReplaceModesAgainstLocksAndStoredValues) {
    struct Case {
        const char* name;
        MetadataReplaceMode mode;
        const char* stored;  // SQL literal
        bool locked;
        const char* column;
        const char* expected;
    };
    using M = MetadataReplaceMode;
    // Under ReplaceMissing, empty text counts as missing but a stored zero does not: '' becomes
    // "P", while page_count 0 and abridged 0 stay. A lock wins over the mode, even when the stored
    // value is NULL and could be filled.
    const Case cases[] = {
        {"fill replaces empty text", M::ReplaceMissing, "''", false, "publisher", "P"},
        {"fill replaces NULL text", M::ReplaceMissing, "NULL", false, "publisher", "P"},
        {"fill keeps other text", M::ReplaceMissing, "'X'", false, "publisher", "X"},
        {"fill keeps a zero count", M::ReplaceMissing, "0", false, "page_count", "0"},
        {"fill writes a NULL count", M::ReplaceMissing, "NULL", false, "page_count", "7"},
        {"fill keeps abridged 0", M::ReplaceMissing, "0", false, "abridged", "0"},
        {"all overwrites text", M::ReplaceAll, "'X'", false, "publisher", "P"},
        {"all overwrites a zero count", M::ReplaceAll, "0", false, "page_count", "7"},
        {"when provided overwrites abridged", M::ReplaceWhenProvided, "0", false, "abridged", "1"},
        {"lock keeps text under all", M::ReplaceAll, "'X'", true, "publisher", "X"},
        {"lock keeps NULL under fill", M::ReplaceMissing, "NULL", true, "page_count", "NULL"},
        {"lock keeps abridged", M::ReplaceWhenProvided, "0", true, "abridged", "0"},
    };
    // One payload serves all cases, so a call also touches columns a case does not name; the check
    // looks at the case's own column alone.
    MetadataUpdatePayload p;
    p.publisher = "P";
    p.page_count = 7;
    p.abridged = true;
    const MetadataClearFlags clear;
    for (const Case& c : cases) {
        const auto id = add_book("t");
        // The lock column is found by adding "_locked" to the column name, so a new case must use
        // a column that has such a partner. A new book for each case keeps earlier values and
        // locks out of it.
        write(std::string("UPDATE book_metadata SET ") + c.column + " = " + c.stored + ", " + c.column + "_locked = " +
              (c.locked ? "1" : "0") + " WHERE book_id = " + std::to_string(id));
        run(db.transaction([&](core::db::Connection& conn) { return apply_fields_with_mode(conn, id, {p, clear, c.mode}); }));
        EXPECT_EQ(col(id, c.column), c.expected) << c.name;
    }
}

TEST_F(BookMetadataWrites, ClearFlagsLocksAndTheTitle) {
    const auto id = add_book("Kept title");
    write("UPDATE book_metadata SET subtitle = 'S', rating = 4.5, publisher = 'P', publisher_locked = 1");
    MetadataUpdatePayload p;
    p.title = "Other";
    p.publisher = "Q";
    p.publisher_locked = false;  // unlock takes effect after the values
    p.cover_locked = true;       // stored though no value of it is written here
    MetadataClearFlags clear;
    clear.title = true;  // NOT NULL column: leaves the title alone instead of failing the update
    clear.subtitle = true;
    // Clearing works in every mode: subtitle 'S' becomes NULL even though ReplaceMissing would not
    // overwrite it. Rating has neither a new value nor a clear flag, so 4.5 stays.
    run(db.transaction([&](core::db::Connection& conn) { return apply_fields_with_mode(conn, id, {p, clear, MetadataReplaceMode::ReplaceMissing}); }));
    EXPECT_EQ(col(id, "title"), "Kept title");
    EXPECT_EQ(col(id, "subtitle"), "NULL");
    EXPECT_EQ(col(id, "rating"), "4.5");
    EXPECT_EQ(col(id, "publisher"), "P");
    EXPECT_EQ(col(id, "publisher_locked"), "0");
    EXPECT_EQ(col(id, "cover_locked"), "1");

    // Book 42 has no metadata row. The call must report NotFound instead of updating zero rows in
    // silence, and the payload text is compared word for word.
    try {
        run(db.transaction([&](core::db::Connection& conn) { return apply_fields_with_mode(conn, 42, {p, clear, MetadataReplaceMode::ReplaceAll}); }));
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::NotFound);
        EXPECT_EQ(e.payload(), "Book metadata for 42 not found");
    }
}

TEST_F(BookMetadataWrites, BulkLocksSetAll47ColumnsOfTheListedBooksOnly) {
    const auto a = add_book("a");
    const auto b = add_book("b");
    const auto other = add_book("c");
    // The list repeats one id and names a book that does not exist; both must be accepted, with no
    // error and no effect on the third book.
    run(db.write([&](core::db::Connection& conn) { return set_locks_for_books(conn, std::vector<std::int64_t>{a, b, a, 999}, true); }));
    for (auto id : {a, b}) EXPECT_TRUE(all_fields_locked(*run(db.read([&](core::db::Connection& conn) { return find_by_book_id(conn, id); }))));
    EXPECT_EQ(col(other, "external_url_locked"), "0");
    run(db.write([&](core::db::Connection& conn) { return set_locks_for_books(conn, std::vector<std::int64_t>{a}, false); }));
    EXPECT_EQ(col(a, "cover_locked"), "0");
    // An empty list must be a no-op. It has to be handled without producing broken SQL or, worse,
    // an update of all books.
    run(db.write([&](core::db::Connection& conn) { return set_locks_for_books(conn, {}, true); }));
}

TEST_F(BookMetadataWrites, SearchTextIsComposedAndFoundByTheFullTextIndex) {
    // Parts are joined in argument order with single spaces, and absent or empty ones add no extra
    // space. Accents are dropped, and so are strokes such as the one in "ł", which Unicode
    // decomposition alone would not remove.
    EXPECT_EQ(compose_search_text("Le Château", std::nullopt, "", {"Ruriz Zeda", "Stanisław Lem"}),
              "Le Chateau Ruriz Zeda Stanislaw Lem");
    // Ligatures widen to two letters, so "Æ" becomes "AE" and the text can grow in length while it
    // is folded.
    EXPECT_EQ(compose_search_text("Ørsted", "ÆSIR", "Œuvre", {}), "Orsted AESIR OEuvre");
    EXPECT_EQ(compose_search_text("", "", std::nullopt, {""}), "");

    const auto id = add_book("Café");
    write("UPDATE book_metadata SET series_name = 'Saga', subtitle = '' WHERE book_id = " + std::to_string(id));
    // Authors are stored before the search text is rebuilt, because update_search_text takes the
    // names from the links. They come out as "ann a", "Zoe B" although they are given the other
    // way round; byte order would put the capital Z first.
    run(db.transaction([&](db::Connection& c) { replace_relation(c, id, RelationKind::Authors, {"Zoë B", "ann a"}); }));
    run(db.transaction([&](core::db::Connection& conn) { return update_search_text(conn, id); }));
    EXPECT_EQ(col(id, "search_text"), "Cafe Saga ann a Zoe B");
    // The index is searched with the unaccented spelling, so a hit shows both that the folded text
    // was stored and that the full-text table followed the update.
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_fts WHERE book_metadata_fts MATCH 'Zoe'"), 1);
    run(db.transaction([&](core::db::Connection& conn) { return update_search_text(conn, 999); }));  // no row: nothing to do
}

TEST_F(BookMetadataWrites, TimestampsUseRfc3339WithTheShortestFraction) {
    using namespace std::chrono;
    // The base is in whole seconds; adding a finer duration gives a time point of that precision.
    // The fraction then takes 0, 3, 6 or 9 digits, so 5 ms is written ".005" and not ".5" or
    // ".005000".
    const sys_seconds base = sys_days{year{2026} / 12 / 15} + hours{22} + minutes{40} + seconds{9};
    EXPECT_EQ(rfc3339_utc(base), "2026-12-15T22:40:09+00:00");
    EXPECT_EQ(rfc3339_utc(base + milliseconds{5}), "2026-12-15T22:40:09.005+00:00");
    EXPECT_EQ(rfc3339_utc(base + microseconds{123456}), "2026-12-15T22:40:09.123456+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds{123456789}), "2026-12-15T22:40:09.123456789+00:00");
    const auto id = add_book("x");
    // The flag picks the audiobook column and must leave the other one NULL. The call is given no
    // time, so the check settles for the offset suffix.
    run(db.write([&](core::db::Connection& conn) { return touch_cover_updated_on(conn, id, true); }));
    EXPECT_EQ(col(id, "cover_updated_on"), "NULL");
    EXPECT_NE(col(id, "audiobook_cover_updated_on").find("+00:00"), std::string::npos);
}

TEST_F(BookMetadataWrites, MatchScoreRows) {
    struct Case {
        const char* name;
        const char* setup;  // statements run with :id replaced
        double expected;
    };
    // This string must stay alive as long as the cases below, since one of them keeps its c_str()
    // pointer. Its zero ratings, counts and page numbers are deliberate: zero is a present value
    // and earns the full weight.
    const std::string all =
        "UPDATE book_metadata SET description = 'd', subtitle = 's', publisher = 'p', isbn_10 = 'i', isbn_13 = 'j', "
        "published_date = '2020', series_name = 'n', series_number = 0, language = 'en', page_count = 0, series_total = 0, "
        "amazon_rating = 0, amazon_review_count = 0, goodreads_rating = 0, goodreads_review_count = 0, hardcover_rating = 1, "
        "hardcover_review_count = 1, ranobedb_rating = 1, audible_rating = 1, audible_review_count = 1, cover_locked = 1;"
        "INSERT INTO author (name) VALUES ('A'); INSERT INTO book_metadata_author_mapping SELECT book_id, 1 FROM book_metadata;"
        "INSERT INTO category (name) VALUES ('C'); INSERT INTO book_metadata_category_mapping SELECT book_id, 1 FROM book_metadata;";
    // The default weights add up to 89. Title alone is 10/89 = 11.24 percent; with description,
    // author and category it is 40/89 = 44.94, and the three ratings set beside them add nothing.
    // In the full case cover_locked stands in for the absent cover hash, whereas a lock on an
    // absent rating earns nothing.
    const Case cases[] = {
        {"title only", "", 11.235955056179774},
        {"title, description, author, category",
         "UPDATE book_metadata SET description = 'd', lubimyczytac_rating = 5, douban_rating = 5, rating = 5;"
         "INSERT INTO author (name) VALUES ('A'); INSERT INTO book_metadata_author_mapping SELECT book_id, 1 FROM book_metadata;"
         "INSERT INTO category (name) VALUES ('C'); INSERT INTO book_metadata_category_mapping SELECT book_id, 1 FROM book_metadata;",
         44.9438202247191},
        {"every item", all.c_str(), 100},
        {"nothing: empty title, locked but absent rating",
         "UPDATE book_metadata SET title = '', goodreads_rating_locked = 1, description = ''", 0},
    };
    for (const Case& c : cases) {
        // A separate fixture gives each case an empty database. The setups link author and
        // category id 1 and update without a WHERE clause, so they need to find one book and no
        // earlier terms.
        testing::MetadataFixture f;
        const auto id = f.add_book("T");
        f.write(c.setup);
        EXPECT_DOUBLE_EQ(run(f.db.read([&](core::db::Connection& conn) { return compute_match_score(conn, id, default_match_weights()); })), c.expected) << c.name;
    }
    // Title 10 plus cover 5 gives 15 of 89: the hash counts because it is present, even though it
    // is empty.
    const auto id = add_book("T", "");  // an empty cover hash counts
    EXPECT_DOUBLE_EQ(run(db.read([&](core::db::Connection& conn) { return compute_match_score(conn, id, default_match_weights()); })), 15.0 / 89 * 100);
    // With all weights zero the total is zero as well. The result must be 0.0 and not the NaN of
    // 0/0, which would fail this comparison because NaN equals nothing.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return compute_match_score(conn, id, MetadataMatchWeights{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0}); })),
              0.0);
    EXPECT_THROW(run(db.read([&](core::db::Connection& conn) { return compute_match_score(conn, 42, default_match_weights()); })), ApiError);
}

TEST_F(BookMetadataWrites, MergingACaseVariantIntoItsTargetKeepsTheTarget) {
    const auto a = add_book("a");
    const auto b = add_book("b");
    write("INSERT INTO tag (name) VALUES ('Fantasy'), ('fantasy'), ('scifi'), ('sci-fi');"
          "INSERT INTO book_metadata_tag_mapping VALUES (" + std::to_string(a) + ", 1), (" + std::to_string(b) + ", 2), (" +
          std::to_string(b) + ", 3), (" + std::to_string(a) + ", 4);");
    // The target also appears among the sources and must survive its own merge. Book a already
    // holds tag 1 and b moves from tag 2 to it, so b alone is returned as changed.
    EXPECT_EQ(run(db.transaction([&](core::db::Connection& conn) { return merge_term(conn, TermKind::Tag, {"Fantasy"}, {"fantasy", "Fantasy"}); })), (std::vector<std::int64_t>{b}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE name = 'Fantasy'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE name = 'fantasy'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE tag_id = 1"), 2);

    // The target does not exist yet and is created. "SCIFI" finds 'scifi', so sources match
    // regardless of case, and the unknown "none" is ignored. Book b comes in through tag 3 and a
    // through tag 4, yet the ids are returned in ascending order.
    EXPECT_EQ(run(db.transaction([&](core::db::Connection& conn) { return merge_term(conn, TermKind::Tag, {"Science Fiction"}, {"SCIFI", "sci-fi", "none"}); })),
              (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE name IN ('scifi', 'sci-fi')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping m JOIN tag t ON t.id = m.tag_id "
                    "WHERE t.name = 'Science Fiction'"),
              2);

    run(db.transaction([&](core::db::Connection& conn) { return delete_term(conn, TermKind::Tag, {"fantasy"}); }));  // exact match only: nothing
    EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE name = 'Fantasy'"), 1);
    // Deleting a term must take its links along: tag 1 had two books after the first merge and has
    // none now.
    run(db.transaction([&](core::db::Connection& conn) { return delete_term(conn, TermKind::Tag, {"Fantasy"}); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE tag_id = 1"), 0);
}

TEST_F(BookMetadataWrites, RelationReplacement) {
    const auto id = add_book("x");
    write("INSERT INTO author (name, sort_name) VALUES ('Kept Sort', 'custom'), ('No Sort', NULL)");
    // Six names give four links. Surrounding blanks are trimmed, the second "Kept Sort" is a
    // repeat and the tab is blank, while "new Author" and "New Author" differ in case and remain
    // two authors. A sort name is filled in where it is missing, and a custom one is left alone.
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Authors, {"  Kept Sort ", "No Sort", "Kept Sort", "\t", "new Author", "New Author"}); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_author_mapping"), 4);
    EXPECT_EQ(value("SELECT sort_name FROM author WHERE name = 'Kept Sort'"), "custom");
    EXPECT_NE(value("SELECT sort_name FROM author WHERE name = 'No Sort'"), "NULL");
    EXPECT_NE(value("SELECT sort_name FROM author WHERE name = 'new Author'"), "NULL");

    write("UPDATE book_metadata SET tags_locked = 1");
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Tags, {"a"}); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping"), 0);  // locked: unchanged
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Categories, {"c"}); }));
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Categories, {" ", ""}); }));  // unlocked, all blank: links removed
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_category_mapping"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM category"), 1);  // entities stay

    write("UPDATE book_metadata SET authors_locked = 1");
    run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, id, RelationKind::Authors, {}); }));  // an empty list removes even when locked
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_author_mapping"), 0);
    // A non-empty list for a book that does not exist must raise an error and not be skipped,
    // unlike update_search_text, which accepts an unknown id.
    EXPECT_THROW(run(db.transaction([&](core::db::Connection& conn) { return replace_relation(conn, 999, RelationKind::Moods, {"m"}); })), DatabaseError);
}

}  // namespace
}  // namespace folioark::core::repository::book_metadata
