// Writes, deletions and the orphan collection against s3rver behind the fault proxy: a store
// that acknowledges what it never kept, refuses deletions, loses a completion answer or cannot
// list is caught, cleaned up after and reported, one fault kind per case.

#include "core/repository/stored_object.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/blob/proxied_catalogue.hpp"
#include "core/blob/file_hash.hpp"
#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/books/book_deletion.hpp"
#include "service/ingest/ingest.hpp"
#include "service/libraries/orphan_collection.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

#include <fstream>
#include <iterator>
#include <optional>

namespace folioark::service {
namespace {

using core::db::testing::run;

class StoreFaults : public core::blob::testing::ProxiedCatalogueTest {
protected:
    std::filesystem::path spool(const std::string& name, std::size_t size) {
        auto path = dir.path() / name;
        std::ofstream out(path, std::ios::binary);
        std::string block(64 * 1024, 'x');
        for (std::size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::min(block.size(), size - done));
        return path;
    }

    // A book of the library's path whose one file is stored: the book and its object key.
    std::pair<std::int64_t, std::string> stored_book(std::int64_t library, std::int64_t path) {
        const auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, path);
        const auto file = insert(
            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) VALUES (?, 'b.epub', '', 1, 'EPUB')",
            book);
        const auto key = "books/" + std::to_string(book) + "/" + std::to_string(file) + ".epub";
        insert("UPDATE book_file SET object_key = ? WHERE id = ?", key, file);
        run(folioark::core::blob::Unrecorded::put_bytes(*store, key, "payload"));
        return {book, key};
    }
};

// A new payload whose write fails in any way leaves nothing under its key; one whose write
// the store acknowledged without keeping it is caught by the check.
TEST_F(StoreFaults, ANewPayloadThatFailsLeavesNoObject) {
    struct Case {
        const char* name;
        nlohmann::json rules;
        std::size_t size;
    };
    const std::size_t multipart = core::blob::kPartSize + 4096;
    const Case cases[] = {
        {"PUT acknowledged, never stored", {{{"method", "PUT"}, {"key", "books/"}, {"action", "ack_drop"}}}, 5000},
        // The first HEAD asks whether an object is already there (none is), the second is the
        // check after the PUT.
        {"the check after a real PUT answers 404 once",
         {{{"method", "HEAD"}, {"key", "books/"}, {"action", "status"}, {"status", 404}, {"times", 2}}},
         5000},
        {"the completion of a multipart upload takes effect, its answer is lost",
         {{{"method", "POST"}, {"query", "uploadId"}, {"action", "reset"}, {"after_forward", true}}},
         multipart},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "books/1/" + std::to_string(++n) + ".epub";
        const auto path = spool("spool-" + std::to_string(n), c.size);
        faults(c.rules);
        EXPECT_THROW(run(ingest::store_new_payload(*store, key, "b.epub", path, std::nullopt, c.size)), core::ApiError);
        EXPECT_GE(proxy->hits(0), 1);
        proxy->clear();
        EXPECT_FALSE(held(key));
    }
    // Without faults the same call stores and verifies.
    const auto path = spool("spool-ok", 5000);
    auto stored = run(ingest::store_new_payload(*store, "books/1/9.epub", "b.epub", path, std::nullopt, 5000));
    EXPECT_EQ(stored.size, 5000u);
    EXPECT_TRUE(held("books/1/9.epub"));
}

// A rewrite of an existing object that the store acknowledged without keeping: the check
// fails although the old object has the same size (its MD5 differs), and the old one stays.
TEST_F(StoreFaults, AnAcknowledgedRewriteThatWasNotKeptFailsItsCheck) {
    run(folioark::core::blob::Unrecorded::put_bytes(*store, "books/2/3.epub", "old title bytes"));
    faults({{{"method", "PUT"}, {"key", "books/2/"}, {"action", "ack_drop"}}});
    EXPECT_THROW(run(core::blob::put_bytes_verified(*store, "books/2/3.epub", "new title bytes")), core::ApiError);
    proxy->clear();
    EXPECT_EQ(held_bytes("books/2/3.epub"), "old title bytes");
    // The metadata write-back streams its file through the same check.
    const auto path = spool("rewrite", 15);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    faults({{{"method", "PUT"}, {"key", "books/2/"}, {"action", "ack_drop"}}});
    EXPECT_THROW(run(core::blob::put_reader_verified(*store, "books/2/3.epub", std::make_shared<core::blob::FdReader>(fd))),
                 core::ApiError);
    ::close(fd);
    proxy->clear();
    EXPECT_EQ(held_bytes("books/2/3.epub"), "old title bytes");
}

