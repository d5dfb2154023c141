// What the catalogue records of a stored payload against s3rver behind the fault proxy: a
// write-back whose answer or check is lost leaves the row naming what the store verifiably
// holds (new size, tag and hash together, or the old ones), a refresh repairs a row an older
// version left with a new tag beside an old hash or with a listed size, the KOReader document
// id is read only from answers that are the recorded file, and tags marked weak name the same
// object as the plain ones.

#include "core/blob/file_hash.hpp"
#include "core/blob/proxied_catalogue.hpp"
#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "media/scan/reconcile.hpp"
#include "media/writer/metadata_writer.hpp"
#include "service/books/book_deletion.hpp"
#include "service/content/streaming.hpp"
#include "service/koreader/document_id.hpp"
#include "core/repository/catalogue.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"
#include "service/metadata_update/write_back.hpp"
#include "service/store_faults/appending_writer.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

namespace folioark::service {
namespace {

using core::db::testing::run;
using core::repository::book_file::BookFileRow;

using folioark::testing::AppendingWriter;
using folioark::testing::document_id_of;

// The whole body of a streamed download; a download cut by the server's check throws.
runtime::Task<std::string> body_of(http::Response& response) {
    auto& stream = std::get<http::StreamBody>(response.body());
    std::string out;
    while (auto piece = co_await stream.next()) out += *piece;
    co_return out;
}

std::string patterned(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7919) % 251);
    return bytes;
}

class RecordFaults : public core::blob::testing::ProxiedCatalogueTest {
protected:
    void SetUp() override {
        ProxiedCatalogueTest::SetUp();
        if (not_set_up()) return;
        library.id = insert("INSERT INTO library (name, icon) VALUES ('S3', 'book')");
        path = insert("INSERT INTO library_path (library_id, path) VALUES (?, '/s3')", library.id);
    }

    // A book whose one file holds `bytes`, recorded as an ingest records it (size, tag, hash,
    // document id), added long enough ago for a scan to look at it.
    BookFileRow stored_file(const std::string& bytes) {
        const auto book = insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library.id, path);
        const auto file = insert(
            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, added_on) "
            "VALUES (?, 'b.epub', '', 1, 'EPUB', datetime('now', '-1 day'))",
            book);
        const auto key = "books/" + std::to_string(book) + "/" + std::to_string(file) + ".epub";
        run(folioark::core::blob::Unrecorded::put_bytes(*direct, key, bytes));
        const auto head = run(direct->head(key));
        insert("UPDATE book_file SET object_key = ?, current_hash = ?, file_size_bytes = ?, object_etag = ?, partial_md5 = ? "
               "WHERE id = ?",
               key, core::blob::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()), head.e_tag.value_or(""),
               document_id_of(bytes), file);
        return row(file);
    }
    BookFileRow row(std::int64_t file) {
        return *run(db.read([&](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, file); }));
    }
    std::optional<std::string> document_id(std::int64_t file) {
        return scalar<std::optional<std::string>>("SELECT partial_md5 FROM book_file WHERE id = ?", file);
    }

    // Whether the row names what the bucket holds under its key: the size, tag, hash and
    // document id of the same bytes.
    void expect_row_names_the_object(const BookFileRow& file) {
        const std::string key = *file.object_key;
        const auto bytes = held_bytes(key);
        const auto head = run(direct->head(key));
        EXPECT_EQ(file.file_size_bytes.value_or(-1), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(file.object_etag, head.e_tag);
        EXPECT_EQ(file.current_hash.value_or(""), core::blob::sha256_hex(bytes));
        EXPECT_EQ(document_id(file.id).value_or(""), document_id_of(bytes));
    }

    void write_back(const BookFileRow& file, const std::string& tail) {
        AppendingWriter writer(tail);
        metadata_update::PostUpdateServices services{db, store, dir.path() / "cache"};
        run(metadata_update::write_back_metadata(services, file, core::models::FormatSettings{}, writer, {}));
    }

    // A write-back whose version the store keeps while every HEAD after it fails: it throws,
    // and the version it sent is left noted, unrecorded.
    void write_back_unconfirmed(const BookFileRow& file, const std::string& tail) {
        faults({{{"method", "HEAD"}, {"key", "books/"}, {"action", "status"}, {"status", 500}}});
        EXPECT_THROW(write_back(file, tail), core::ApiError);
        proxy->clear();
    }

    // The next write-back of `file` puts `tail` after `before`, the row names what it wrote,
    // and no note of a version sent is left.
    void expect_next_write_back(std::int64_t file, const std::string& before, const std::string& tail) {
        write_back(row(file), tail);
        const auto after = row(file);
        EXPECT_TRUE(held_bytes(*after.object_key) == before + tail);
        expect_row_names_the_object(after);
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM payload_write_pending"), 0);
    }

    media::scan::ReconcileReport refresh() {
        auto listing = run(media::scan::list_book_objects(*direct));
        return run(media::scan::reconcile_library_files(db, library, *direct, listing));
    }

    core::repository::library::LibraryRow library;
    std::int64_t path = 0;
};

