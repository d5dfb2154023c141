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
    std::int64_t add_file(const std::string& name, const char* status, const std::string& created_at) {
        return insert(
            "INSERT INTO bookdrop_file (file_path, file_name, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
            "bookdrop/" + name, name, status ? std::optional<std::string>(status) : std::nullopt, created_at, created_at);
    }
};

TEST_F(BookdropRepository, EmptyTable) {
    EXPECT_EQ(run(count_all(db)), 0);
    EXPECT_EQ(run(count_by_status(db, BookdropFileStatus::PendingReview)), 0);
    EXPECT_EQ(run(last_updated_at(db)), std::nullopt);
    EXPECT_TRUE(run(find_by_status(db, BookdropFileStatus::PendingReview)).empty());
    EXPECT_FALSE(run(find_by_id(db, 1)));
}

TEST_F(BookdropRepository, StatusReadsMatchExactlyNewestFirst) {
    const auto old = add_file("old.epub", "PENDING_REVIEW", "2024-01-01 10:00:00");
    const auto recent = add_file("new.epub", "PENDING_REVIEW", "2024-03-01 10:00:00");
    add_file("done.epub", "FINALIZED", "2024-02-01 10:00:00");
    const auto no_status = add_file("none.epub", nullptr, "2024-04-01 10:00:00");

    const auto pending = run(find_by_status(db, BookdropFileStatus::PendingReview));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, recent);
    EXPECT_EQ(pending[1].id, old);
    EXPECT_EQ(run(count_by_status(db, BookdropFileStatus::PendingReview)), 2);
    EXPECT_EQ(run(count_by_status(db, BookdropFileStatus::Discarded)), 0);
    EXPECT_EQ(run(count_all(db)), 4);
    EXPECT_EQ(run(last_updated_at(db)), "2024-04-01 10:00:00");

    // A NULL status and the other optional columns read as absent.
    const auto row = run(find_by_id(db, no_status));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->status);
    EXPECT_FALSE(row->file_size);
    EXPECT_FALSE(row->original_metadata);
    EXPECT_FALSE(row->fetched_metadata);
    EXPECT_FALSE(row->object_key);
    EXPECT_EQ(row->file_path, "bookdrop/none.epub");
}

TEST_F(BookdropRepository, UpdatesStampTheLatestChange) {
    const auto id = add_file("a.epub", "PENDING_REVIEW", "2000-01-01 00:00:00");
    EXPECT_EQ(run(update_status(db, id, BookdropFileStatus::Finalized)), 1u);
    const auto row = run(find_by_id(db, id));
    EXPECT_EQ(row->status, BookdropFileStatus::Finalized);
    EXPECT_GT(row->updated_at, "2000-01-01 00:00:00");
    EXPECT_EQ(run(last_updated_at(db)), row->updated_at);

    EXPECT_EQ(run(update_original_metadata(db, id, "")), 1u);
    EXPECT_EQ(run(find_by_id(db, id))->original_metadata, "");  // empty text, not NULL
    EXPECT_EQ(run(update_original_metadata(db, id, R"({"title":"T"})")), 1u);
    EXPECT_EQ(run(find_by_id(db, id))->original_metadata, R"({"title":"T"})");

    EXPECT_EQ(run(update_status(db, 9999, BookdropFileStatus::Discarded)), 0u);
    EXPECT_EQ(run(update_original_metadata(db, 9999, "{}")), 0u);
}

TEST_F(BookdropRepository, UnknownStatusTextFailsTheWholeList) {
    add_file("a.epub", "PENDING_REVIEW", "2024-01-01 00:00:00");
    const auto bad = add_file("b.epub", "pending_review", "2024-01-02 00:00:00");
    EXPECT_EQ(run(count_by_status(db, BookdropFileStatus::PendingReview)), 1);
    const auto err = api_error_of(find_by_id(db, bad));
    EXPECT_EQ(err.kind(), ApiErrorKind::Database);
    EXPECT_THAT(err.payload(), ::testing::HasSubstr("invalid value \"pending_review\" for enum BookdropFileStatus"));
    exec("UPDATE bookdrop_file SET status = 'PENDING_REVIEW', fetched_metadata = X'7B7D' WHERE id = ?", bad);
    EXPECT_THAT(api_error_of(find_by_status(db, BookdropFileStatus::PendingReview)).payload(),
                ::testing::HasSubstr("\"fetched_metadata\""));
}

}  // namespace
}  // namespace folioark::core::repository::bookdrop_file
