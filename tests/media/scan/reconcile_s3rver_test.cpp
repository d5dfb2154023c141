// Reconciliation against s3rver: the listing, entity tags and HEAD probes of a real
// S3-compatible server, with the store's prefix applied, and the same bucket seen through a
// wrong prefix.

#include "media/scan/reconcile.hpp"

#include "core/blob/s3rver_catalogue.hpp"
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

namespace folioark::media::scan {
namespace {

using core::db::testing::run;
using core::repository::library::LibraryRow;

// Runs one library through reconciliation twice against a bucket on a live server, first through a
// store whose prefix matches nothing and then through the right one. Both runs share the
// catalogue, so the first must leave the rows as they were for the second to judge. The second run
// has to trash the book whose object is gone and bring the other book's recorded tag and size up
// to date.
class ReconcileS3rverTest : public core::blob::testing::S3rverCatalogueTest {
protected:

    core::blob::BlobStoreHandle open(const std::string& prefix) {
        auto s = peer->settings(prefix);
        // A cache directory per prefix keeps the two stores opened in one test from sharing cached
        // files.
        s.cache_dir = dir.path() / ("cache-" + prefix);
        return core::blob::open_store(s);
    }

};

TEST_F(ReconcileS3rverTest, VanishedAndChangedPayloadsUnderThePrefix) {
    auto store = open(prefix);
    LibraryRow library;
    library.id = insert("INSERT INTO library (name, icon) VALUES ('S3', 'book')");
    auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/s3')", library.id);
    auto add = [&](const std::optional<std::string>& payload, const std::optional<std::string>& etag) {
        auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library.id, path);
        // The row is dated a day back because one added since the listing began would be skipped,
        // not judged. The recorded size of 1 matches no payload used here.
        auto file = insert(
            "INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, object_etag, file_size_bytes, added_on) "
            "VALUES (?, 'b.epub', '', 'EPUB', ?, 1, datetime('now', '-1 day'))",
            book, etag);
        // The key holds both ids, so it can only be set once the row exists.
        auto key = "books/" + std::to_string(book) + "/" + std::to_string(file) + ".epub";
        insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, file);
        // Without a payload the row names an object that was never stored.
        if (payload) run(folioark::core::blob::Unrecorded::put_bytes(*store, key, *payload));
        return std::pair{book, file};
    };
    auto [kept_book, kept_file] = add("payload changed out of band", std::string("\"stale\""));
    auto [gone_book, gone_file] = add(std::nullopt, std::string("\"whatever\""));
    // Missed by an earlier scan already, long enough ago for this one to act on it.
    insert("INSERT INTO book_file_missing (book_file_id, first_missed_at) VALUES (?, datetime('now', '-1 hour'))", gone_file);

    // Seen through the wrong prefix the bucket lists nothing: nothing may go.
    auto wrong = open(prefix + "-wrong");
    auto empty = run(list_book_objects(*wrong));
    ASSERT_TRUE(empty.empty());
    // The missing file's noted miss is already old enough to act on, so only the empty-listing
    // guard keeps its book out of the trash here.
    auto guarded = run(reconcile_library_files(db, library, *wrong, empty));
    EXPECT_EQ(guarded.books_deleted, 0u);
    EXPECT_EQ(guarded.errors, 1u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file"), 2);

    auto listing = run(list_book_objects(*store));
    ASSERT_EQ(listing.objects.size(), 1u);
    // Read from the server before the run, as the independent value for the tag the row should end
    // up with.
    const auto head = run(store->head("books/" + std::to_string(kept_book) + "/" + std::to_string(kept_file) + ".epub"));
    auto report = run(reconcile_library_files(db, library, *store, listing));
    EXPECT_EQ(report.deleted_book_ids, std::vector<std::int64_t>{gone_book});
    EXPECT_EQ(report.errors, 0u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file WHERE id = ?", gone_file), 1);  // kept with its book
    EXPECT_EQ(scalar<std::int64_t>("SELECT deleted FROM book WHERE id = ?", gone_book), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT deleted FROM book WHERE id = ?", kept_book), 0);
    // The "?" fallback makes a HEAD without a tag fail the comparison instead of throwing.
    EXPECT_EQ(scalar<std::string>("SELECT object_etag FROM book_file WHERE id = ?", kept_file), head.e_tag.value_or("?"));
    // The size goes from 1 to 27, the payload's length in bytes.
    EXPECT_EQ(scalar<std::int64_t>("SELECT file_size_bytes FROM book_file WHERE id = ?", kept_file),
              static_cast<std::int64_t>(std::string("payload changed out of band").size()));
}

}  // namespace
}  // namespace folioark::media::scan
