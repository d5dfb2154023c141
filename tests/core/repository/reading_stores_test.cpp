/*
 * Exercises the stores for reading progress, per-file progress, reading sessions and Kobo sync
 * state through their public functions. The fixture supplies two users and one book with an EPUB
 * and a PDF file; the second user mostly serves to show that a call stays within its own user.
 * Tests change data through the stores inside write, use raw SQL for states the stores would not
 * produce or to set exact times, and then read the rows back. The last test follows Kobo reading
 * states through the different ways a book row can be deleted.
 */
#include "core/repository/book.hpp"
#include "core/repository/kobo_reading_state.hpp"
#include "core/repository/kobo_settings.hpp"
#include "core/repository/kobo_snapshot.hpp"
#include "core/repository/reading_session.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "store_fixture.hpp"

#include <algorithm>
#include <functional>

// Reading progress, reading sessions and the Kobo device stores, against a real migrated
// database.

namespace folioark::core::repository {
namespace {

using testing::StoreTest;
using models::enums::BookFileType;
using models::enums::ReadStatus;

class ReadingStores : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would go on using a fixture that was not set up.
        if (HasFatalFailure()) return;
        user = add_user("reader");
        other = add_user("other");
        // The order of the formats matters: file_of(book, 0) is later taken as the EPUB and
        // file_of(book, 1) as the PDF.
        book = add_book("Dune", {"EPUB", "PDF"});
    }
    // Looks up the first user only; checks on the other user call find directly.
    std::optional<UserBookProgressRow> progress(std::int64_t b) {
        return read([&](db::Connection& c) { return user_book_progress::find(c, user, b); });
    }
    std::int64_t user = 0, other = 0, book = 0;
};

TEST_F(ReadingStores, ReadStatusCreatesOrTouchesOnlyItsColumns) {
    // No progress row exists yet, so this call has to create one.
    write([&](db::Connection& c) { user_book_progress::set_read_status(c, user, book, ReadStatus::Reading); });
    auto row = progress(book);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->read_status, ReadStatus::Reading);
    EXPECT_TRUE(row->read_status_modified_time);
    // One expectation covers four fields: it fails as soon as any of them holds a value.
    EXPECT_FALSE(row->last_read_time || row->date_finished || row->personal_rating || row->koreader_progress);

    write([&](db::Connection& c) {
        user_book_progress::set_personal_rating(c, user, book, 4);
        // There is no WHERE because the table holds a single row at this point. It fills columns
        // that the later status change must leave alone.
        c.execute("UPDATE user_book_progress SET last_read_time = '2024-01-01 00:00:00', koreader_progress = 'p'");
        // The first call fills the empty date and the second must not replace it, so 2024-02-02 is
        // the date expected below.
        user_book_progress::set_date_finished_if_unset(c, "2024-02-02 00:00:00", user, book);
        user_book_progress::set_date_finished_if_unset(c, "2030-01-01 00:00:00", user, book);
        user_book_progress::set_date_finished_if_unset(c, "2030-01-01 00:00:00", other, book);  // creates nothing
        // Runs last, so the row already has a rating, a read time, a finish date and KOReader
        // progress when the status changes from Reading to Read.
        user_book_progress::set_read_status(c, user, book, ReadStatus::Read);
    });
    row = progress(book);
    EXPECT_EQ(row->read_status, ReadStatus::Read);
    EXPECT_EQ(row->personal_rating, 4);
    EXPECT_EQ(row->last_read_time, "2024-01-01 00:00:00");
    EXPECT_EQ(row->date_finished, "2024-02-02 00:00:00");
    EXPECT_EQ(row->koreader_progress, "p");
    EXPECT_FALSE(read([&](db::Connection& c) { return user_book_progress::find(c, other, book); }));
}

