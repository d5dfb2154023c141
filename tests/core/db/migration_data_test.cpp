// The migrations that rebuild tables or delete rows, each run on a database stopped at the
// version before it and holding a small fixture.

#include "core/db/database.hpp"
#include "core/db/migrator.hpp"
#include "core/repository/book_file.hpp"
#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace folioark::core::db {
namespace {

using testing::run;
using testing::sqlite3_cli;
using testing::TempDir;

// A database in its own temporary directory, migrated up to a given version. A test seeds rows in
// the shape of that version, calls migrate() and reads what became of them.
class StoppedAt {
public:
    explicit StoppedAt(std::int64_t version) {
        // The version is the upper limit of the migrations applied here; with 0 the schema is left
        // to migrate().
        run(db.write([version](Connection& c) { apply_migrations(c, embedded_migrations(), version); }));
    }
    void seed(const std::string& sql) {
        run(db.write([&](Connection& c) { c.execute_script(sql); }));
    }
    // Runs all the remaining migrations, not just the next one. What a test reads afterwards has
    // therefore passed through the later migrations as well, and its queries must use the newest
    // column names.
    void migrate() { run(db.run_migrations()); }
    template <class T, class... A>
    std::vector<T> rows(const std::string& sql, const A&... args) {
        // Capturing by reference is sound because run() blocks until the read has ended, so sql
        // and args outlive it.
        return run(db.read([&](Connection& c) { return c.fetch_all<T>(sql, args...); }));
    }
    // Gives the message of a failed script, or a fixed marker when it succeeds. The script really
    // writes, so rows it inserts stay for later statements. An exception other than DatabaseError
    // passes through and fails the test.
    std::string error_of(const std::string& sql) {
        try {
            run(db.write([&](Connection& c) { c.execute_script(sql); }));
        } catch (const DatabaseError& e) {
            return e.what();
        }
        return "<no error>";
    }

