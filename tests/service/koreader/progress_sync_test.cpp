// A KOReader device's upload stored for a user over a real catalogue and local object store:
// the percentage scale and the read status it implies, the mirror into the web reader through
// the book's EPUB, and the start-up fill of document ids for files catalogued without them.

#include "service/koreader/document_id.hpp"
#include "service/koreader/progress_sync.hpp"

#include "../../core/db/db_test_support.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace folioark::service::koreader {
namespace {

namespace repo = core::repository;
namespace db = core::db;
using core::models::enums::ReadStatus;

// Sends uploads through the storing function and reads back the two rows they touch: the user's
// progress for the book and that for the single file. The EPUB has its bytes in the store, so its
// positions can be converted for the web reader; the PDF has only a catalogue row. Each test
// starts from a new database and store, but uploads within a test build on each other, so their
// order matters. The last test clears the document ids and has them filled again from the store.
const std::string fixture = std::string(FOLIOARK_SOURCE_DIR) + "/tests/service/koreader/fixtures/sync-chapters.epub";

// The helpers work for user 1, the reader that SetUp inserts without giving an id, so that user
// has to be the first in the table.
class DeviceUpload : public ::testing::Test {
protected:
    void SetUp() override {
        // The migrations create the tables that the inserts below need, so they run first.
        db::testing::run(database.run_migrations());
        store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
        run_write([&](db::Connection& c) {
            c.execute("INSERT INTO users (username, password_hash, name) VALUES ('reader', 'x', 'reader')");
            c.execute("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book')");
            c.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one')");
            c.execute("INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1)");
            // The returned rows are kept because the tests need their ids, and the EPUB's object
            // key says where its payload goes.
            epub = repo::book_file::create(c, {.book_id = 1, .file_name = "Five Small Chapters.epub",
                                               .file_sub_path = "", .book_type = "EPUB"});
            pdf = repo::book_file::create(c, {.book_id = 2, .file_name = "Atlas.pdf", .file_sub_path = "",
                                              .book_type = "PDF"});
        });
        std::ifstream in(fixture, std::ios::binary);
        // Only the EPUB gets a payload. The test that fills document ids relies on the PDF having
        // none.
        db::testing::run(folioark::core::blob::Unrecorded::put_bytes(*store, *epub.object_key, std::string((std::istreambuf_iterator<char>(in)), {})));
    }
    template <class F>
    void run_write(F fn) {
        db::testing::run(database.write(std::move(fn)));
    }
    // Gives back the percentage as stored, on the scale of 0 to 100, or nullopt when the device
    // sent none.
    std::optional<double> upload(const repo::book_file::BookFileRow& file, DeviceProgress progress, bool mirror = true) {
        return db::testing::run(store_device_progress(database, store, 1, mirror, file, std::move(progress)));
    }
    // Dereferences the result of the lookup, so an upload for this book has to come first; the
    // same holds for the file's row below.
    repo::UserBookProgressRow book_row(std::int64_t book) {
        return *db::testing::run(
            database.read([&](db::Connection& c) { return repo::user_book_progress::find(c, 1, book); }));
    }
    repo::UserBookFileProgressRow file_row(std::int64_t file) {
        return *db::testing::run(
            database.read([&](db::Connection& c) { return repo::user_book_file_progress::find(c, 1, file); }));
    }