TEST_F(ReadingStores, ResetsClearOnlyTheirOwnColumns) {
    const auto second = add_book("Emma");
    // Both rows start with the same progress and differ only in book and rating, so the second
    // serves as the control for resets that are given the first book alone.
    sql("INSERT INTO user_book_progress (user_id, book_id, read_status, date_finished, koreader_progress, "
        "koreader_device, kobo_progress_percent, kobo_location, personal_rating) VALUES (" +
        std::to_string(user) + ", " + std::to_string(book) + ", 'READ', '2024-01-01', 'k', 'dev', 50.0, 'loc', 3), (" +
        std::to_string(user) + ", " + std::to_string(second) + ", 'READ', '2024-01-01', 'k', 'dev', 50.0, 'loc', 5)");
    const std::vector<std::int64_t> one{book};
    write([&](db::Connection& c) {
        user_book_progress::reset_koreader_progress(c, user, one);
        user_book_progress::reset_kobo_progress(c, user, one);
        user_book_progress::reset_read_status(c, user, one);
        user_book_progress::clear_personal_ratings(c, user, one);
        // If an empty list were taken to mean every book, the second book would lose its READ
        // status and the check on it below would fail.
        user_book_progress::reset_read_status(c, user, {});  // an empty list changes nothing
    });
    const auto row = progress(book);
    EXPECT_FALSE(row->read_status || row->date_finished || row->koreader_progress || row->koreader_device ||
                 row->kobo_progress_percent || row->kobo_location || row->personal_rating);
    // Neither time was given in the INSERT, yet both must be present after the resets.
    EXPECT_TRUE(row->last_read_time && row->read_status_modified_time);
    const auto untouched = progress(second);
    EXPECT_EQ(untouched->read_status, ReadStatus::Read);
    EXPECT_EQ(untouched->koreader_device, "dev");
    EXPECT_EQ(untouched->personal_rating, 5);

    // Book 999 has no progress row; it is left out of the result rather than reported, so three
    // ids give two rows.
    const std::vector<std::int64_t> both{book, second, 999};
    EXPECT_EQ(read([&](db::Connection& c) { return user_book_progress::find_for_books(c, user, both); }).size(), 2u);
    EXPECT_TRUE(read([&](db::Connection& c) { return user_book_progress::find_for_books(c, user, {}); }).empty());
}

TEST_F(ReadingStores, UnknownStoredStatusFailsTheWholeList) {
    const auto second = add_book("Emma");
    // Raw SQL plants the lowercase 'read', which the typed status setter takes no text for. The
    // first row is valid, so the test shows that one bad row fails the call instead of being
    // skipped.
    sql("INSERT INTO user_book_progress (user_id, book_id, read_status) VALUES (" + std::to_string(user) + ", " +
        std::to_string(book) + ", 'READ'), (" + std::to_string(user) + ", " + std::to_string(second) + ", 'read')");
    const std::vector<std::int64_t> both{book, second};
    const std::string text =
        error_of([&] { read([&](db::Connection& c) { return user_book_progress::find_for_books(c, user, both); }); });
    // The message has to name both the column and the stored value, so that the bad row can be
    // traced from the error alone.
    EXPECT_NE(text.find("read_status"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid value \"read\" for enum ReadStatus"), std::string::npos) << text;
}