// A write-back whose write the store kept while its answer, or the check after it, was lost is
// recorded whole once a HEAD shows the size and tag of what was sent; one the store did not keep
// leaves the row as it was. Either way the row names what the bucket holds, and the download
// is that file.
TEST_F(RecordFaults, AWriteBackWhoseAnswerIsLostRecordsWhatTheStoreHolds) {
    struct Case {
        const char* name;
        nlohmann::json rules;
        std::size_t size;
        bool written;
    };
    const std::size_t multipart = core::blob::kPartSize + 8192;
    const Case cases[] = {
        {"the PUT is kept and answered 500",
         {{{"method", "PUT"}, {"key", "books/"}, {"action", "status"}, {"status", 500}, {"after_forward", true}}}, 6000, true},
        {"every attempt of the check answers 500",
         {{{"method", "HEAD"}, {"key", "books/"}, {"action", "status"}, {"status", 500}, {"times", 2}}}, 6000, true},
        {"the completion of a multipart upload takes effect, its answer is lost",
         {{{"method", "POST"}, {"query", "uploadId"}, {"action", "reset"}, {"after_forward", true}}}, multipart, true},
        {"the PUT is acknowledged and never kept",
         {{{"method", "PUT"}, {"key", "books/"}, {"action", "ack_drop"}}}, 6000, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = patterned(c.size, static_cast<char>('a' + n));
        const std::string tail = "<!-- edit " + std::to_string(++n) + " -->";
        const auto file = stored_file(original);
        faults(c.rules);
        bool thrown = false;
        try {
            write_back(file, tail);
        } catch (const core::ApiError&) {
            thrown = true;
        }
        EXPECT_GE(proxy->hits(0), 1);
        proxy->clear();
        EXPECT_EQ(thrown, !c.written);
        const auto after = row(file.id);
        EXPECT_TRUE(held_bytes(*after.object_key) == (c.written ? original + tail : original));
        // The rewrite went under a version key of its own: the bytes the row named before are
        // still there, for a backup that names them.
        EXPECT_EQ(after.object_key != file.object_key, c.written) << *after.object_key;
        EXPECT_TRUE(held_bytes(*file.object_key) == original);
        expect_row_names_the_object(after);
        auto download = run(content::stream_book_file(*store, after, std::nullopt, false, {}));
        EXPECT_EQ(download.status(), 200);
        EXPECT_EQ(run(body_of(download)), c.written ? original + tail : original);
    }
}

// When nothing could be learnt (every HEAD fails) the row keeps naming the old file, which its
// key still holds: the download is that file, whole. The version the write-back sent is noted,
// and the next write-back of the file records it before it rewrites it again.
TEST_F(RecordFaults, AWriteBackNoHeadConfirmedIsRecordedByTheNextWriteBack) {
    const std::string original = patterned(5000, 'q');
    const auto file = stored_file(original);
    write_back_unconfirmed(file, "<!-- unconfirmed -->");
    const auto kept = row(file.id);
    EXPECT_EQ(kept.object_key, file.object_key);
    EXPECT_EQ(kept.current_hash, file.current_hash);
    EXPECT_EQ(kept.object_etag, file.object_etag);
    EXPECT_EQ(kept.file_size_bytes, file.file_size_bytes);
    auto download = run(content::stream_book_file(*store, kept, std::nullopt, false, {}));
    EXPECT_EQ(download.status(), 200);
    EXPECT_TRUE(run(body_of(download)) == original);
    EXPECT_EQ(refresh().errors, 0u);
    expect_row_names_the_object(row(file.id));

    const auto sent = scalar<std::string>("SELECT object_key FROM payload_write_pending WHERE book_file_id = ?", file.id);
    EXPECT_TRUE(held_bytes(sent) == original + "<!-- unconfirmed -->");
    expect_next_write_back(file.id, original + "<!-- unconfirmed -->", "<!-- again -->");
}

// A write-back's version sent and left unrecorded (every HEAD after it failed), then the file
// replaced under the row's key by other means: the resume never puts the first file's rewrite
// back over it, whether a scan recorded the new file (and so dropped the note) or the row came
// to record it by another road. The next write-back rewrites the new file.
TEST_F(RecordFaults, AResumeAfterTheSourceWasReplacedKeepsTheNewFile) {
    struct Case {
        const char* name;
        bool scanned;
    };
    const Case cases[] = {
        {"the new file scanned before the start", true},
        {"the row records the new file, the note left", false},
    };
    char seed = 'F';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "FIRST-EDITION " + patterned(5000, ++seed);
        const std::string second = "SECOND-EDITION " + patterned(5300, ++seed);
        const auto file = stored_file(first);
        write_back_unconfirmed(file, "<!-- Edit One -->");
        ASSERT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM payload_write_pending WHERE book_file_id = ?", file.id), 1);
        run(core::blob::Unrecorded::put_bytes(*direct, *file.object_key, second));
        if (c.scanned) {
            EXPECT_EQ(refresh().errors, 0u);
            EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM payload_write_pending WHERE book_file_id = ?", file.id), 0)
                << "the scan that records another file drops the note";
        } else {
            const auto head = run(direct->head(*file.object_key));
            insert("UPDATE book_file SET current_hash = ?, file_size_bytes = ?, object_etag = ?, partial_md5 = ? WHERE id = ?",
                   core::blob::sha256_hex(second), static_cast<std::int64_t>(second.size()), head.e_tag.value_or(""),
                   document_id_of(second), file.id);
        }
        expect_next_write_back(file.id, second, "<!-- Edit Two -->");
    }
}