    // Members are initialised in this order and the database opens a file inside dir, so dir has
    // to stay ahead of it. On teardown the database goes before the directory.
    db::testing::TempDir dir;
    db::Database database = db::testing::run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    core::blob::BlobStoreHandle store;
    repo::book_file::BookFileRow epub, pdf;
};

TEST_F(DeviceUpload, AFractionBecomesAPercentAndSetsTheReadStatus) {
    // Values up to 1 are fractions and are multiplied by 100, so 0.5 is stored as 50; 2.0 is taken
    // as a percentage already. The status follows the stored value: 0.2 is still Unread, 0.25 is
    // Reading and 99.5 is Read. All rows write to the same book, so Unread after Reading also
    // shows that a later upload can lower the status.
    const struct {
        std::optional<double> sent;
        std::optional<double> stored;
        ReadStatus status;
    } cases[] = {
        {1.0, 100.0, ReadStatus::Read},       {0.995, 99.5, ReadStatus::Read},      {0.0025, 0.25, ReadStatus::Reading},
        {0.002, 0.2, ReadStatus::Unread},     {2.0, 2.0, ReadStatus::Reading},      {std::nullopt, std::nullopt, ReadStatus::Unread},
        {0.5, 50.0, ReadStatus::Reading},
    };
    for (const auto& c : cases) {
        const auto sent = c.sent ? std::to_string(*c.sent) : "none";
        EXPECT_EQ(upload(pdf, {"/body/DocFragment[1]/body", c.sent, "Kindle", "k-1"}), c.stored) << sent;
        const auto row = book_row(2);
        // Stops the test on a mismatch, before the dereference below could meet an empty value.
        ASSERT_EQ(row.koreader_progress_percent.has_value(), c.stored.has_value()) << sent;
        if (c.stored) {
            EXPECT_DOUBLE_EQ(*row.koreader_progress_percent, *c.stored) << sent;
        }
        EXPECT_EQ(row.read_status, c.status) << sent;
        // Where the book's row has no percentage, the file's row holds 0 instead.
        EXPECT_DOUBLE_EQ(*file_row(pdf.id).progress_percent, c.stored.value_or(0.0)) << sent;
        // No conversion for a PDF: the file keeps the device's position as sent.
        EXPECT_EQ(file_row(pdf.id).progress, "/body/DocFragment[1]/body") << sent;
    }
}

TEST_F(DeviceUpload, EveryUploadReplacesAllTheKoreaderFields) {
    upload(pdf, {"/body/DocFragment[1]/body/p", 0.3, "Kindle", "k-1"});
    // The second upload sends no position and no device, which has to clear what the first one
    // stored instead of leaving it in place.
    upload(pdf, {std::nullopt, 0.4, std::nullopt, std::nullopt});
    const auto row = book_row(2);
    EXPECT_EQ(row.koreader_progress, std::nullopt);
    EXPECT_EQ(row.koreader_device, std::nullopt);
    EXPECT_EQ(row.koreader_device_id, std::nullopt);
    EXPECT_TRUE(row.koreader_last_sync_time && row.last_read_time && row.read_status_modified_time);
}

TEST_F(DeviceUpload, AnEpubPositionIsMirroredIntoTheWebReader) {
    // The fraction 0.42251 is 42.251 percent, which the web reader's field holds rounded to one
    // decimal as 42.3.
    upload(epub, {"/body/DocFragment[5]/body/div/p[3]/text().12", 0.42251, "Kindle", "k-1"});
    auto row = book_row(1);
    EXPECT_EQ(row.epub_progress, "epubcfi(/6/10!/4/2/8/1:12)");
    EXPECT_EQ(row.epub_progress_percent, 42.3);
    EXPECT_EQ(file_row(epub.id).progress, "epubcfi(/6/10!/4/2/8/1:12)");
    EXPECT_EQ(file_row(epub.id).position_href, std::nullopt);

    // Without a percentage the web reader keeps its last one.
    upload(epub, {"/body/DocFragment[2]/body/p[2]", std::nullopt, "Kindle", "k-1"});
    // The row is a copy from the earlier read, so it is fetched again after each upload.
    row = book_row(1);
    EXPECT_EQ(row.epub_progress, "epubcfi(/6/4!/4/4)");
    EXPECT_EQ(row.epub_progress_percent, 42.3);

    // A position the book does not hold skips the mirror; the file keeps the raw XPointer.
    upload(epub, {"/body/DocFragment[1]/body/table", 0.5, "Kindle", "k-1"});
    row = book_row(1);
    // The conversion fails because the first chapter has no table, yet the upload still succeeds:
    // the web reader stays at the last position that converted, while the file's row and the
    // KOReader fields take the new one.
    EXPECT_EQ(row.epub_progress, "epubcfi(/6/4!/4/4)");
    EXPECT_EQ(file_row(epub.id).progress, "/body/DocFragment[1]/body/table");
    EXPECT_EQ(row.koreader_progress, "/body/DocFragment[1]/body/table");

    // With the mirror off the web reader's position is left alone.
    upload(epub, {"/body/DocFragment[1]/body/section", 0.6, "Kindle", "k-1"}, false);
    EXPECT_EQ(book_row(1).epub_progress, "epubcfi(/6/4!/4/4)");
    // The file's row still moves, and keeps the XPointer because nothing was converted.
    EXPECT_EQ(file_row(epub.id).progress, "/body/DocFragment[1]/body/section");
}

TEST_F(DeviceUpload, FilesCataloguedWithoutDocumentIdsGetThemFromTheStore) {
    // The EPUB as the ingest stores it, the PDF row with no payload at all.
    run_write([&](db::Connection& c) { c.execute("UPDATE book_file SET partial_md5 = NULL, file_name_md5 = NULL"); });
    db::testing::run(fill_missing_document_ids(database, store));
    const auto ids = db::testing::run(database.read([](db::Connection& c) {
        return c.fetch_all<std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>>(
            "SELECT id, partial_md5, file_name_md5 FROM book_file ORDER BY id");
    }));
    // The EPUB was created first, so ordering by id puts it at index 0; the size is asserted
    // before any indexing.
    ASSERT_EQ(ids.size(), 2u);
    // The store holds the fixture's own bytes, so the id computed from the store has to equal the
    // one computed from the file on disk.
    EXPECT_EQ(std::get<1>(ids[0]), partial_md5_of_file(fixture));
    EXPECT_EQ(std::get<2>(ids[0]), repo::book_file::file_name_md5("Five Small Chapters.epub"));
    EXPECT_EQ(std::get<1>(ids[1]), std::nullopt) << "a missing payload is left for the next start";
    // The name's hash needs no payload, so the PDF gets it even though its content hash stays
    // empty.
    EXPECT_EQ(std::get<2>(ids[1]), repo::book_file::file_name_md5("Atlas.pdf"));

    // And the document ids find the file, content before name.
    const auto found = db::testing::run(database.read(
        [&](db::Connection& c) { return repo::book_file::find_by_document_id(c, partial_md5_of_file(fixture)); }));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, epub.id);
}

}  // namespace
}  // namespace folioark::service::koreader
