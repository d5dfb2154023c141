// The library scan against s3rver behind the fault proxy: a listing that drops a stored key,
// with HEADs that fail as each case says, never loses the book.

#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_catalogue.hpp"
#include "media/scan/reconcile.hpp"
#include "service/libraries/orphan_collection.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

namespace folioark::media::scan {
namespace {

using core::db::testing::run;
using core::repository::library::LibraryRow;

class ScanFaults : public core::blob::testing::S3rverCatalogueTest {};

// A book whose object is in the bucket but missing from one faulty listing, with HEADs that
// answer "not found" as the case says. Only misses that every look agrees on, on two scans
// apart, trash it; a sound scan brings it back; its object is never an orphan meanwhile.
TEST_F(ScanFaults, AListingThatDropsAStoredKeyNeverLosesTheBook) {
    core::blob::testing::S3FaultProxy proxy(peer->endpoint());
    auto settings = peer->settings(prefix);
    settings.endpoint = proxy.endpoint();
    settings.cache_dir = dir.path() / "cache-proxy";
    settings.retry_initial_backoff = std::chrono::milliseconds(1);
    auto store = core::blob::open_store(settings);

    struct Case {
        const char* name;
        // HEAD faults beside the dropped key: how many HEADs answer 404 (-1: every one).
        int head_misses;
        // Whether the first scan notes the miss (both HEADs said "not found").
        bool noted;
    };
    const Case cases[] = {
        {"one HEAD answers 404, the retried HEAD finds it", 1, false},
        {"every HEAD answers 404", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryRow library;
        library.id = insert("INSERT INTO library (name, icon) VALUES (?, 'book')", std::string(c.name));
        auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/s3')", library.id);
        auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library.id, path);
        // A stored file of the book, added a day ago (past the upload's grace).
        const auto stored_file = [&](const std::string& name, const std::string& type, bool is_book,
                                     const std::string& bytes) {
            auto id = insert(
                "INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book, added_on) "
                "VALUES (?, ?, '', ?, ?, datetime('now', '-1 day'))",
                book, name, type, is_book ? 1 : 0);
            const std::string key = "books/" + std::to_string(book) + "/" + std::to_string(id) +
                                    name.substr(name.rfind('.'));
            insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, id);
            run(folioark::core::blob::Unrecorded::put_bytes(*store, key, bytes));
            return std::pair{id, key};
        };
        const auto [file, key] = stored_file("b.epub", "EPUB", true, "the payload is stored");
        // A file of the book that is no book format keeps the listing from being empty.
        stored_file("notes.pdf", "PDF", false, "notes");

        nlohmann::json head = {{"method", "HEAD"}, {"key", prefix + "/" + key}, {"action", "status"}, {"status", 404}};
        if (c.head_misses > 0) head["times"] = c.head_misses;
        const nlohmann::json faults = nlohmann::json::array(
            {{{"method", "GET"}, {"query", "list-type=2"}, {"action", "drop_keys"}, {"keys", {prefix + "/" + key}}}, head});
        auto faulty_scan = [&] {
            proxy.set_rules(faults.dump());
            auto listing = run(list_book_objects(*store));
            EXPECT_FALSE(listing.objects.contains({book, file}));
            auto report = run(reconcile_library_files(db, library, *store, listing));
            proxy.clear();
            return report;
        };
        auto sound_scan = [&] {
            auto listing = run(list_book_objects(*store));
            return run(reconcile_library_files(db, library, *store, listing));
        };
        auto noted = [&] { return scalar<std::int64_t>("SELECT COUNT(*) FROM book_file_missing WHERE book_file_id = ?", file); };
        auto trashed = [&] { return scalar<std::int64_t>("SELECT COALESCE(deleted, 0) FROM book WHERE id = ?", book) == 1; };

        auto first = faulty_scan();
        EXPECT_EQ(first.books_deleted, 0u);
        EXPECT_FALSE(trashed());
        EXPECT_EQ(noted(), c.noted ? 1 : 0);
        // The same faults again right away: one more miss, but not apart from the first.
        auto soon = faulty_scan();
        EXPECT_EQ(soon.books_deleted, 0u);
        EXPECT_FALSE(trashed());

        // A sound scan clears the note.
        auto sound = sound_scan();
        EXPECT_EQ(sound.books_deleted, 0u);
        EXPECT_EQ(noted(), 0);

        if (!c.noted) continue;
        // Every look agrees, on two scans apart: the book goes to the trash with its row.
        faulty_scan();
        insert("UPDATE book_file_missing SET first_missed_at = datetime('now', '-1 hour') WHERE book_file_id = ?", file);
        auto confirmed = faulty_scan();
        EXPECT_EQ(confirmed.deleted_book_ids, std::vector<std::int64_t>{book});
        EXPECT_TRUE(trashed());
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file WHERE id = ?", file), 1);
        // The row names the object: the orphan collection does not count it, not even as young.
        runtime::CancellationToken cancel;
        const auto summary = run(service::libraries::collect_orphan_objects(db, *store, cancel, true));
        EXPECT_EQ(summary.find("unreferenced objects kept"), std::string::npos) << summary;
        EXPECT_TRUE(run(store->exists(key)));
        // The object is listed again: the book comes back.
        auto back = sound_scan();
        EXPECT_EQ(back.restored_book_ids, std::vector<std::int64_t>{book});
        EXPECT_FALSE(trashed());
        EXPECT_EQ(noted(), 0);
    }
}

}  // namespace
}  // namespace folioark::media::scan