TEST_F(ReadingStores, FileProgressUpsertsAndTheLatestIsMirrored) {
    const auto epub = file_of(book, 0);
    const auto pdf = file_of(book, 1);
    write([&](db::Connection& c) {
        user_book_file_progress::upsert(c, user, epub, std::string("epubcfi(/6/4)"), std::string("ch1.xhtml"), 10.0);
        // Set by hand between the two upserts, so the later check can tell that the second one
        // keeps this column while it overwrites the position and href.
        c.execute("UPDATE user_book_file_progress SET content_source_progress_percent = 33.0");
        user_book_file_progress::upsert(c, user, epub, std::string("epubcfi(/6/8)"), std::nullopt, 20.0);
    });
    auto fp = read([&](db::Connection& c) { return user_book_file_progress::find(c, user, epub); });
    EXPECT_EQ(fp->progress, "epubcfi(/6/8)");
    EXPECT_FALSE(fp->position_href);  // erased by an absent href
    EXPECT_EQ(fp->content_source_progress_percent, 33.0);

    // Same read time on both files: the higher file id wins.
    write([&](db::Connection& c) {
        user_book_file_progress::upsert(c, user, pdf, std::string("page=7"), std::nullopt, 70.0);
        // Gives both files the same read time, which leaves the file id as the only thing to
        // decide which one is the latest.
        c.execute("UPDATE user_book_file_progress SET last_read_time = '2024-05-05 10:00:00'");
        user_book_progress::copy_latest_file_progress(c, user, book);
        user_book_progress::copy_latest_file_progress(c, other, book);  // no file progress: nothing written
    });
    const auto row = progress(book);
    // The PDF's position lands in epub_progress: the column mirrors the latest file of either
    // type, so its text need not be an EPUB position.
    EXPECT_EQ(row->epub_progress, "page=7");
    EXPECT_EQ(row->epub_progress_percent, 70.0);
    EXPECT_FALSE(read([&](db::Connection& c) { return user_book_progress::find(c, other, book); }));

    write([&](db::Connection& c) {
        // This upsert takes its read time from the caller. It replaces the percentage 33.0 with
        // 12.5 and clears the stored position, which the ordinary upsert had set to epubcfi(/6/8).
        user_book_file_progress::upsert_from_kobo(c, user, epub, std::string("ch9.xhtml"), 90.0, 12.5,
                                                  "2024-06-01 08:00:00");
    });
    fp = read([&](db::Connection& c) { return user_book_file_progress::find(c, user, epub); });
    EXPECT_FALSE(fp->progress);
    EXPECT_EQ(fp->last_read_time, "2024-06-01 08:00:00");
    EXPECT_EQ(fp->content_source_progress_percent, 12.5);

    const std::vector<std::int64_t> books{book};
    const auto joined = read([&](db::Connection& c) { return user_book_file_progress::find_for_books(c, user, books); });
    ASSERT_EQ(joined.size(), 2u);
    // Each row is matched by its file id, so the test does not depend on the order in which the
    // two files come back.
    for (const auto& j : joined) {
        EXPECT_EQ(j.book_id, book);
        EXPECT_EQ(j.book_type, j.progress.book_file_id == epub ? BookFileType::Epub : BookFileType::Pdf);
    }
    const std::vector<std::int64_t> files{epub};
    EXPECT_EQ(read([&](db::Connection& c) { return user_book_file_progress::find_for_files(c, user, files); }).size(), 1u);
    write([&](db::Connection& c) { user_book_file_progress::delete_for_books(c, user, books); });
    EXPECT_TRUE(read([&](db::Connection& c) { return user_book_file_progress::find_for_books(c, user, books); }).empty());
}