// A cover, thumbnail or WebP write the store did not keep fails the save, so the caller keeps
// the old hash (a request answers the error; an import keeps its repair mark).
TEST_F(StoreFaults, APictureTheStoreDidNotKeepFailsTheSave) {
    const auto picture = media::cover::render_placeholder_cover("A Title", "An Author");
    const auto saved = run(media::cover::save_book_cover(*store, 5, picture));
    const auto old_hash = saved.hash;
    const auto old_key = saved.records.front().key;
    const auto old_jpeg = held_bytes(old_key);
    const auto other = media::cover::render_placeholder_cover("Another Title", "Someone Else");
    // Each form is written under a version of its name: the rule takes the name's head and form.
    const struct Case {
        const char* name;
        const char* key;
        const char* form;
        bool thumbnail;
    } cases[] = {
        {"cover JPEG", "covers/5.v", ".jpg", false},
        {"cover WebP", "covers/5.v", ".webp", false},
        {"thumbnail JPEG", "thumbnails/5.v", ".jpg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        faults({{{"method", "PUT"}, {"key", c.key}, {"suffix", c.form}, {"action", "ack_drop"}}});
        if (c.thumbnail) {
            EXPECT_THROW(run(media::cover::save_book_thumbnail(*store, 5, other, old_hash)), core::ApiError);
        } else {
            EXPECT_THROW(run(media::cover::save_book_cover(*store, 5, other)), core::ApiError);
        }
        EXPECT_EQ(proxy->hits(0), 1);
        proxy->clear();
        // The picture saved before is untouched.
        EXPECT_EQ(held_bytes(old_key), old_jpeg);
    }
    EXPECT_EQ(core::blob::sha256_hex(old_jpeg), old_hash);
}

// Deleting books whose objects the store refuses to delete: the rows go, and the answer names
// the books whose objects stayed.
TEST_F(StoreFaults, ABookDeleteNamesTheBooksWhoseObjectsStayed) {
    const auto library = insert("INSERT INTO library (name, icon) VALUES ('L', 'book')");
    const auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/b')", library);
    std::vector<std::int64_t> books;
    for (int i = 0; i < 2; ++i) {
        books.push_back(stored_book(library, path).first);
    }
    // Every deletion of the first book's payload is refused.
    faults({{{"method", "DELETE"}, {"key", "books/" + std::to_string(books[0]) + "/"}, {"action", "status"}, {"status", 403}}});
    const auto kept = run(books::delete_books(db, store, books));
    proxy->clear();
    EXPECT_EQ(kept, std::vector<std::int64_t>{books[0]});
    EXPECT_EQ(run(db.read([](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book"); })), 0);
}

// A store whose entity tags are not the MD5 of the bytes (encrypted objects, other stores)
// takes new payloads, whole or in parts, and pictures, which read back as written; a body
// damaged on its way is refused by the store's check of its digest, and a write acknowledged
// but not kept is still caught; neither leaves an object.
TEST_F(StoreFaults, AStoreWhoseTagsAreNotMd5sTakesWritesAndRefusesBadOnes) {
    const std::size_t multipart = core::blob::kPartSize + 4096;
    struct Case {
        const char* name;
        nlohmann::json rules;
        std::size_t size;
        std::optional<core::StorageFault> fault;  // none: the write succeeds
    };
    const nlohmann::json opaque = {{{"action", "opaque_etag"}}};
    const nlohmann::json corrupt = {{{"action", "opaque_etag"}, {"corrupt", true}}};
    const nlohmann::json dropped = {{{"method", "PUT"}, {"action", "ack_drop"}}, {{"action", "opaque_etag"}}};
    const Case cases[] = {
        {"one PUT", opaque, 5000, std::nullopt},
        {"in parts", opaque, multipart, std::nullopt},
        {"one PUT damaged on its way", corrupt, 5000, core::StorageFault::Corrupted},
        {"a part damaged on its way", corrupt, multipart, core::StorageFault::Corrupted},
        {"one PUT acknowledged, never stored", dropped, 5000, core::StorageFault::Mismatch},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "books/7/" + std::to_string(++n) + ".epub";
        const auto path = spool("opaque-" + std::to_string(n), c.size);
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        faults(c.rules);
        std::optional<core::StorageFault> fault;
        std::optional<core::blob::ObjectMetadata> stored;
        try {
            stored = run(ingest::store_new_payload(*store, key, "b.epub", path, std::nullopt, c.size));
        } catch (const core::ApiError& e) {
            fault = e.storage_fault();
        }
        proxy->clear();
        EXPECT_EQ(fault, c.fault);
        if (c.fault) {
            EXPECT_FALSE(held(key));
            continue;
        }
        // The rule took effect: the tag is not the bytes' MD5.
        ASSERT_TRUE(stored && stored->e_tag);
        EXPECT_NE(core::blob::md5_of_etag(stored->e_tag), crypto::to_hex(crypto::md5(bytes)));
        EXPECT_TRUE(held_bytes(key) == bytes);
    }
    // A cover goes through the same check after its write.
    faults(opaque);
    const auto picture = media::cover::render_placeholder_cover("A Title", "An Author");
    EXPECT_NO_THROW(run(media::cover::save_book_cover(*store, 8, picture)));
    proxy->clear();
    EXPECT_TRUE(held("covers/8.jpg"));
}

// A deletion answered 200 with an <Error> document did not happen: the book's row goes, and
// the answer names it as one whose objects stayed.
TEST_F(StoreFaults, ADeletionAnsweredWithAnErrorDocumentCountsAsFailed) {
    const auto library = insert("INSERT INTO library (name, icon) VALUES ('L', 'book')");
    const auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/b')", library);
    const auto [book, key] = stored_book(library, path);
    faults({{{"method", "DELETE"}, {"action", "status"}, {"status", 200}, {"code", "InternalError"}}});
    const auto kept = run(books::delete_books(db, store, {book}));
    EXPECT_GE(proxy->hits(0), 1);
    proxy->clear();
    EXPECT_EQ(kept, std::vector<std::int64_t>{book});
    EXPECT_TRUE(held(key));
}

// A store that cannot take deletions now is asked once, not once per key: a deletion of several
// books, each with a payload, two sidecars and eight pictures, sends the removal of the first
// key (with its retries) and no other, and the answer names every book as keeping objects. A
// deletion of several books' pictures (a library deletion, a merge) shares one round the same
// way.
TEST_F(StoreFaults, ADeleteStopsAtTheFirstKeyTheStoreCannotTake) {
    const auto library = insert("INSERT INTO library (name, icon) VALUES ('L', 'book')");
    const auto path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/b')", library);
    const auto picture = media::cover::render_placeholder_cover("A Title", "An Author");
    const auto add_books = [&] {
        std::vector<std::int64_t> books;
        for (int i = 0; i < 3; ++i) {
            const auto book = stored_book(library, path).first;
            const auto saved = run(media::cover::save_book_cover(*store, book, picture));
            run(db.write([&](core::db::Connection& c) {
                c.execute("UPDATE book SET book_cover_hash = ? WHERE id = ?", saved.hash, book);
                core::repository::stored_object::put_all(c, saved.records);
            }));
            books.push_back(book);
        }
        return books;
    };
    // Each kind of fault that is the store's state rather than the key's.
    const std::pair<const char*, nlohmann::json> cases[] = {
        {"connection reset", {{{"method", "DELETE"}, {"action", "reset"}}}},
        {"server error", {{{"method", "DELETE"}, {"action", "status"}, {"status", 500}}}},
        {"slow down", {{{"method", "DELETE"}, {"action", "status"}, {"status", 503}}}},
    };
    // retry_max is 1: two attempts, each of which the HTTP client may send once more on a new
    // connection when the kept-alive one it chose was reset. Without the bound, 33 keys.
    const int attempts_of_one_key = 2 * (1 + 1);
    for (const auto& [name, rules] : cases) {
        SCOPED_TRACE(name);
        const auto books = add_books();
        faults(rules);
        const auto kept = run(books::delete_books(db, store, books));
        const int sent = proxy->hits(0);
        proxy->clear();
        EXPECT_GE(sent, 1);
        EXPECT_LE(sent, attempts_of_one_key);
        EXPECT_EQ(kept, books);
        EXPECT_EQ(run(db.read([](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book"); })), 0);
        // What was left is still stored, for the orphan collection.
        EXPECT_TRUE(held("covers/" + std::to_string(books[2]) + ".jpg"));

        const auto more = add_books();
        faults(rules);
        core::blob::DeletionRound round(*store);
        for (const auto book : more) EXPECT_FALSE(run(media::cover::delete_book_covers(round, book)));
        const int pictures_sent = proxy->hits(0);
        proxy->clear();
        EXPECT_GE(pictures_sent, 1);
        EXPECT_LE(pictures_sent, attempts_of_one_key);
        EXPECT_TRUE(round.stopped());
        run(db.write([](core::db::Connection& c) { c.execute("DELETE FROM book"); }));
    }
    // A healthy store takes every removal of the same deletion.
    const auto books = add_books();
    EXPECT_TRUE(run(books::delete_books(db, store, books)).empty());
    for (const auto book : books) EXPECT_FALSE(held("covers/" + std::to_string(book) + ".jpg"));
}

// An orphan collection that could not list a prefix fails, naming the prefix and the error.
TEST_F(StoreFaults, AnOrphanCollectionThatCannotListFails) {
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "collection");
        faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "status"}, {"status", 500}}});
        runtime::CancellationToken cancel;
        try {
            run(libraries::collect_orphan_objects(db, *store, cancel, dry_run));
            ADD_FAILURE() << "the collection reported success";
        } catch (const core::ApiError& e) {
            EXPECT_NE(e.text().find("Could not list books/ ("), std::string::npos) << e.text();
            EXPECT_NE(e.text().find("thumbnails/ ("), std::string::npos) << e.text();
        }
        proxy->clear();
    }
    runtime::CancellationToken cancel;
    EXPECT_NO_THROW(run(libraries::collect_orphan_objects(db, *store, cancel, true)));
}

}  // namespace
}  // namespace folioark::service