// `gc` beside a server: the version a killed write-back sent, aged past every grace, is named
// by its note, so the collection keeps it for the resume to record, and keeps it once recorded:
// whether the collection runs before the resume, or reads the catalogue and then has its
// listing held while the restarted server records the version (the resume clearing the note
// the collection read).
TEST_F(RecordFaults, TheCollectionKeepsTheVersionAResumeIsToRecord) {
    run(service::libraries::claim_unclaimed_store(
        *direct, *run(db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));
    char seed = 'k';
    for (const bool held_listing : {false, true}) {
        SCOPED_TRACE(held_listing ? "the listing held while the resume records" : "the collection before the resume");
        const std::string original = patterned(4000, ++seed);
        const auto file = stored_file(original);
        write_back_unconfirmed(file, "<!-- pending -->");
        const auto sent = scalar<std::string>("SELECT object_key FROM payload_write_pending WHERE book_file_id = ?", file.id);
        // Two days pass: every object of the case was written that much earlier.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(peer->bucket_dir() / prefix)) {
            if (entry.is_regular_file()) {
                std::filesystem::last_write_time(entry.path(),
                                                 std::filesystem::last_write_time(entry.path()) - std::chrono::hours(48));
            }
        }
        runtime::CancellationToken never;
        std::string during;
        if (held_listing) {
            // The collection reads the catalogue, then its listing waits; the resume records the
            // noted version and writes the next edit meanwhile, and the listing goes on.
            faults({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "stall"}, {"times", 1}}});
            std::exception_ptr failure;
            std::thread collecting([&] {
                try {
                    during = run(service::libraries::collect_orphan_objects(db, *store, never, false));
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            const bool stalled = proxy->wait_stalled(1);
            if (stalled) write_back(row(file.id), "<!-- again -->");
            proxy->clear();
            collecting.join();
            ASSERT_TRUE(stalled);
            if (failure) std::rethrow_exception(failure);
            EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM payload_write_pending"), 0);
        } else {
            during = run(service::libraries::collect_orphan_objects(db, *direct, never, false));
            EXPECT_TRUE(held_bytes(sent) == original + "<!-- pending -->") << during;
            write_back(row(file.id), "<!-- again -->");
        }
        const auto after = run(service::libraries::collect_orphan_objects(db, *direct, never, false));
        EXPECT_TRUE(held_bytes(sent) == original + "<!-- pending -->") << during << " / " << after;
        const auto recorded = row(file.id);
        EXPECT_TRUE(held_bytes(*recorded.object_key) == original + "<!-- pending --><!-- again -->");
        expect_row_names_the_object(recorded);
    }
}

// An edit racing the deletion of its book: the book goes while the write-back's version is
// being written. The write-back, finding its row gone, removes that version itself, so nothing
// of the book is left for a collection to keep, and the one right after finds nothing of it.
TEST_F(RecordFaults, AWriteBackRacingItsBooksDeletionLeavesNothing) {
    run(service::libraries::claim_unclaimed_store(
        *direct, *run(db.read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }))));
    const auto file = stored_file(patterned(4000, 'r'));
    const std::string& key = *file.object_key;
    const std::string versions = key.substr(0, key.rfind('.')) + ".v";
    faults({{{"method", "HEAD"}, {"key", versions}, {"action", "stall"}, {"times", 1}}});
    std::exception_ptr failure;
    std::thread writing([&] {
        try {
            write_back(file, "<!-- racing -->");
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const bool stalled = proxy->wait_stalled(1);
    std::vector<std::int64_t> kept;
    if (stalled) kept = run(service::books::delete_books(db, store, {file.book_id}));
    proxy->clear();
    writing.join();
    ASSERT_TRUE(stalled);
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(kept.empty());
    EXPECT_FALSE(held(key)) << "the book's payload or a version of it is left";
    runtime::CancellationToken never;
    const auto summary = run(service::libraries::collect_orphan_objects(db, *direct, never, false));
    EXPECT_FALSE(held(key)) << summary;
    EXPECT_EQ(summary.find("younger than"), std::string::npos) << summary;
}

// Rows older versions left, which every read refuses and no listing shows: a write-back's new
// tag and size beside the old file's hash (the book still marked for its write-back), and a
// size taken from a wrong listing beside the right tag and hash. A refresh reads the object
// back, corrects the row and its KOReader document id, and lets a write-back that failed for
// good against the stale row run again; a sound row is left as it is.
TEST_F(RecordFaults, ARefreshRepairsRowsOlderVersionsLeftStale) {
    struct Case {
        const char* name;
        std::string stale;  // SQL on the row (?1 the file id), as an older version left it
        bool marked;
    };
    const Case cases[] = {
        {"a new tag and size beside the old hash",
         "UPDATE book_file SET current_hash = '" + std::string(64, 'a') + "', partial_md5 = NULL WHERE id = ?1", true},
        {"a size from a listing beside the right tag and hash", "UPDATE book_file SET file_size_bytes = 17 WHERE id = ?1",
         false},
        {"a sound row, its book marked", "UPDATE book_file SET file_name = file_name WHERE id = ?1", true},
    };
    std::vector<std::pair<const Case*, BookFileRow>> files;
    char seed = 'A';
    for (const auto& c : cases) {
        auto file = stored_file(patterned(7000, seed++));
        insert(c.stale, file.id);
        if (c.marked) {
            insert("INSERT INTO book_write_back_pending (book_id, generation, cleared, failed) "
                   "VALUES (?, 1, '', 'Write-back refused: the local copy of the payload is not the catalogued file')",
                   file.book_id);
        }
        files.emplace_back(&c, row(file.id));
    }
    for (const auto& [c, file] : files) {
        if (std::string_view(c->name).starts_with("a sound")) continue;
        SCOPED_TRACE(c->name);
        EXPECT_THROW(run(content::resolve_local_file(*store, file)), core::ApiError);
    }
    const auto report = refresh();
    EXPECT_EQ(report.errors, 0u);
    for (const auto& [c, file] : files) {
        SCOPED_TRACE(c->name);
        const auto after = row(file.id);
        expect_row_names_the_object(after);
        const auto copy = run(content::resolve_local_file(*store, after));
        std::ifstream in(copy, std::ios::binary);
        EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) ==
                    held_bytes(*after.object_key));
    }
    // The stale row's failed write-back is to be done again; the sound one's stays failed.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_write_back_pending WHERE book_id = ? AND failed IS NULL",
                                   files[0].second.book_id),
              1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_write_back_pending WHERE book_id = ? AND failed IS NULL",
                                   files[2].second.book_id),
              0);
}

