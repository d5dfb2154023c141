// Ids reserved ahead of their insert are never given to another row, whether or not the
// reserving ingest ever inserts them.

#include "core/repository/id_reservation.hpp"

#include "core/repository/book.hpp"
#include "metadata_fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository::id_reservation {
namespace {

using testing::run;

class IdReservation : public ::testing::Test, public testing::MetadataFixture {
protected:
    std::int64_t reserve(Table table) {
        return run(db.transaction([&](db::Connection& c) { return reserve_next_id(c, table); }));
    }
};

TEST_F(IdReservation, ReservedIdsAreSkippedAndUsableOnce) {
    const auto existing = add_book("Before");  // ids in use before the first reservation count
    const auto reserved = reserve(Table::Book);
    EXPECT_EQ(reserved, existing + 1);
    const auto abandoned = reserve(Table::Book);  // a killed ingest never uses this one
    EXPECT_EQ(abandoned, reserved + 1);
    // An ordinary insert goes past both.
    EXPECT_EQ(add_book("After"), abandoned + 1);
    // The reserving ingest inserts its book under the reserved id.
    const auto row = run(db.transaction([&](db::Connection& c) { return book::create(c, 1, 1, reserved); }));
    EXPECT_EQ(row.id, reserved);
    EXPECT_EQ(value("SELECT title FROM book_metadata WHERE book_id = " + std::to_string(reserved)), "");
    EXPECT_EQ(value("SELECT is_physical FROM book WHERE id = " + std::to_string(reserved)), "0");
    // File ids come from their own sequence.
    EXPECT_EQ(reserve(Table::BookFile), 1);
    EXPECT_EQ(reserve(Table::BookFile), 2);
}

TEST_F(IdReservation, RestoreTouchesOnlySoftDeletedBooks) {
    const auto id = add_book("B");
    write("UPDATE book SET deleted = 1, deleted_at = '2024-01-01' WHERE id = " + std::to_string(id));
    EXPECT_FALSE(run(db.read([&](db::Connection& c) { return book::find_by_id(c, id); })));
    EXPECT_TRUE(run(db.read([&](db::Connection& c) { return book::find_by_id_including_deleted(c, id); })));
    run(db.write([&](db::Connection& c) { book::restore(c, id); }));
    EXPECT_EQ(value("SELECT deleted || '/' || COALESCE(deleted_at, 'NULL') FROM book WHERE id = " + std::to_string(id)),
              "0/NULL");
}

}  // namespace
}  // namespace folioark::core::repository::id_reservation
