/*
 * Tests apply_update on the book's own row, its tags and its authors, against the fixture's
 * database. Each test adds a book, puts values or locks into it with SQL, applies one payload with
 * optional clear flags and options, and reads the result back. Besides the returned flag, the
 * tests look at the book's metadata timestamp, which stays NULL until an update really writes.
 * Together they cover when an update counts as work, how lists follow mode, lock and clear flag,
 * and that a failed update leaves the earlier state.
 */
#include "service/metadata_update/metadata_update.hpp"

#include "core/repository/metadata_fixture.hpp"
#include "core/repository/book_metadata_apply.hpp"

#include <gtest/gtest.h>

namespace folioark::service::metadata_update {
namespace {

using repository::testing::run;

class MetadataUpdate : public ::testing::Test, public repository::testing::MetadataFixture {
protected:
    // Returns the book id and whether the update counted as a change. Left-out arguments mean no
    // clear flags and default options.
    std::pair<std::int64_t, bool> apply(std::int64_t id, const MetadataUpdatePayload& p, const MetadataClearFlags& c = {},
                                        MetadataUpdateOptions o = {}) {
        return run(apply_update(db, id, p, c, o));
    }
    std::string col(std::int64_t id, const std::string& column) {
        return value("SELECT " + column + " FROM book_metadata WHERE book_id = " + std::to_string(id));
    }
    // Reads "NULL" for a book no update has touched yet, which the tests use as proof that nothing
    // was written.
    std::string updated_at(std::int64_t id) {
        return value("SELECT metadata_updated_at FROM book WHERE id = " + std::to_string(id));
    }
    // Sets the locks through the repository and not through apply_update, so the timestamp stays
    // NULL before the update under test.
    void lock_all(std::int64_t id) {
        const std::int64_t ids[] = {id};
        run(db.write([&](db::Connection& c) { repository::book_metadata::set_locks_for_books(c, ids, true); }));
    }
};

// Each case gets its own book with title 'T', subtitle 'S' and a locked publisher. The returned
// flag and the timestamp must agree: an update that reports no change must not touch the
// timestamp.
TEST_F(MetadataUpdate, EarlyExitsWriteNothing) {
    struct Case {
        const char* name;
        bool all_locked;
        MetadataUpdatePayload payload;
        MetadataClearFlags clear;
        bool expected;
    };
    MetadataUpdatePayload same;
    same.title = "T";
    same.subtitle = "S";
    MetadataUpdatePayload case_change;
    case_change.title = "t";
    MetadataUpdatePayload locked_field;
    locked_field.publisher = "P";  // publisher is locked in every fixture row
    MetadataUpdatePayload abridged;
    abridged.abridged = true;
    MetadataUpdatePayload unlock_some;
    unlock_some.all_fields_locked = false;  // not all locked: no difference
    MetadataUpdatePayload lists;
    // An empty list counts as work even though the new book has no tags to remove.
    lists.tags = repository::NameList{};
    MetadataClearFlags clear_cover;
    clear_cover.cover = true;
    MetadataUpdatePayload unlock_all;
    // The same payload as `unlock_some`; only the stored state differs. It changes something when
    // all locks are set, and nothing when the publisher alone is locked.
    unlock_all.all_fields_locked = false;
    const Case cases[] = {
        {"nothing given", false, {}, {}, false},
        {"values equal to the stored ones", false, same, {}, false},
        {"letter case is a change", false, case_change, {}, true},
        {"value of a locked field", false, locked_field, {}, false},
        {"abridged alone is a change", false, abridged, {}, true},
        {"unlock-all on a partly locked book", false, unlock_some, {}, false},
        {"an empty list is work", false, lists, {}, true},
        {"a clear flag is a change", false, {}, clear_cover, true},
        {"fully locked book ignores lists", true, lists, clear_cover, false},
        {"fully locked book unlocked", true, unlock_all, {}, true},
    };
    for (const Case& c : cases) {
        const auto id = add_book("T");
        write("UPDATE book_metadata SET subtitle = 'S', publisher_locked = 1 WHERE book_id = " + std::to_string(id));
        // Must come after the UPDATE above and before the update under test, since the stored
        // locks decide what is let through.
        if (c.all_locked) lock_all(id);
        EXPECT_EQ(apply(id, c.payload, c.clear).second, c.expected) << c.name;
        EXPECT_EQ(updated_at(id) != "NULL", c.expected) << c.name;
    }
}

TEST_F(MetadataUpdate, AbridgedAndLockAllAreWrittenAndScored) {
    const auto id = add_book("T");
    // Gives lock-all a comic row to reach; the sum of 2 further down shows both comic locks at 1.
    write("INSERT INTO comic_metadata (book_id) VALUES (" + std::to_string(id) + ")");
    MetadataUpdatePayload p;
    p.abridged = true;
    p.description = "D";
    // Values and lock-all travel in one update. The description is still stored, because the locks
    // it brings were not there before.
    p.all_fields_locked = true;
    EXPECT_EQ(apply(id, p), (std::pair<std::int64_t, bool>{id, true}));
    EXPECT_EQ(col(id, "abridged"), "1");
    EXPECT_EQ(col(id, "description"), "D");
    EXPECT_EQ(col(id, "external_url_locked"), "1");
    EXPECT_EQ(value("SELECT locations_locked + issue_number_locked FROM comic_metadata"), "2");
    EXPECT_NE(updated_at(id).find("+00:00"), std::string::npos);
    // title 10, description 10, every locked scored item: all but the seven lock-free ratings/counts
    EXPECT_EQ(value("SELECT metadata_match_score > 0 FROM book WHERE id = " + std::to_string(id)), "1");
}

TEST_F(MetadataUpdate, AFailureHalfWayKeepsTheBookAsItWas) {
    const auto id = add_book("Old");
    // The link uses author id 1, which fits "Kept" as the first author in the fixture's database.
    write("INSERT INTO author (name) VALUES ('Kept'); INSERT INTO book_metadata_author_mapping VALUES (" +
          std::to_string(id) + ", 1);"
          "CREATE TRIGGER fail_series BEFORE UPDATE OF series_name ON book_metadata "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    MetadataUpdatePayload p;
    p.title = "New";
    // Setting the series makes the update hit the trigger, while title and authors are there to
    // show that nothing else of it stays.
    p.series_name = "Saga";
    p.authors = repository::NameList{"Other"};
    EXPECT_THROW(apply(id, p), DatabaseError);
    EXPECT_EQ(col(id, "title"), "Old");
    // The old link must still be there, although the payload asked to replace it with "Other".
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_author_mapping WHERE author_id = 1"), 1);
    EXPECT_EQ(updated_at(id), "NULL");
}

// Each book starts with the two tags a and b, so 2 means untouched. A list holding only " " is not
// empty and therefore applies under ReplaceWhenProvided, but its blank name gives no link, so 0
// remain. Merging x and a adds only x, giving 3. A lock stops the clear flag as well as the list.
TEST_F(MetadataUpdate, RelationListsPerModeLockAndClear) {
    struct Case {
        const char* name;
        MetadataReplaceMode mode;
        repository::NameList tags;
        bool locked;
        bool clear;
        bool merge;
        std::int64_t expected_links;
    };
    using M = MetadataReplaceMode;
    const Case cases[] = {
        {"all: empty list removes", M::ReplaceAll, {}, false, false, false, 0},
        {"when provided: empty list keeps", M::ReplaceWhenProvided, {}, false, false, false, 2},
        {"when provided: blank list applies", M::ReplaceWhenProvided, {" "}, false, false, false, 0},
        {"missing: book with links keeps", M::ReplaceMissing, {"x"}, false, false, false, 2},
        {"all: replaces", M::ReplaceAll, {"x", " x "}, false, false, false, 1},
        {"all: merge adds", M::ReplaceAll, {"x", "a"}, false, false, true, 3},
        {"locked: neither cleared nor updated", M::ReplaceAll, {"x"}, true, true, false, 2},
        {"clear wins over the list", M::ReplaceAll, {"x"}, false, true, false, 0},
    };
    for (const Case& c : cases) {
        const auto id = add_book("T");
        const auto b = std::to_string(id);
        // Tag names are shared by all passes of the loop, hence OR IGNORE; the links belong to one
        // book, so the counts of the cases do not mix.
        write("INSERT OR IGNORE INTO tag (name) VALUES ('a'), ('b');"
              "INSERT INTO book_metadata_tag_mapping SELECT " + b + ", id FROM tag WHERE name IN ('a', 'b');"
              "UPDATE book_metadata SET tags_locked = " + (c.locked ? "1" : "0") + " WHERE book_id = " + b);
        MetadataUpdatePayload p;
        p.tags = c.tags;
        MetadataClearFlags clear;
        clear.tags = c.clear;
        MetadataUpdateOptions o;
        o.replace_mode = c.mode;
        o.merge_tags = c.merge;
        apply(id, p, clear, o);
        EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE book_id = " + b), c.expected_links) << c.name;
    }
}

TEST_F(MetadataUpdate, MissingRowIsNotFound) {
    // The title gives the update something to write, so the error comes from the unknown book 42
    // and not from an empty payload.
    MetadataUpdatePayload p;
    p.title = "x";
    EXPECT_THROW(apply(42, p), ApiError);
}

}  // namespace
}  // namespace folioark::service::metadata_update