// A write-back from a row whose hash is stale (the store holds the object its tag and size name,
// with other bytes) can never find its source: it fails for good at once, as a conflict, and
// stores nothing; after the refresh that repairs the row it writes the file.
TEST_F(RecordFaults, AWriteBackFromAStaleRowFailsForGoodUntilARefresh) {
    const std::string stored = patterned(8000, 'z');
    const auto file = stored_file(stored);
    insert("UPDATE book_file SET current_hash = ? WHERE id = ?", std::string(64, 'b'), file.id);
    // As an edit leaves the book: marked for its write-back.
    insert("INSERT INTO book_write_back_pending (book_id, generation, cleared) VALUES (?, 1, '')", file.book_id);
    try {
        write_back(row(file.id), "<!-- from a stale row -->");
        ADD_FAILURE() << "the write-back passed";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.kind(), core::ApiErrorKind::Conflict) << e.text();
    }
    EXPECT_TRUE(held_bytes(*file.object_key) == stored);
    EXPECT_EQ(refresh().errors, 0u);
    write_back(row(file.id), "<!-- after the refresh -->");
    EXPECT_TRUE(held_bytes(*row(file.id).object_key) == stored + "<!-- after the refresh -->");
    EXPECT_TRUE(held_bytes(*file.object_key) == stored);
    expect_row_names_the_object(row(file.id));
}