TEST_F(ReadingStores, PendingForKoboFollowsTheSentTimes) {
    const auto second = add_book("Emma");
    const auto third = add_book("Persuasion");
    const auto u = std::to_string(user);
    // The snapshot row goes in before the book rows that refer to it. The first book's status
    // changed on 2 January, after it was sent on the 1st, so it is pending. The third has progress
    // received from Kobo and no sent time, so it is pending as well.
    sql("INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('snap', " + u + ", datetime('now'));"
        "INSERT INTO kobo_snapshot_book (snapshot_id, book_id) VALUES ('snap', " + std::to_string(book) +
        "), ('snap', " + std::to_string(second) + "), ('snap', " + std::to_string(third) + ");"
        "INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time, "
        "kobo_status_sent_time) VALUES (" + u + ", " + std::to_string(book) +
        ", 'READ', '2024-01-02 00:00:00', '2024-01-01 00:00:00');"
        "INSERT INTO user_book_progress (user_id, book_id, epub_progress_percent, last_read_time) VALUES (" + u +
        ", " + std::to_string(second) + ", 40.0, '2024-01-02 00:00:00');"
        "INSERT INTO user_book_progress (user_id, book_id, kobo_progress_received_time) VALUES (" + u + ", " +
        std::to_string(third) + ", '2024-01-03 00:00:00');");
    auto pending = [&] {
        std::vector<std::int64_t> ids;
        for (const auto& r : read([&](db::Connection& c) { return user_book_progress::find_pending_for_kobo_after(c, user, "snap", true, 0, 100); }))
            ids.push_back(r.book_id);
        // Sorted here because this test is about which books are pending, not about the order they
        // are returned in.
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // The second book has a percentage without a position: not pending.
    EXPECT_EQ(pending(), (std::vector<std::int64_t>{book, third}));
    // Each book is marked through the call that matches its reason for being pending. The sent
    // time of 5 January is later than both the status change on the 2nd and the progress received
    // on the 3rd, so both drop out.
    write([&](db::Connection& c) {
        user_book_progress::mark_kobo_status_sent(c, "2024-01-05 00:00:00", user, book);
        user_book_progress::mark_kobo_progress_sent(c, "2024-01-05 00:00:00", user, third);
    });
    EXPECT_TRUE(pending().empty());
    // The snapshot id exists but belongs to the first user, so the other user gets nothing from
    // it.
    EXPECT_TRUE(read([&](db::Connection& c) { return user_book_progress::find_pending_for_kobo_after(c, other, "snap", true, 0, 100); }).empty());
}

TEST_F(ReadingStores, SessionsPageNewestFirstPerUser) {
    for (int i = 1; i <= 5; ++i) {
        write([&](db::Connection& c) {
            NewReadingSession s;
            // The newest session belongs to the other user; if the user filter were lost, it would
            // shift the page and raise the count to 5.
            s.user_id = i == 5 ? other : user;
            s.book_id = book;
            s.book_type = BookFileType::Epub;
            s.start_time = "2024-01-0" + std::to_string(i) + "T10:00:00Z";
            s.end_time = "2024-01-0" + std::to_string(i) + "T11:00:00Z";
            s.duration_seconds = 3600;
            // Only the oldest session gets an end progress, which later serves as the mark for
            // picking out that one row.
            if (i == 1) s.end_progress = 12.5;
            reading_session::create(c, s);
        });
    }
    // Limit 2, offset 1: the user's sessions run 4, 3, 2, 1 from the newest, so skipping the 4th
    // leaves those of 3 and 2 January.
    const auto page = read([&](db::Connection& c) { return reading_session::find_for_book(c, user, book, 2, 1); });
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].start_time, "2024-01-03T10:00:00Z");
    EXPECT_EQ(page[1].start_time, "2024-01-02T10:00:00Z");
    EXPECT_FALSE(page[0].start_progress || page[0].end_location || page[0].duration_formatted);
    EXPECT_EQ(read([&](db::Connection& c) { return reading_session::count_for_book(c, user, book); }), 4);
    // Spoils just the session that has an end progress. The following page of 10 reaches that row,
    // and the whole read must fail with an error naming the column.
    sql("UPDATE reading_sessions SET book_type = 'EBOOK' WHERE end_progress IS NOT NULL");
    EXPECT_NE(error_of([&] { read([&](db::Connection& c) { return reading_session::find_for_book(c, user, book, 10, 0); }); })
                  .find("book_type"),
              std::string::npos);
}

