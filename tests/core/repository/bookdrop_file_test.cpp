/*
 * Checks how dropped files are listed, counted, updated and decoded by their status. The tests
 * insert rows with fixed times by plain SQL, so the expected order and latest change are known in
 * advance. Updates through the repository are then compared with those old times and with the
 * number of rows reported as changed. Counting by status only compares the stored text, while
 * reading a row also decodes it, so a bad value can leave a count working and still make a read
 * fail.
 */
#include "core/repository/bookdrop_file.hpp"

#include "catalogue_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace folioark::core::repository::bookdrop_file {
namespace {

using models::enums::BookdropFileStatus;
using testing::api_error_of;
using testing::run;

class BookdropRepository : public testing::CatalogueTest {
protected:
    // A null status pointer is stored as NULL. The one time goes into both created_at and
    // updated_at, so last_updated_at can be predicted from the arguments until an update stamps
    // the row.
    std::int64_t add_file(const std::string& name, const char* status, const std::string& created_at) {
        return insert(
            "INSERT INTO bookdrop_file (file_path, file_name, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
            "bookdrop/" + name, name, status ? std::optional<std::string>(status) : std::nullopt, created_at, created_at);
    }
};

TEST_F(BookdropRepository, EmptyTable) {
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_all(conn); })), 0);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_status(conn, BookdropFileStatus::PendingReview); })), 0);
    // With no rows there is no latest change, which must read as absent and not as an error or an
    // empty text.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return last_updated_at(conn); })), std::nullopt);
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return find_by_status(conn, BookdropFileStatus::PendingReview); })).empty());
    EXPECT_FALSE(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, 1); })));
}

TEST_F(BookdropRepository, StatusReadsMatchExactlyNewestFirst) {
    const auto old = add_file("old.epub", "PENDING_REVIEW", "2024-01-01 10:00:00");
    const auto recent = add_file("new.epub", "PENDING_REVIEW", "2024-03-01 10:00:00");
    add_file("done.epub", "FINALIZED", "2024-02-01 10:00:00");
    // This row has the latest time but no status. It belongs to no status list or count, yet it
    // does count in count_all, giving 4, and it decides last_updated_at.
    const auto no_status = add_file("none.epub", nullptr, "2024-04-01 10:00:00");

    const auto pending = run(db.read([&](core::db::Connection& conn) { return find_by_status(conn, BookdropFileStatus::PendingReview); }));
    // Stops the test here if the size is wrong, since the next lines index into the list.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, recent);
    EXPECT_EQ(pending[1].id, old);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_status(conn, BookdropFileStatus::PendingReview); })), 2);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_status(conn, BookdropFileStatus::Discarded); })), 0);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_all(conn); })), 4);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return last_updated_at(conn); })), "2024-04-01 10:00:00");

    // A NULL status and the other optional columns read as absent.
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, no_status); }));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->status);
    EXPECT_FALSE(row->file_size);
    EXPECT_FALSE(row->original_metadata);
    EXPECT_FALSE(row->fetched_metadata);
    EXPECT_FALSE(row->object_key);
    EXPECT_EQ(row->file_path, "bookdrop/none.epub");
}

TEST_F(BookdropRepository, UpdatesStampTheLatestChange) {
    // Starting in the year 2000 makes a stamp from the current clock certain to compare greater,
    // even if the test takes less than a second.
    const auto id = add_file("a.epub", "PENDING_REVIEW", "2000-01-01 00:00:00");
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return update_status(conn, id, BookdropFileStatus::Finalized); })), 1u);
    const auto row = run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }));
    EXPECT_EQ(row->status, BookdropFileStatus::Finalized);
    EXPECT_GT(row->updated_at, "2000-01-01 00:00:00");
    // The table holds a single row, so the latest change overall must be that row's own stamp.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return last_updated_at(conn); })), row->updated_at);

    // Update calls return how many rows they changed: 1 here, and 0 for the unknown id further
    // down, which is how a caller can tell that nothing was there.
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return update_original_metadata(conn, id, ""); })), 1u);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }))->original_metadata, "");  // empty text, not NULL
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return update_original_metadata(conn, id, R"({"title":"T"})"); })), 1u);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return find_by_id(conn, id); }))->original_metadata, R"({"title":"T"})");

    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return update_status(conn, 9999, BookdropFileStatus::Discarded); })), 0u);
    EXPECT_EQ(run(db.write([&](core::db::Connection& conn) { return update_original_metadata(conn, 9999, "{}"); })), 0u);
}

TEST_F(BookdropRepository, UnknownStatusTextFailsTheWholeList) {
    add_file("a.epub", "PENDING_REVIEW", "2024-01-01 00:00:00");
    // The lower-case text differs from the stored form PENDING_REVIEW. The status count compares
    // case exactly and finds only a.epub, while reading this row by id must fail when the text is
    // turned into the enum.
    const auto bad = add_file("b.epub", "pending_review", "2024-01-02 00:00:00");
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return count_by_status(conn, BookdropFileStatus::PendingReview); })), 1);
    const auto err = api_error_of(db.read([&](core::db::Connection& conn) { return find_by_id(conn, bad); }));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), ::testing::HasSubstr("invalid value \"pending_review\" for enum BookdropFileStatus"));
    // With its status corrected the row matches the list query again, but now carries a blob in a
    // text column. The intact a.epub must not be returned alone: one row that can't be decoded
    // fails the list, and the error names the column.
    exec("UPDATE bookdrop_file SET status = 'PENDING_REVIEW', fetched_metadata = X'7B7D' WHERE id = ?", bad);
    EXPECT_THAT(api_error_of(db.read([&](core::db::Connection& conn) { return find_by_status(conn, BookdropFileStatus::PendingReview); })).payload(),
                ::testing::HasSubstr("\"fetched_metadata\""));
}

}  // namespace
}  // namespace folioark::core::repository::bookdrop_file
