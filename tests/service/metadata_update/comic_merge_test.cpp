/*
 * Runs comic updates through apply_update and reads the comic row and its link tables back with
 * plain SQL. Most tests prepare stored values, links and locks directly, send one payload, and
 * compare what is left, so they pin down how stored data, incoming data, locks and replace mode
 * combine. Creator lists get the most attention, since they can arrive either whole or per role
 * and their order is checked too. The last test makes a write fail on purpose to show that book
 * and comic rows change together or not at all.
 */
#include "service/metadata_update/metadata_update.hpp"

#include "core/repository/metadata_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::service::metadata_update {
namespace {

using repository::testing::run;
using M = MetadataReplaceMode;

class ComicMerge : public ::testing::Test, public repository::testing::MetadataFixture {
protected:
    // Wraps the comic part in an otherwise empty book payload without clear flags, so only comic
    // rules are at play. The result is the changed flag from apply_update.
    bool apply_comic(std::int64_t id, const ComicMetadataUpdatePayload& comic, M mode = M::ReplaceAll) {
        MetadataUpdatePayload p;
        p.comic_metadata = comic;
        MetadataUpdateOptions o;
        o.replace_mode = mode;
        return run(apply_update(db, id, p, {}, o)).second;
    }
    // The column text goes into the SQL as it is, so callers can pass an expression such as
    // "volume_number || manga". A SQL NULL reads back as the text "NULL".
    std::string cm(std::int64_t id, const std::string& column) {
        return value("SELECT " + column + " FROM comic_metadata WHERE book_id = " + std::to_string(id));
    }
    // Creator links in the order they were inserted.
    std::string linked_creators(std::int64_t id) {
        // The inner query sorts by mapping id before the names are joined, which makes the
        // insertion order visible.
        return value("SELECT group_concat(v, '|') FROM (SELECT c.name || ':' || m.role AS v FROM comic_creator_mapping m "
                     "JOIN comic_creator c ON c.id = m.creator_id WHERE m.book_id = " +
                     std::to_string(id) + " ORDER BY m.id)");
    }
    // Adds a book that already has a comic row. `row_sql` is the SET list of an UPDATE, for
    // example "pencillers_locked = 1"; when empty, the row keeps its defaults.
    std::int64_t comic_book(const std::string& row_sql = "") {
        const auto id = add_book("T");
        write("INSERT INTO comic_metadata (book_id) VALUES (" + std::to_string(id) + ");" +
              (row_sql.empty() ? "" : "UPDATE comic_metadata SET " + row_sql + " WHERE book_id = " + std::to_string(id)));
        return id;
    }
    // Writes the links through the repository, so neither locks nor merge rules apply to the
    // prepared state.
    void link_creators(std::int64_t id, const std::vector<CreatorPair>& pairs) {
        run(db.write([&](db::Connection& c) { repository::comic_metadata::replace_creators(c, id, pairs); }));
    }
};

TEST_F(ComicMerge, RoleListReplacesOneRoleAndKeepsTheOthersInOrder) {
    const auto id = comic_book();
    link_creators(id, {{"Wu", "WRITER"}, {"Bo", "INKER"}, {"Ann", "PENCILLER"}});
    ComicMetadataUpdatePayload c;
    // The three entries come down to one: " Cy " is trimmed to a repeat and the blank name is
    // dropped.
    c.inkers = repository::NameList{"Cy", " Cy ", ""};
    EXPECT_TRUE(apply_comic(id, c));
    // The order is by role group and not by earlier insertion: Ann was linked last but comes first
    // as penciller. WRITER is not one of the grouped roles, so Wu follows them.
    EXPECT_EQ(linked_creators(id), "Ann:PENCILLER|Cy:INKER|Wu:WRITER");
}

// Each case prepares locks and links on a fresh book, sends one payload and compares the full
// ordered link list.
TEST_F(ComicMerge, CreatorListRules) {
    struct Case {
        const char* name;
        std::string stored_locks;
        std::vector<CreatorPair> stored;
        ComicMetadataUpdatePayload incoming;
        std::string expected;
    };
    // Stored "inker" counts as the inker role despite its case and keeps its spelling.
    // "COVERARTIST" without the underscore does not count as the cover artist role, so Xi does not
    // replace Old.
    ComicMetadataUpdatePayload cover;
    cover.cover_artists = repository::NameList{"Xi"};
    ComicMetadataUpdatePayload empty_pencillers;
    empty_pencillers.pencillers = repository::NameList{};
    // When both are sent, the whole creators list wins over the role list. Its names and roles are
    // neither trimmed nor brought to upper case.
    ComicMetadataUpdatePayload whole_list;
    whole_list.creators = std::vector<CreatorPair>{{" Raw ", "writer"}};
    whole_list.pencillers = repository::NameList{"Ignored"};
    ComicMetadataUpdatePayload two_roles;
    // Only the exact repeat of "Ann" falls away here.
    two_roles.pencillers = repository::NameList{"Ann", "ann", "Ann"};
    two_roles.inkers = repository::NameList{"Ann"};
    const Case cases[] = {
        {"other role text survives after the six groups", "", {{"Old", "COVERARTIST"}, {"Bo", "inker"}}, cover,
         "Bo:inker|Xi:COVER_ARTIST|Old:COVERARTIST"},
        {"empty role list drops only that role", "", {{"Ann", "PENCILLER"}, {"Bo", "INKER"}}, empty_pencillers,
         "Bo:INKER"},
        {"locked role keeps its stored creators", "pencillers_locked = 1", {{" Ann ", "PENCILLER"}}, empty_pencillers,
         "Ann:PENCILLER"},
        {"creators list is taken as sent", "", {{"Ann", "PENCILLER"}}, whole_list, " Raw :writer"},
        {"creators lock stops every creator write", "creators_locked = 1", {{"Ann", "PENCILLER"}}, whole_list,
         "Ann:PENCILLER"},
        // Ann and ann are two entries; the entity lookup ignores ASCII case, so both link Ann.
        {"case and role make distinct pairs", "", {}, two_roles, "Ann:PENCILLER|Ann:PENCILLER|Ann:INKER"},
    };
    for (const Case& c : cases) {
        const auto id = comic_book(c.stored_locks);
        // An empty stored list needs no call, as a new book has no links.
        if (!c.stored.empty()) link_creators(id, c.stored);
        apply_comic(id, c.incoming);
        EXPECT_EQ(linked_creators(id), c.expected.empty() ? "NULL" : c.expected) << c.name;
    }
}

TEST_F(ComicMerge, ValuesFollowLockAndMode) {
    struct Case {
        const char* name;
        const char* stored;  // SQL literal for issue_number
        bool locked;
        M mode;
        const char* expected;
    };
    const Case cases[] = {
        {"all overwrites", "'1'", false, M::ReplaceAll, "2"},
        {"when provided overwrites", "'1'", false, M::ReplaceWhenProvided, "2"},
        {"missing keeps a value", "'1'", false, M::ReplaceMissing, "1"},
        {"missing fills empty text", "''", false, M::ReplaceMissing, "2"},
        {"missing fills NULL", "NULL", false, M::ReplaceMissing, "2"},
        {"locked keeps", "'1'", true, M::ReplaceAll, "1"},
    };
    for (const Case& c : cases) {
        // Only issue_number is ever locked, so in the locked case the other two values still
        // change and read "51".
        const auto id = comic_book(std::string("issue_number = ") + c.stored + ", volume_number = 0, manga = 0, notes = 'N'" +
                                   (c.locked ? ", issue_number_locked = 1" : ""));
        // No notes are sent, so the stored 'N' has to survive in all modes.
        ComicMetadataUpdatePayload in;
        in.issue_number = "2";
        in.volume_number = 5;
        in.manga = true;
        apply_comic(id, in, c.mode);
        EXPECT_EQ(cm(id, "issue_number"), c.expected) << c.name;
        // A stored 0 / no is a value under REPLACE_MISSING; absent notes never clear.
        EXPECT_EQ(cm(id, "volume_number || manga"), c.mode == M::ReplaceMissing ? "00" : "51") << c.name;
        EXPECT_EQ(cm(id, "notes"), "N") << c.name;
    }
}

// Sends a value, a list and their lock flags together, to show that the flags take effect only
// after the values have been decided. With a stored lock and `false` sent, the lock ends as 0 but
// imprint stays NULL and the team stays "Kept"; with no lock and `true` sent, "I" and "New" are
// written and then locked.
TEST_F(ComicMerge, AbsentLockFlagKeepsTheStoredLock) {
    struct Case {
        const char* name;
        bool stored;
        std::optional<bool> sent;
        const char* expected;
    };
    const Case cases[] = {
        {"absent keeps a lock", true, std::nullopt, "1"},
        {"absent keeps unlocked", false, std::nullopt, "0"},
        {"false unlocks", true, false, "0"},
        {"true locks", false, true, "1"},
    };
    for (const Case& c : cases) {
        const auto id = comic_book(c.stored ? "imprint_locked = 1, teams_locked = 1" : "");
        // Links the team directly, past the lock that comic_book may just have set.
        run(db.write([&](db::Connection& conn) { repository::comic_metadata::replace_teams(conn, id, {"Kept"}); }));
        ComicMetadataUpdatePayload in;
        in.imprint = "I";
        in.imprint_locked = c.sent;
        in.teams = repository::NameList{"New"};
        in.teams_locked = c.sent;
        // True even when the locks stop both values and no flag is sent, so the result does not
        // prove that a comic column changed.
        EXPECT_TRUE(apply_comic(id, in)) << c.name;
        EXPECT_EQ(cm(id, "imprint_locked"), c.expected) << c.name;
        EXPECT_EQ(cm(id, "teams_locked"), c.expected) << c.name;
        // The stored lock decides the write, whatever flag the same update sends.
        EXPECT_EQ(cm(id, "imprint"), c.stored ? "NULL" : "I") << c.name;
        EXPECT_EQ(value("SELECT t.name FROM comic_team t JOIN comic_metadata_team_mapping m ON t.id = m.team_id "
                        "WHERE m.book_id = " + std::to_string(id)),
                  c.stored ? "Kept" : "New")
            << c.name;
    }
}

TEST_F(ComicMerge, NewRowTakesIncomingValuesAndLeavesDefaultsNull) {
    // A plain book without a comic row; the update itself has to create one.
    const auto id = add_book("T");
    ComicMetadataUpdatePayload in;
    in.issue_number = "1";
    in.characters = repository::NameList{"Bat"};
    EXPECT_TRUE(apply_comic(id, in, M::ReplaceMissing));
    EXPECT_EQ(cm(id, "issue_number"), "1");
    // Unset fields stay NULL instead of becoming 0 or a default direction, so a later
    // REPLACE_MISSING can still fill them.
    EXPECT_EQ(cm(id, "coalesce(manga, 'null') || coalesce(reading_direction, 'null')"), "nullnull");
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_metadata_character_mapping"), 1);
}

TEST_F(ComicMerge, AFailureHalfWayLeavesTheComicRowsAsBefore) {
    const auto id = comic_book("issue_number = '1', issue_number_locked = 1");
    run(db.write([&](db::Connection& c) { repository::comic_metadata::replace_characters(c, id, {"Old"}); }));
    // The trigger rejects any team link, so the update fails once it reaches the teams, with other
    // parts of the same payload also waiting to be stored.
    write("CREATE TRIGGER fail_teams BEFORE INSERT ON comic_metadata_team_mapping "
          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    ComicMetadataUpdatePayload in;
    in.volume_name = "V";
    in.characters = repository::NameList{"New"};
    in.teams = repository::NameList{"T"};
    MetadataUpdatePayload p;
    p.title = "Changed";
    p.comic_metadata = in;
    EXPECT_THROW(run(apply_update(db, id, p, {}, {})), DatabaseError);
    EXPECT_EQ(value("SELECT title FROM book_metadata WHERE book_id = " + std::to_string(id)), "T");
    // "null1" means that volume_name was not kept and the stored lock is still there.
    EXPECT_EQ(cm(id, "coalesce(volume_name, 'null') || issue_number_locked"), "null1");
    EXPECT_EQ(value("SELECT c.name FROM comic_character c JOIN comic_metadata_character_mapping m "
                    "ON c.id = m.character_id WHERE m.book_id = " + std::to_string(id)),
              "Old");
    // The name row for "T" must not outlive the failed link either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM comic_team"), 0);
}

}  // namespace
}  // namespace folioark::service::metadata_update