TEST_F(ReadingStores, KoboTokenUpsertKeepsChangedSettings) {
    // The first upsert creates the row, so the values checked next are those a new user starts
    // with.
    auto row = write([&](db::Connection& c) { return kobo_settings::upsert_token(c, user, "tok-1"); });
    EXPECT_TRUE(row.sync_enabled);
    EXPECT_FALSE(row.two_way_progress_sync);
    EXPECT_FALSE(row.hardcover_sync_enabled || row.hardcover_api_key);
    EXPECT_TRUE(row.auto_add_to_shelf);
    EXPECT_EQ(row.progress_mark_as_reading_threshold, 1.0);
    EXPECT_EQ(row.progress_mark_as_finished_threshold, 99.0);
    // Each of these differs from its starting value, so a second upsert that rewrote the whole row
    // would show up in the checks below.
    sql("UPDATE kobo_user_settings SET sync_enabled = 0, two_way_progress_sync = 1, "
        "progress_mark_as_finished_threshold = 97.5");
    row = write([&](db::Connection& c) { return kobo_settings::upsert_token(c, user, "tok-2"); });
    EXPECT_EQ(row.token, "tok-2");
    EXPECT_FALSE(row.sync_enabled);
    EXPECT_EQ(row.two_way_progress_sync, true);
    EXPECT_EQ(row.progress_mark_as_finished_threshold, 97.5);
    EXPECT_FALSE(read([&](db::Connection& c) { return kobo_settings::find_by_user_id(c, other); }));
}

// The entitlement id is the same in both lookups, so it does not identify a state by itself; the
// user has to match too. The statistics come back as the exact JSON text that was stored.
TEST_F(ReadingStores, KoboReadingStateIsPerUser) {
    sql("INSERT INTO kobo_reading_state (user_id, entitlement_id, statistics_json, created, last_modified) VALUES (" +
        std::to_string(user) + ", 'ent-1', '{\"SpentReadingMinutes\":3}', datetime('now'), datetime('now'))");
    const auto row = read([&](db::Connection& c) { return kobo_reading_state::find(c, user, "ent-1"); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->statistics_json, "{\"SpentReadingMinutes\":3}");
    EXPECT_FALSE(row->current_bookmark_json || row->last_modified_string);
    EXPECT_FALSE(read([&](db::Connection& c) { return kobo_reading_state::find(c, other, "ent-1"); }));
}

TEST_F(ReadingStores, SnapshotDeliveryPagesInBookOrder) {
    std::vector<std::int64_t> books;
    for (const char* t : {"a", "b", "c"}) books.push_back(add_book(t));
    const auto u = std::to_string(user);
    // Inserted out of order: the page order comes from the book id.
    sql("INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('s1', " + u + ", datetime('now'));"
        "INSERT INTO kobo_library_snapshot (id, user_id, created_date) VALUES ('s2', " + u + ", datetime('now'));"
        "INSERT INTO kobo_snapshot_book (snapshot_id, book_id) VALUES ('s1', " + std::to_string(books[2]) + "), ('s1', " +
        std::to_string(books[0]) + "), ('s1', " + std::to_string(books[1]) + "), ('s2', " + std::to_string(books[0]) + ");"
        "INSERT INTO kobo_removed_books_tracking (snapshot_id, user_id, book_id_synced) VALUES ('s1', " + u + ", 77);");
    // Reads the next two unsynced books. There is no offset: a page moves on only once its books
    // are marked as synced, and until then the same books come back.
    const auto page = [&] {
        std::vector<std::int64_t> ids;
        for (const auto& r : read([](db::Connection& c) { return kobo_snapshot::find_unsynced_books(c, "s1", 2); }))
            ids.push_back(r.book_id);
        return ids;
    };
    EXPECT_EQ(page(), (std::vector<std::int64_t>{books[0], books[1]}));
    const std::vector<std::int64_t> first{books[0], books[1]};
    // Only the first call may change anything. An empty list must not mark the whole snapshot, and
    // an unknown snapshot id must not reach the rows of s1; otherwise the third book would be
    // missing from the next page.
    write([&](db::Connection& c) {
        kobo_snapshot::mark_books_synced(c, "s1", first);
        kobo_snapshot::mark_books_synced(c, "s1", {});
        kobo_snapshot::mark_books_synced(c, "s9", first);  // another snapshot: no effect
    });
    EXPECT_EQ(page(), (std::vector<std::int64_t>{books[2]}));
    const std::vector<std::int64_t> last{books[2]};
    write([&](db::Connection& c) { kobo_snapshot::mark_books_synced(c, "s1", last); });
    EXPECT_TRUE(page().empty());
    // Its one book was also in s1 and was marked there, but the mark belongs to the pair of
    // snapshot and book, so it is still unsynced here.
    EXPECT_EQ(read([](db::Connection& c) { return kobo_snapshot::find_unsynced_books(c, "s2", 10); }).size(), 1u);

    // Deleting the snapshot takes its rows and tracking; deleting a book leaves every snapshot.
    sql("DELETE FROM kobo_library_snapshot WHERE id = 's1'; DELETE FROM book WHERE id = " + std::to_string(books[0]));
    // Zero needs both deletions: removing s1 clears its three rows, and removing the first book
    // clears the only row of s2.
    EXPECT_EQ(read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM kobo_snapshot_book"); }), 0);
    EXPECT_EQ(read([](db::Connection& c) {
                  return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM kobo_removed_books_tracking");
              }),
              0);
}

}  // namespace
}  // namespace folioark::core::repository