// The document id of a file catalogued without one is filled from ranged reads that are each
// checked against the file's record: a store answering with another object (of another length,
// or of the same length under another tag) gives it no id, and nothing is recorded; once the
// store answers right, the id is the file's own.
TEST_F(RecordFaults, TheDocumentIdIsReadOnlyFromTheRecordedFile) {
    struct Case {
        const char* name;
        std::size_t other_size;
    };
    const Case cases[] = {
        {"another object of another length", 9000},
        {"another object of the same length", 12000},
    };
    char seed = '0';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string own = patterned(12000, seed++);
        const std::string other = patterned(c.other_size, seed++);
        const auto file = stored_file(own);
        const auto decoy = stored_file(other);
        insert("UPDATE book_file SET partial_md5 = NULL WHERE id IN (?, ?)", file.id, decoy.id);
        faults({{{"method", "GET"}, {"key", *file.object_key}, {"action", "swap_body"},
                 {"from", prefix + "/" + *decoy.object_key}}});
        run(koreader::fill_missing_document_ids(db, store));
        EXPECT_GE(proxy->hits(0), 1);
        proxy->clear();
        EXPECT_FALSE(document_id(file.id));
        EXPECT_EQ(document_id(decoy.id).value_or(""), document_id_of(other));

        run(koreader::fill_missing_document_ids(db, store));
        EXPECT_EQ(document_id(file.id).value_or(""), document_id_of(own));
    }
}

// A HEAD or GET answering the tag marked weak (W/"…") names the object the plain tag names:
// writes verify, downloads and ranged reads go through.
TEST_F(RecordFaults, AWeakTagNamesTheSameObject) {
    faults({{{"method", "HEAD"}, {"action", "weak_etag"}}, {{"method", "GET"}, {"action", "weak_etag"}}});
    const std::string bytes = patterned(4000, 'w');
    EXPECT_NO_THROW(run(core::blob::put_bytes_verified(*store, "covers/1.jpg", bytes)));
    const auto spool = dir.path() / "weak.bin";
    {
        std::ofstream out(spool, std::ios::binary);
        out << bytes;
    }
    const int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NO_THROW(run(core::blob::put_reader_verified(*store, "books/1/2.epub", std::make_shared<core::blob::FdReader>(fd))));
    ::close(fd);
    const auto file = stored_file(bytes);
    auto download = run(content::stream_book_file(*store, file, std::nullopt, false, {}));
    EXPECT_EQ(download.status(), 200);
    EXPECT_TRUE(run(body_of(download)) == bytes);
    EXPECT_TRUE(run(content::read_book_file_range(*store, file, 1000, 2024)) == bytes.substr(1000, 1024));
    EXPECT_GE(proxy->hits(0), 2);
    EXPECT_GE(proxy->hits(1), 2);
}

// The tags worked out for what a write sends are the ones s3rver gives what it keeps, in one put
// and in parts; a HEAD of another size shows another object.
TEST_F(RecordFaults, TheTagsOfWhatWasSentAreTheStoresOwn) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{5000}, core::blob::kPartSize, core::blob::kPartSize + 3}) {
        SCOPED_TRACE(size);
        const auto spool = dir.path() / ("sent-" + std::to_string(size));
        {
            std::ofstream out(spool, std::ios::binary);
            out << patterned(size, 's');
        }
        const auto sent = core::blob::digest_for_put(spool.string());
        EXPECT_EQ(sent.size, size);
        EXPECT_EQ(sent.parts_tag.has_value(), size >= core::blob::kPartSize);
        const int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string key = "books/9/" + std::to_string(size) + ".epub";
        run(folioark::core::blob::Unrecorded::put_reader(*direct, key, std::make_shared<core::blob::FdReader>(fd)));
        ::close(fd);
        auto head = run(direct->head(key));
        EXPECT_TRUE(core::blob::holds_sent(head, sent));
        head.size += 1;
        EXPECT_FALSE(core::blob::holds_sent(head, sent));
        EXPECT_EQ(sent.sha256, core::blob::sha256_file_hex(spool.string()));
    }
}

}  // namespace
}  // namespace folioark::service