    // Members are built in this order and destroyed in reverse: path needs dir, db needs path, and
    // the database is closed before its directory is removed.
    TempDir dir;
    std::string path = dir.file("folioark.db");
    Database db = run(Database::connect(path));
};

// Parent rows that the fixtures refer to by fixed id: users 1 and 2, and books 1 to 5 in one
// library. It runs at several schema versions, so it must name just columns that exist in each of
// them.
const char* const users_and_books =
    "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'ann', 'h', 'Ann'), (2, 'bob', 'h', 'Bob');"
    "INSERT INTO library (id, name, icon) VALUES (1, 'L', 'i');"
    "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, 'p');"
    "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1), (3, 1, 1), (4, 1, 1), (5, 1, 1);";

TEST(MigrationData, AnnotationsNotesAndBookmarksTakeTheirNewShapes) {
    StoppedAt db(2);
    // The first annotation has every optional value set and the second has none, so both the
    // conversion and the handling of NULL are covered.
    db.seed(std::string(users_and_books) +
            "INSERT INTO annotation (id, user_id, book_id, page_number, highlight_color, content) VALUES"
            " (1, 1, 1, 12, 'yellow', 'note'), (2, 1, 1, NULL, NULL, NULL);"
            "INSERT INTO book_notes_v2 (id, user_id, book_id, title, content, created_at, updated_at) VALUES"
            " (1, 1, 1, 'dropped', 'kept', '2020-01-01 00:00:00', '2020-01-02 00:00:00');"
            "INSERT INTO book_marks (id, user_id, book_id, cfi, title, color_notes, priority, created_at) VALUES"
            " (1, 1, 1, 'epubcfi(/6/2)', 'Start', 'red: first', 3, '2020-01-01 00:00:00');");
    db.migrate();

    using Annotation = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>, std::string,
                                  bool>;
    // Page 12 becomes the cfi text "12", and content 'note' fills both text and note. For the NULL
    // row, cfi and text become empty strings while note and color stay NULL. The comparison of
    // times yields 1 when both are set and equal.
    EXPECT_EQ(db.rows<Annotation>("SELECT cfi, text, note, color, source, created_at = updated_at AND created_at IS NOT NULL "
                                  "FROM annotation ORDER BY id"),
              (std::vector<Annotation>{{"12", "note", "note", "yellow", "WEB", true}, {"", "", std::nullopt, std::nullopt, "WEB", true}}));

    using Note = std::tuple<std::string, std::string, std::optional<std::string>, std::string, std::string>;
    // The title has no place in the new shape and is lost; content moves to note_content, and both
    // times are carried over unchanged.
    EXPECT_EQ(db.rows<Note>("SELECT cfi, note_content, selected_text, created_at, updated_at FROM book_notes_v2"),
              (std::vector<Note>{{"", "kept", std::nullopt, "2020-01-01 00:00:00", "2020-01-02 00:00:00"}}));

    using Mark = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::int64_t,
                            std::string, bool>;
    // The old color_notes text goes whole into notes, 'red: first' included, and color is left
    // NULL. updated_at had no value to copy, so it is just checked to differ from the creation
    // time in 2020.
    EXPECT_EQ(db.rows<Mark>("SELECT cfi, notes, color, priority, created_at, updated_at != created_at FROM book_marks"),
              (std::vector<Mark>{{"epubcfi(/6/2)", "red: first", std::nullopt, 3, "2020-01-01 00:00:00", true}}));
    // The unique CFI of a bookmark is gone, and audiobook bookmarks need none.
    EXPECT_EQ(db.error_of("INSERT INTO book_marks (user_id, book_id, cfi) VALUES (1, 1, 'epubcfi(/6/2)');"
                          "INSERT INTO book_marks (user_id, book_id, cfi, position_ms) VALUES (1, 1, NULL, 5000);"),
              "<no error>");
}

// An annotation with a NULL user cannot be carried into the new table. The migration must fail as
// a whole: the highest recorded version stays 2, and the old page_number column is still there
// with its value 4.
TEST(MigrationData, AnnotationWithoutUserStopsTheRebuildAtVersionTwo) {
    StoppedAt db(2);
    db.seed(std::string(users_and_books) +
            "INSERT INTO annotation (id, user_id, book_id, page_number) VALUES (1, NULL, 1, 4);");
    EXPECT_THROW(db.migrate(), DatabaseError);
    EXPECT_EQ(db.rows<std::int64_t>("SELECT MAX(version) FROM schema_migrations"), std::vector<std::int64_t>{2});
    EXPECT_EQ(db.rows<std::int64_t>("SELECT page_number FROM annotation"), std::vector<std::int64_t>{4});
}

// The stored type changes from integer to real but the scale does not: 50 becomes 50.0, not 0.5.
TEST(MigrationData, KoboThresholdsBecomeFractions) {
    StoppedAt db(13);
    db.seed(std::string(users_and_books) +
            "INSERT INTO kobo_user_settings (user_id, token, progress_mark_as_reading_threshold,"
            " progress_mark_as_finished_threshold) VALUES (1, 't', 50, 97);");
    db.migrate();
    // User 2 is inserted after the upgrade without thresholds, so the row shows the defaults of
    // the new columns, 1.0 and 99.0. User 1 keeps the values set before.
    db.seed("INSERT INTO kobo_user_settings (user_id, token) VALUES (2, 'u');");
    using Row = std::tuple<std::int64_t, std::string, double, std::string, double, bool>;
    EXPECT_EQ(db.rows<Row>("SELECT user_id, typeof(progress_mark_as_reading_threshold), progress_mark_as_reading_threshold,"
                           " typeof(progress_mark_as_finished_threshold), progress_mark_as_finished_threshold, auto_add_to_shelf"
                           " FROM kobo_user_settings ORDER BY user_id"),
              (std::vector<Row>{{1, "real", 50.0, "real", 97.0, true}, {2, "real", 1.0, "real", 99.0, true}}));
}

TEST(MigrationData, KoboSnapshotsKeepOnlyBooksOnTheOwnersKoboShelf) {
    StoppedAt db(20);
    // Snapshot s1 belongs to user 1, whose Kobo shelf holds books 1 and 2, so books 3, 4 and 5
    // must go. Snapshot s2 lists book 3, which is on a shelf of its owner, but that shelf is
    // called Favourites, so the row goes too.
    db.seed(std::string(users_and_books) +
            "INSERT INTO shelf (id, user_id, name, icon) VALUES (1, 1, 'Kobo', 'k'), (2, 2, 'Favourites', 'f');"
            "INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (1, 1), (2, 1), (3, 2);"
            "INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('s1', 1, 'x'), ('s2', 2, 'x');"
            "INSERT INTO kobo_snapshot_book (snapshot_id, book_id) VALUES ('s1', 1), ('s1', 2), ('s1', 3), ('s1', 4),"
            " ('s1', 5), ('s2', 3);"
            "INSERT INTO kobo_removed_books_tracking (snapshot_id, user_id, book_id_synced) VALUES ('s1', 1, 9);");
    db.migrate();
    using Row = std::tuple<std::string, std::int64_t>;
    EXPECT_EQ(db.rows<Row>("SELECT snapshot_id, book_id FROM kobo_snapshot_book ORDER BY snapshot_id, book_id"),
              (std::vector<Row>{{"s1", 1}, {"s1", 2}}));
    // The record of removed books is emptied, even though its row named a snapshot that still
    // exists.
    EXPECT_EQ(db.rows<std::int64_t>("SELECT COUNT(*) FROM kobo_removed_books_tracking"), std::vector<std::int64_t>{0});
}

TEST(MigrationData, DoublyEncodedMagicShelfRulesAreUnwrappedOnce) {
    StoppedAt db(25);
    // json_quote turns the object's text into a JSON string, which is the wrapped form. The other
    // rows are a plain object, text that is not JSON, and a string wrapped two times.
    db.seed(std::string(users_and_books) +
            R"sql(INSERT INTO magic_shelf (id, user_id, name, filter_json) VALUES
              (1, 1, 'wrapped', json_quote('{"join":"and","rules":[]}')),
              (2, 1, 'object', '{"join":"or"}'),
              (3, 1, 'not json', 'rules?'),
              (4, 1, 'twice wrapped', '"\"{\\\"a\\\":1}\""');)sql");
    db.migrate();
    // One layer is removed from rows 1 and 4. Row 4 therefore ends as a JSON string that still
    // holds an object, while the plain object and the text that does not parse are unchanged.
    EXPECT_EQ(db.rows<std::string>("SELECT filter_json FROM magic_shelf ORDER BY id"),
              (std::vector<std::string>{R"({"join":"and","rules":[]})", R"({"join":"or"})", "rules?", R"("{\"a\":1}")"}));
}

TEST(MigrationData, KoboShelvesKeepOnlyBooksWhosePrimaryFileIsEpubOrCbx) {
    StoppedAt db(26);
    // The primary file is the one with the lowest id among those with is_book set. Book 4 has
    // files 5 and 6, but 5 is not a book file, so the EPUB with id 6 decides.
    db.seed(std::string(users_and_books) +
            // Book 1: primary file PDF, a later EPUB does not save it. Book 2: primary CBX.
            // Book 3: only a non-book entry. Book 4: EPUB behind a lower-id non-book PDF.
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type) VALUES"
            " (1, 1, 'a.pdf', '', 1, 'PDF'), (2, 1, 'a.epub', '', 1, 'EPUB'), (3, 2, 'b.cbz', '', 1, 'CBX'),"
            " (4, 3, 'c.pdf', '', 0, 'PDF'), (5, 4, 'd.pdf', '', 0, 'PDF'), (6, 4, 'd.epub', '', 1, 'EPUB');"
            "INSERT INTO shelf (id, user_id, name, icon) VALUES (1, 1, 'Kobo', 'k'), (2, 2, 'Kobo', 'k'), (3, 1, 'Other', 'o');"
            "INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES"
            " (1, 1), (2, 1), (3, 1), (4, 1), (5, 2), (1, 3), (3, 3);");
    db.migrate();
    using Row = std::tuple<std::int64_t, std::int64_t>;
    // Shelf 1 keeps books 2 and 4. Book 5 has no file at all and leaves the Kobo shelf of user 2.
    // Shelf 3 is not a Kobo shelf, so books 1 and 3 stay there although shelf 1 lost them.
    EXPECT_EQ(db.rows<Row>("SELECT shelf_id, book_id FROM book_shelf_mapping ORDER BY shelf_id, book_id"),
              (std::vector<Row>{{1, 2}, {1, 4}, {3, 1}, {3, 3}}));
}

TEST(MigrationData, KoboReadingStateBecomesUniquePerUserAndEntitlement) {
    StoppedAt db(27);
    // Row 2 has no user and so cannot belong to a pair of user and entitlement; the upgrade drops
    // it.
    db.seed(std::string(users_and_books) +
            "INSERT INTO kobo_reading_state (id, user_id, entitlement_id, statistics_json) VALUES"
            " (1, 1, 'e1', '{}'), (2, NULL, 'e2', '{}');");
    db.migrate();
    using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::string>;
    EXPECT_EQ(db.rows<Row>("SELECT id, user_id, entitlement_id, statistics_json FROM kobo_reading_state"),
              (std::vector<Row>{{1, 1, "e1", "{}"}}));
    // The same entitlement is accepted for another user, because uniqueness is over the pair. This
    // insert comes first and stays in the table.
    EXPECT_EQ(db.error_of("INSERT INTO kobo_reading_state (user_id, entitlement_id) VALUES (2, 'e1');"), "<no error>");
    EXPECT_NE(db.error_of("INSERT INTO kobo_reading_state (user_id, entitlement_id) VALUES (1, 'e1');").find(
                  "UNIQUE constraint failed"),
              std::string::npos);
    // User 3 does not exist. The entitlement is a new one, so the foreign key is the constraint
    // that must fail here, not the unique one.
    EXPECT_NE(db.error_of("INSERT INTO kobo_reading_state (user_id, entitlement_id) VALUES (3, 'e9');").find(
                  "FOREIGN KEY constraint failed"),
              std::string::npos);
}

TEST(MigrationData, SessionTimesTakeTheStoredFormAndUnreadableOnesStayAsTheyWere) {
    StoppedAt db(59);
    // Each row mixes two input forms: a space or a T as separator, a time without seconds, an
    // offset, a short fraction, a date alone, the stored form itself, and text that is no time.
    db.seed(std::string(users_and_books) +
            "INSERT INTO reading_sessions (id, user_id, book_id, book_type, start_time, end_time, duration_seconds) VALUES"
            " (1, 1, 1, 'EPUB', '2024-03-04 08:00:00', '2024-03-04T09:00', 60),"
            " (2, 1, 1, 'EPUB', '2024-03-04T10:00:00+02:00', '2024-03-04T08:30:00.25Z', 60),"
            " (3, 1, 1, 'EPUB', '2024-03-04T08:00:00.000Z', '2024-03-05', 60),"
            " (4, 1, 1, 'EPUB', 'yesterday evening', '2024-03-99 junk', 60);");
    db.migrate();
    using Times = std::tuple<std::int64_t, std::string, std::string>;
    // The stored form is UTC with milliseconds. Times without a zone are taken as UTC, 10:00 at
    // +02:00 becomes 08:00, .25 becomes .250, and a bare date becomes midnight. '2024-03-99 junk'
    // starts like a date but is kept as it is.
    EXPECT_EQ(db.rows<Times>("SELECT id, start_time, end_time FROM reading_sessions ORDER BY id"),
              (std::vector<Times>{{1, "2024-03-04T08:00:00.000Z", "2024-03-04T09:00:00.000Z"},
                                  {2, "2024-03-04T08:00:00.000Z", "2024-03-04T08:30:00.250Z"},
                                  {3, "2024-03-04T08:00:00.000Z", "2024-03-05T00:00:00.000Z"},
                                  {4, "yesterday evening", "2024-03-99 junk"}}));
}

// Devices that downloaded a book before the upgrade know it by the ids its file has then; a
// write-back or a rename after the upgrade must not lose them, nor an id filled in later.
TEST(MigrationData, DocumentIdsAFileHadAtTheUpgradeStillFindItAfterAnEditAndARename) {
    StoppedAt db(63);
    // File 1 has both ids when the upgrade runs; file 2 has neither, so its ids can be recorded
    // only by the later writes.
    db.seed(std::string(users_and_books) +
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, partial_md5, file_name_md5)"
            " VALUES (1, 1, 'a.epub', '', 1, 'EPUB', 'content-at-upgrade', 'name-at-upgrade'),"
            " (2, 2, 'b.epub', '', 1, 'EPUB', NULL, NULL);");
    db.migrate();
    // File 1 gets new content and then a new name. File 2 first gets the ids it lacked and then
    // new content, so 'filled-later' is already replaced as the current id when it is looked up.
    run(db.db.write([](Connection& c) {
        repository::book_file::set_partial_md5(c, 1, "content-after-edit");
        repository::book_file::update_location(c, 1, "Renamed.epub", "");
        repository::book_file::set_document_ids(c, 2, "filled-later", "b.epub");
        repository::book_file::set_partial_md5(c, 2, "content-of-b-after-edit");
    }));
    const auto renamed = repository::book_file::file_name_md5("Renamed.epub");
    // Old and new ids must lead to the same file. File 1 is found by four of them: two from before
    // the upgrade, one from the edit and one from the rename.
    for (const auto& [document, file] : std::vector<std::pair<std::string, std::int64_t>>{
             {"content-at-upgrade", 1}, {"name-at-upgrade", 1}, {"content-after-edit", 1}, {renamed, 1},
             {"filled-later", 2}, {repository::book_file::file_name_md5("b.epub"), 2}, {"content-of-b-after-edit", 2}}) {
        const auto found = run(db.db.read([&](Connection& c) { return repository::book_file::find_by_document_id(c, document); }));
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(found) << document;
        EXPECT_EQ(found->id, file) << document;
    }
    // The ids go with their file.
    run(db.db.write([](Connection& c) { c.execute("DELETE FROM book_file WHERE id = 1"); }));
    // Deleting the book_file row alone must clear its recorded ids, as the test issues no separate
    // delete for them.
    EXPECT_EQ(db.rows<std::int64_t>("SELECT COUNT(*) FROM book_file_document_id WHERE book_file_id = 1"),
              (std::vector<std::int64_t>{0}));
}

// The daily orphan collection is scheduled by the upgrade where no schedule was set, and a
// schedule an administrator set (changed, or switched off) is left as it was.
TEST(MigrationData, TheOrphanCollectionIsScheduledDailyUnlessAScheduleWasSet) {
    using Row = std::tuple<std::string, std::string, std::int64_t>;
    {
        StoppedAt db(101);
        db.migrate();
        // The table is expected to hold exactly this row, so the upgrade adds no other schedule.
        // The expression has six fields with seconds first: every day at 02:00.
        EXPECT_EQ(db.rows<Row>("SELECT task_type, cron_expression, enabled FROM task_cron_configuration"),
                  (std::vector<Row>{{"ORPHAN_GC", "0 0 2 * * *", 1}}));
    }
    {
        StoppedAt db(101);
        // The existing ORPHAN_GC row differs from the default in both time and enabled flag. The
        // second row, for another task, shows that unrelated schedules are left alone.
        db.seed("INSERT INTO task_cron_configuration (task_type, cron_expression, enabled) VALUES "
                "('ORPHAN_GC', '0 15 4 * * SUN', 0), ('SYNC_LIBRARY_FILES', '0 0 1 * * *', 1)");
        db.migrate();
        // Comparing the whole table also catches a second ORPHAN_GC row added beside the
        // administrator's. Ordering by id gives the order of insertion.
        EXPECT_EQ(db.rows<Row>("SELECT task_type, cron_expression, enabled FROM task_cron_configuration ORDER BY id"),
                  (std::vector<Row>{{"ORPHAN_GC", "0 15 4 * * SUN", 0}, {"SYNC_LIBRARY_FILES", "0 0 1 * * *", 1}}));
    }
}

// Compares an upgrade from version 9, with rows present, to one run from the start on an empty
// database.
TEST(MigrationData, OlderDatabaseEndsWithTheSameSchemaAsANewOne) {
    StoppedAt old_db(9);
    old_db.seed(users_and_books);
    old_db.migrate();
    StoppedAt fresh(0);
    fresh.migrate();
    // The .schema output is compared as text, so a rebuilt table must end with the same definition
    // down to column order and spelling, not merely an equivalent one.
    EXPECT_EQ(sqlite3_cli(old_db.path, ".schema"), sqlite3_cli(fresh.path, ".schema"));
    // foreign_key_check prints a line for each row whose parent is missing. sqlite3_cli also
    // returns error output, so an empty string means that the check ran without complaint and
    // found no such row.
    EXPECT_EQ(sqlite3_cli(old_db.path, "PRAGMA foreign_key_check;"), "");
}

}  // namespace
}  // namespace folioark::core::db