namespace folioark::core::repository {
namespace {

// A Kobo reading state names its book only by the entitlement text, in whatever decimal form the
// device sent; every road that deletes a book row takes its states along, and the store's own
// entitlements (not decimal, though they may begin with digits) stay.
TEST_F(ReadingStores, KoboReadingStatesLeaveWithTheirBookOnEveryDeleteRoad) {
    // One way of deleting a book. The name labels failures and is also compared below to pick the
    // expected result, so a changed name has to be changed there too.
    struct Road {
        const char* name;
        std::function<void(std::int64_t)> remove;
    };
    // The library road ignores the id and takes both books along. It has to stay last, since the
    // rounds before it still need the library for their new books.
    const Road roads[] = {
        {"one book", [&](std::int64_t b) { write([&](db::Connection& c) { book::hard_delete(c, b); }); }},
        {"by ids", [&](std::int64_t b) {
             const std::int64_t ids[] = {b};
             write([&](db::Connection& c) { book::delete_by_ids(c, ids); });
         }},
        {"the library's delete cascading", [&](std::int64_t) { sql("DELETE FROM library WHERE id = 1"); }},
    };
    for (const auto& road : roads) {
        const auto doomed = add_book("Doomed");
        const auto kept = add_book("Kept");
        const std::string d = std::to_string(doomed), k = std::to_string(kept);
        // With a doomed book 5 these are 5, +5, 005 and 5-4f1e-a000-store. The first three are
        // decimal forms of the same id and must go; the fourth merely begins with it and must
        // stay. The last entry belongs to the kept book.
        for (const std::string& entitlement : {d, "+" + d, "00" + d, d + "-4f1e-a000-store", k}) {
            sql("INSERT INTO kobo_reading_state (user_id, entitlement_id) VALUES (" + std::to_string(user) + ", '" +
                entitlement + "')");
        }
        road.remove(doomed);
        const auto left = read([&](db::Connection& c) {
            return c.fetch_all<std::string>("SELECT entitlement_id FROM kobo_reading_state ORDER BY entitlement_id");
        });
        std::vector<std::string> expected{d + "-4f1e-a000-store"};
        // The kept book's state survives a single delete, but not the cascade, which deletes that
        // book as well.
        if (std::string(road.name) != "the library's delete cascading") expected.push_back(k);
        // The query orders the ids as text, so the expected list must be sorted as text too: for
        // books 9 and 10, "10" comes before "9-4f1e-a000-store".
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected) << road.name;
        // Clears the survivors, which would otherwise be counted in the next round.
        sql("DELETE FROM kobo_reading_state");
    }
}

}  // namespace
}  // namespace folioark::core::repository
