// The ingest pipeline against a real catalogue file and a real local store, fed with book
// files made by outside tools (the fixtures of tests/media, each beside the script that made
// it).

#include "core/blob/named_objects.hpp"
#include "service/ingest/ingest.hpp"
#include "service/ingest/artifact_repair.hpp"
#include "service/ingest/under_way.hpp"

#include "core/blob/file_hash.hpp"
#include "core/repository/book_file.hpp"
#include "service/content/content_resolver.hpp"
#include "core/repository/book.hpp"
#include "core/repository/metadata_fixture.hpp"
#include "media/cover/cover_store.hpp"
#include "service/books/book_object_turns.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <mutex>
#include <vector>

namespace folioark::service::ingest {
namespace {

namespace fs = std::filesystem;
using core::repository::testing::run;

fs::path fixture(const std::string& relative) { return fs::path(FOLIOARK_SOURCE_DIR) / "tests/media" / relative; }

// Records the log events of the ingest target.
class LogRecorder {
public:
    LogRecorder() { id_ = log::add_sink(&LogRecorder::sink, this); }
    ~LogRecorder() { log::remove_sink(id_); }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    static void sink(const log::Event& e, void* self) {
        auto* r = static_cast<LogRecorder*>(self);
        if (e.target != log_target) return;
        std::lock_guard lock(r->mutex_);
        r->messages_.emplace_back(e.message);
    }
    int id_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

class Ingest : public ::testing::Test, public core::repository::testing::MetadataFixture {
protected:
    Ingest() {
        write("INSERT INTO library (name, icon) VALUES ('Other', 'book')");
        write("INSERT INTO library_path (library_id, path) VALUES (2, '/other')");
    }

    SpooledFile spool(const fs::path& file) { return run(spool_local_file(file, dir.path() / "cache")); }

    IngestRequest request(const fs::path& file, std::string extension, std::string type, std::int64_t library = 1) {
        return IngestRequest{file.filename().string(), std::move(extension), std::move(type), library, library, true};
    }

    IngestOutcome ingest(const fs::path& file, std::string extension, std::string type, std::int64_t library = 1) {
        const SpooledFile s = spool(file);
        const IngestRequest r = request(file, std::move(extension), std::move(type), library);
        auto outcome = run(ingest_file(services, s, r));
        run(remove_spool_file(s.path));
        return outcome;
    }

    // The error text of a refused ingest, or "" when it succeeded.
    std::string refusal(const fs::path& file, std::string extension, std::string type, std::int64_t library = 1) {
        try {
            ingest(file, std::move(extension), std::move(type), library);
        } catch (const core::ApiError& e) {
            return e.text();
        }
        return "";
    }

    bool stored(const std::string& key) { return core::blob::testing::holds_named_file(dir.path() / "store", key); }
    std::uintmax_t stored_size(const std::string& key) { return fs::file_size(dir.path() / "store" / key); }
    std::string book_value(std::int64_t id, const std::string& sql_column, const std::string& table = "book_metadata",
                           const std::string& key = "book_id") {
        return value("SELECT " + sql_column + " FROM " + table + " WHERE " + key + " = " + std::to_string(id));
    }

    core::blob::BlobStoreHandle store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    IngestServices services{db, store, {}};
};

// What the reader finds in each kind of file becomes the book; the payload lies under the
// file's key with its exact size and the row records that size.
TEST_F(Ingest, FilesOfEveryFormatBecomeBooksWithTheirPayload) {
    struct Case {
        const char* file;
        const char* extension;
        const char* type;
        const char* title;      // as the file carries it (checked against ebook-meta when made)
        bool has_cover;
    };
    const Case cases[] = {
        {"fixtures/books/pandoc3.epub", "epub", "EPUB", nullptr, false},
        {"fixtures/books/calibre2.epub", "epub", "EPUB", nullptr, true},
        {"fixtures/books/calibre.mobi", "mobi", "MOBI", nullptr, true},
        {"fixtures/books/calibre.azw3", "azw3", "AZW3", nullptr, true},
        {"fixtures/books/calibre.fb2", "fb2", "FB2", nullptr, false},
        {"fixtures2/comics/book.cbz", "cbz", "CBX", nullptr, true},
        {"fixtures2/audio/book.m4b", "m4b", "AUDIOBOOK", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file);
        const auto outcome = ingest(file, c.extension, c.type);
        EXPECT_FALSE(outcome.restored);
        const std::string key = book_value(outcome.book_file_id, "object_key", "book_file", "id");
        EXPECT_EQ(key, fmt::format("books/{}/{}.{}", outcome.book_id, outcome.book_file_id, c.extension));
        ASSERT_TRUE(stored(key));
        EXPECT_EQ(stored_size(key), fs::file_size(file));
        EXPECT_EQ(book_value(outcome.book_file_id, "file_size_bytes", "book_file", "id"), std::to_string(fs::file_size(file)));
        EXPECT_EQ(book_value(outcome.book_file_id, "current_hash", "book_file", "id"), core::blob::sha256_file_hex(file));
        EXPECT_EQ(book_value(outcome.book_file_id, "book_type", "book_file", "id"), c.type);
        EXPECT_NE(book_value(outcome.book_id, "title"), "");
        EXPECT_NE(book_value(outcome.book_id, "search_text"), "NULL");
    }
    // No spool file stays behind, and the extension aliases went with their runs.
    EXPECT_TRUE(fs::is_empty(dir.path() / "cache" / "uploads"));
}

TEST_F(Ingest, EpubMetadataRelationsCoversAndSidecar) {
    write(R"(INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_persistence_settings_v2',
             '{"sidecarSettings":{"enabled":true,"writeOnScan":true}}'))");
    const auto outcome = ingest(fixture("fixtures/books/calibre2.epub"), "epub", "EPUB");
    const auto id = outcome.book_id;
    EXPECT_NE(count("SELECT COUNT(*) FROM book_metadata_author_mapping WHERE book_id = " + std::to_string(id)), 0);
    EXPECT_EQ(book_value(id, "length(book_cover_hash)", "book", "id"), "64");
    EXPECT_NE(book_value(id, "cover_updated_on"), "NULL");
    for (const char* key : {"covers/{}.jpg", "covers/{}.webp", "thumbnails/{}.jpg", "thumbnails/{}.webp"}) {
        EXPECT_TRUE(stored(fmt::format(fmt::runtime(key), id))) << key;
    }
    EXPECT_EQ(book_value(id, "book_cover_hash", "book", "id"),
              core::blob::sha256_file_hex((core::blob::testing::named_file(dir.path() / "store", fmt::format("covers/{}.jpg", id))).string()));
    const fs::path sidecar = core::blob::testing::named_file(dir.path() / "store", fmt::format("sidecars/{}/{}.metadata.json", id, outcome.book_file_id));
    ASSERT_TRUE(fs::exists(sidecar));
    std::ifstream in(sidecar);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.0\",\n  \"generatedAt\": \"")) << text;
    EXPECT_NE(text.find("\"generatedBy\": \"folioark\""), std::string::npos);
    EXPECT_NE(text.find("\"title\": \"" + book_value(id, "title") + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"cover\""), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

// A book deleted between the import's commit and its covers gets none: the covers wait for
// the deletion that holds the book, then find its rows gone and write nothing.
TEST_F(Ingest, ABookDeletedBeforeItsCoversGetsNone) {
    write(R"(INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_persistence_settings_v2',
             '{"sidecarSettings":{"enabled":true,"writeOnScan":true}}'))");
    const fs::path file = fixture("fixtures/books/calibre2.epub");
    const SpooledFile s = spool(file);
    PreparedIngest prepared = run(prepare_ingest(services, s, request(file, "epub", "EPUB"), std::nullopt));
    IngestOutcome outcome = run(commit_ingest(services, prepared));
    const std::int64_t ids[] = {outcome.book_id};
    auto held = run(books::own_book_objects(ids));
    std::thread finishing([&] { run(finish_ingest(services, prepared, outcome)); });
    bool queued = false;
    for (int i = 0; i < 6000 && !queued; ++i) {
        queued = books::book_object_waiters(outcome.book_id) == 1;
        if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(queued) << "the covers did not wait for the deletion";
    run(db.write([&](core::db::Connection& c) { core::repository::book::delete_by_ids(c, ids); }));
    held.clear();
    finishing.join();
    run(remove_spool_file(s.path));
    for (const char* key : {"covers/{}.jpg", "covers/{}.webp", "thumbnails/{}.jpg", "thumbnails/{}.webp"}) {
        EXPECT_FALSE(stored(fmt::format(fmt::runtime(key), outcome.book_id))) << key;
    }
    EXPECT_FALSE(stored(fmt::format("sidecars/{}/{}.metadata.json", outcome.book_id, outcome.book_file_id)));
}

TEST_F(Ingest, SidecarOnlyWhenEnabledForScans) {
    const struct {
        const char* setting;
        bool written;
    } cases[] = {
        {nullptr, false},
        {R"({"sidecarSettings":{"enabled":true,"writeOnScan":false,"writeOnUpdate":true}})", false},
        {R"({"sidecarSettings":{"enabled":true,"writeOnScan":true}} trailing)", false},
        {R"({"sidecarSettings":{"enabled":true,"writeOnScan":true}})", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        write("DELETE FROM app_settings");
        if (c.setting) {
            write(std::string("INSERT INTO app_settings (category, name, val) VALUES ('general', "
                              "'metadata_persistence_settings_v2', '") + c.setting + "')");
        }
        // A distinct payload each time: the same bytes would be refused as a duplicate.
        const fs::path file = dir.path() / fmt::format("book{}.fb2", n++);
        fs::copy_file(fixture("fixtures/books/calibre.fb2"), file);
        std::ofstream(file, std::ios::app) << "\n<!-- " << n << " -->\n";
        const auto outcome = ingest(file, "fb2", "FB2");
        EXPECT_EQ(stored(fmt::format("sidecars/{}/{}.metadata.json", outcome.book_id, outcome.book_file_id)), c.written)
            << (c.setting ? c.setting : "no setting");
    }
}

// A file its reader cannot parse: the MOBI reader then offers the name of the file it read,
// which is the spool file's; the book must take the upload's name instead.
TEST_F(Ingest, UnreadableFileTakesItsNameAsTitle) {
    const fs::path file = dir.path() / "Dune.Part.One.azw";
    std::ofstream(file) << "not a mobi file at all";
    const auto outcome = ingest(file, "azw", "AZW");
    EXPECT_EQ(book_value(outcome.book_id, "title"), "Dune.Part.One");
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata_author_mapping"), 0);
    EXPECT_EQ(book_value(outcome.book_id, "cover_updated_on"), "NULL");
}

// An empty file is no book: refused before anything is read or written.
TEST_F(Ingest, EmptyFileIsRefusedAndLeavesNothing) {
    for (const char* name : {"empty.mobi", "empty.epub", "empty.pdf"}) {
        const fs::path file = dir.path() / name;
        std::ofstream{file};
        const std::string ext = fs::path(name).extension().string().substr(1);
        EXPECT_EQ(refusal(file, ext, "MOBI"), fmt::format("Bad request: Empty file: {} has no content", name));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "store" / "books"));
}

TEST_F(Ingest, DamagedFilesAreCataloguedByNameOrRefusedButNeverHalfStored) {
    // A truncated archive cannot be read: the book is named after its file, and every row
    // that exists has its payload.
    const fs::path truncated = dir.path() / "Truncated.epub";
    {
        std::ifstream in(fixture("fixtures/books/calibre2.epub"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    }
    LogRecorder logs;
    const auto outcome = ingest(truncated, "epub", "EPUB");
    EXPECT_EQ(book_value(outcome.book_id, "title"), "Truncated");
    const auto m = logs.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "Metadata extraction failed, continuing with filename-based title"), m.end());
    EXPECT_TRUE(stored(book_value(outcome.book_file_id, "object_key", "book_file", "id")));
}

TEST_F(Ingest, DuplicateOfALiveBookIsRefusedWithItsFileIdInItsLibraryOnly) {
    const fs::path file = fixture("fixtures/books/pandoc3.epub");
    const auto first = ingest(file, "epub", "EPUB");
    // The same bytes under another name, into the same library: refused with the file's id.
    const fs::path copy = dir.path() / "renamed.epub";
    fs::copy_file(file, copy);
    EXPECT_EQ(refusal(copy, "epub", "EPUB"), "Bad request: " + duplicate_file_message(first.book_file_id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 1);

    // Into another library the copy is that library's own book, with its own payload; the
    // first one is untouched, and each library now refuses its own.
    const auto second = ingest(copy, "epub", "EPUB", 2);
    EXPECT_FALSE(second.restored);
    EXPECT_NE(second.book_id, first.book_id);
    EXPECT_EQ(book_value(second.book_id, "library_id", "book", "id"), "2");
    const auto first_key = book_value(first.book_file_id, "object_key", "book_file", "id");
    const auto second_key = book_value(second.book_file_id, "object_key", "book_file", "id");
    EXPECT_NE(first_key, second_key);
    EXPECT_TRUE(stored(first_key));
    EXPECT_TRUE(stored(second_key));
    EXPECT_EQ(refusal(file, "epub", "EPUB", 2), "Bad request: " + duplicate_file_message(second.book_file_id));
    EXPECT_EQ(refusal(file, "epub", "EPUB", 1), "Bad request: " + duplicate_file_message(first.book_file_id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_file"), 2);
}

// The process stops after the rows are committed and before the covers and the sidecar are
// written: the same file brought in again is still a duplicate, and completes them.
TEST_F(Ingest, ADuplicateCompletesTheArtifactsOfAnImportCutShort) {
    write(R"(INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_persistence_settings_v2',
             '{"sidecarSettings":{"enabled":true,"writeOnScan":true}}'))");
    const fs::path file = fixture("fixtures/books/calibre2.epub");
    // The import ends with this block, its outcome dropped unfinished, as a process that stops.
    std::int64_t id = 0, file_id = 0;
    {
        const SpooledFile s = spool(file);
        auto prepared = run(prepare_ingest(services, s, request(file, "epub", "EPUB"), std::nullopt));
        const auto cut_short = run(commit_ingest(services, prepared));
        id = cut_short.book_id;
        file_id = cut_short.book_file_id;
        run(remove_spool_file(s.path));
    }
    const auto sidecar = fmt::format("sidecars/{}/{}.metadata.json", id, file_id);
    ASSERT_FALSE(stored(fmt::format("covers/{}.jpg", id)));
    ASSERT_FALSE(stored(sidecar));
    EXPECT_EQ(book_value(id, "book_cover_hash", "book", "id"), "NULL");

    EXPECT_EQ(refusal(file, "epub", "EPUB"), "Bad request: " + duplicate_file_message(file_id));
    for (const char* key : {"covers/{}.jpg", "covers/{}.webp", "thumbnails/{}.jpg", "thumbnails/{}.webp"}) {
        EXPECT_TRUE(stored(fmt::format(fmt::runtime(key), id))) << key;
    }
    EXPECT_EQ(book_value(id, "length(book_cover_hash)", "book", "id"), "64");
    EXPECT_TRUE(stored(sidecar));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 1);

    // A complete book is left as it is by a further duplicate: the cover is not written again.
    const auto written = fs::last_write_time(core::blob::testing::named_file(dir.path() / "store", fmt::format("covers/{}.jpg", id)));
    EXPECT_NE(refusal(file, "epub", "EPUB"), "");
    EXPECT_EQ(fs::last_write_time(core::blob::testing::named_file(dir.path() / "store", fmt::format("covers/{}.jpg", id))), written);
}

// A duplicate arriving while the first import of the same bytes is still between its commit
// and its covers completes nothing: that import is not cut short and writes them itself, once.
TEST_F(Ingest, ADuplicateOfAnImportStillUnderWayCompletesNothing) {
    const fs::path file = fixture("fixtures/books/calibre2.epub");
    const SpooledFile s = spool(file);
    auto prepared = run(prepare_ingest(services, s, request(file, "epub", "EPUB"), std::nullopt));
    IngestOutcome outcome = run(commit_ingest(services, prepared));
    const auto cover = fmt::format("covers/{}.jpg", outcome.book_id);
    EXPECT_EQ(refusal(file, "epub", "EPUB"), "Bad request: " + duplicate_file_message(outcome.book_file_id));
    EXPECT_FALSE(stored(cover)) << "the duplicate wrote the cover of an import under way";
    run(finish_ingest(services, prepared, outcome));
    run(remove_spool_file(s.path));
    EXPECT_TRUE(stored(cover));
    EXPECT_FALSE(outcome.under_way);
    EXPECT_EQ(book_value(outcome.book_id, "length(book_cover_hash)", "book", "id"), "64");
}

// The process stops after the commit and before the covers; the next start completes the
// book from its stored payload, without the file being brought in again.
TEST_F(Ingest, TheStartUpRepairCompletesABookCutShortAfterItsCommit) {
    write(R"(INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_persistence_settings_v2',
             '{"sidecarSettings":{"enabled":true,"writeOnScan":true}}'))");
    const auto cut_short = [&](const fs::path& file, const char* extension, const char* type) {
        const SpooledFile s = spool(file);
        auto prepared = run(prepare_ingest(services, s, request(file, extension, type), std::nullopt));
        const auto outcome = run(commit_ingest(services, prepared));
        run(remove_spool_file(s.path));
        return outcome;
    };
    const auto epub = cut_short(fixture("fixtures/books/calibre2.epub"), "epub", "EPUB");
    const auto pdf = cut_short(fixture("fixtures2/pdf/direct_info.pdf"), "pdf", "PDF");
    // A book finished as usual carries no mark.
    const auto whole = ingest(fixture("fixtures/books/calibre.fb2"), "fb2", "FB2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending WHERE book_id = " + std::to_string(whole.book_id)), 0);
    ASSERT_FALSE(stored(fmt::format("covers/{}.jpg", epub.book_id)));

    EXPECT_EQ(run(complete_pending_artifacts(services)), 2);
    for (const char* key : {"covers/{}.jpg", "covers/{}.webp", "thumbnails/{}.jpg", "thumbnails/{}.webp"}) {
        EXPECT_TRUE(stored(fmt::format(fmt::runtime(key), epub.book_id))) << key;
    }
    EXPECT_EQ(book_value(epub.book_id, "length(book_cover_hash)", "book", "id"), "64");
    for (const auto& book : {epub, pdf}) {
        EXPECT_TRUE(stored(fmt::format("sidecars/{}/{}.metadata.json", book.book_id, book.book_file_id))) << book.book_id;
    }
    // A PDF yields no cover here: its sidecar is written and it is not tried again.
    EXPECT_FALSE(stored(fmt::format("covers/{}.jpg", pdf.book_id)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending"), 0);
    EXPECT_EQ(run(complete_pending_artifacts(services)), 0);

    // A mark whose payload is lost stays for a later start; one whose book is gone goes.
    const auto lost = cut_short(fixture("fixtures/books/calibre.mobi"), "mobi", "MOBI");
    fs::remove(dir.path() / "store" / book_value(lost.book_file_id, "object_key", "book_file", "id"));
    EXPECT_EQ(run(complete_pending_artifacts(services)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending"), 1);
    write("DELETE FROM book WHERE id = " + std::to_string(lost.book_id));
    EXPECT_EQ(run(complete_pending_artifacts(services)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending"), 0);
}

// A bulk import saves covers without their WebP companions: the book keeps its mark, a book
// without a cover does not, and the start-up pass writes the companions and clears the mark.
TEST_F(Ingest, CoversSavedWithoutWebpKeepTheMarkUntilTheStartUpPassWritesThem) {
    struct Deferred {
        Deferred() { media::cover::defer_webp_variants(true); }
        ~Deferred() { media::cover::defer_webp_variants(false); }
    };
    IngestOutcome with_cover;
    IngestOutcome without_cover;
    {
        const Deferred deferred;
        with_cover = ingest(fixture("fixtures/books/calibre2.epub"), "epub", "EPUB");
        without_cover = ingest(fixture("fixtures2/pdf/direct_info.pdf"), "pdf", "PDF");
        // A rerun of the import meets the book as a duplicate: its mark must survive that.
        EXPECT_NE(refusal(fixture("fixtures/books/calibre2.epub"), "epub", "EPUB"), "");
    }
    const auto id = with_cover.book_id;
    for (const char* key : {"covers/{}.jpg", "thumbnails/{}.jpg"}) EXPECT_TRUE(stored(fmt::format(fmt::runtime(key), id))) << key;
    for (const char* key : {"covers/{}.webp", "thumbnails/{}.webp"}) EXPECT_FALSE(stored(fmt::format(fmt::runtime(key), id))) << key;
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending WHERE book_id = " + std::to_string(id)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending WHERE book_id = " + std::to_string(without_cover.book_id)), 0);
    const auto cover_hash = book_value(id, "book_cover_hash", "book", "id");

    EXPECT_EQ(run(complete_pending_artifacts(services)), 1);
    for (const char* key : {"covers/{}.webp", "thumbnails/{}.webp"}) EXPECT_TRUE(stored(fmt::format(fmt::runtime(key), id))) << key;
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_artifact_pending"), 0);
    // The JPEG cover stays the one the import wrote.
    EXPECT_EQ(book_value(id, "book_cover_hash", "book", "id"), cover_hash);

    // Outside a bulk import a duplicate completes missing companions itself.
    fs::remove(core::blob::testing::named_file(dir.path() / "store", fmt::format("thumbnails/{}.webp", id)));
    EXPECT_NE(refusal(fixture("fixtures/books/calibre2.epub"), "epub", "EPUB"), "");
    EXPECT_TRUE(stored(fmt::format("thumbnails/{}.webp", id)));
}

TEST_F(Ingest, SoftDeletedBookComesBackInItsLibraryOnly) {
    const fs::path file = fixture("fixtures/books/calibre.fb2");
    const auto first = ingest(file, "fb2", "FB2");
    const std::string key = book_value(first.book_file_id, "object_key", "book_file", "id");
    write("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = " + std::to_string(first.book_id));

    // Another library learns nothing of the book: the content is a new book there, and the
    // deleted one stays deleted where it was.
    const auto elsewhere = ingest(file, "fb2", "FB2", 2);
    EXPECT_FALSE(elsewhere.restored);
    EXPECT_NE(elsewhere.book_id, first.book_id);
    EXPECT_EQ(book_value(first.book_id, "deleted", "book", "id"), "1");

    // Its own library gets the old book back; a lost payload is stored again first.
    fs::remove(dir.path() / "store" / key);
    const auto again = ingest(file, "fb2", "FB2", 1);
    EXPECT_TRUE(again.restored);
    EXPECT_EQ(again.book_id, first.book_id);
    EXPECT_EQ(again.book_file_id, first.book_file_id);
    EXPECT_EQ(book_value(first.book_id, "deleted", "book", "id"), "0");
    EXPECT_EQ(book_value(first.book_id, "deleted_at", "book", "id"), "NULL");
    EXPECT_EQ(stored_size(key), fs::file_size(file));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 2);
}

// A re-upload of a trashed book takes what its key holds only when it reads back as the
// upload's bytes or as the object the row records; anything else, or nothing, is replaced by the
// upload. Either way the row names what is stored whole (size, tag and hash), so the restored
// book's file reads back as catalogued.
TEST_F(Ingest, ARestoredBookReadsAsItsRecordWhateverItsKeyHeld) {
    const fs::path file = fixture("fixtures/books/calibre.fb2");
    const auto first = ingest(file, "fb2", "FB2");
    const std::string key = book_value(first.book_file_id, "object_key", "book_file", "id");
    const fs::path object = dir.path() / "store" / key;
    const auto bytes_of = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto put = [&](const std::string& bytes) {
        std::ofstream out(object, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    const std::string upload = bytes_of(file);
    std::string flipped = upload;
    flipped[flipped.size() / 2] ^= 0x5a;
    const std::string rewritten = upload + "<!-- written back -->";
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing", [&] { fs::remove(object); }, upload},
        {"other bytes of the upload's size", [&] { put(flipped); }, upload},
        {"another, longer object", [&] { put(upload + upload); }, upload},
        {"the upload itself", [] {}, upload},
        // As a write-back leaves it: the row records the rewritten file, which the key holds.
        {"the object the row records",
         [&] {
             put(rewritten);
             const auto head = run(store->head(key));
             write(fmt::format("UPDATE book_file SET current_hash = '{}', file_size_bytes = {}, object_etag = '{}' WHERE id = {}",
                               core::blob::sha256_hex(rewritten), rewritten.size(), head.e_tag.value_or(""),
                               first.book_file_id));
         },
         rewritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = " + std::to_string(first.book_id));
        c.leave();
        const auto again = ingest(file, "fb2", "FB2", 1);
        EXPECT_TRUE(again.restored);
        EXPECT_EQ(again.book_file_id, first.book_file_id);
        EXPECT_EQ(book_value(first.book_id, "deleted", "book", "id"), "0");
        EXPECT_TRUE(bytes_of(object) == c.expected);
        const auto row = run(db.read([&](core::db::Connection& conn) {
            return core::repository::book_file::find_by_id(conn, first.book_file_id);
        }));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->current_hash.value_or(""), core::blob::sha256_hex(c.expected));
        EXPECT_EQ(row->file_size_bytes.value_or(-1), static_cast<std::int64_t>(c.expected.size()));
        EXPECT_EQ(row->object_etag, run(store->head(key)).e_tag);
        // The checked read every reader goes through takes the stored file.
        const auto copy = run(content::resolve_local_file(*store, *row));
        EXPECT_TRUE(bytes_of(copy) == c.expected);
    }
}

// Two ingests of the same new bytes at once: one book, the other refused as a duplicate.
TEST_F(Ingest, ConcurrentIdenticalFilesMakeOneBook) {
    const fs::path file = fixture("fixtures/books/calibre.mobi");
    const SpooledFile a = spool(file);
    const SpooledFile b = spool(file);
    const IngestRequest r = request(file, "mobi", "MOBI");
    struct Result {
        int ok = 0;
        int duplicate = 0;
    };
    auto both = [&]() -> runtime::Task<Result> {
        Result result;
        auto one = [&](const SpooledFile& s) -> runtime::Task<void> {
            try {
                co_await ingest_file(services, s, r);
                ++result.ok;
            } catch (const core::ApiError& e) {
                if (e.payload().starts_with("Duplicate file detected")) ++result.duplicate;
            }
        };
        auto ta = one(a);
        auto tb = one(b);
        auto sa = runtime::spawn_here(std::move(ta), "a");
        co_await std::move(sa);
        auto sb = runtime::spawn_here(std::move(tb), "b");
        co_await std::move(sb);
        for (int i = 0; i < 600 && result.ok + result.duplicate < 2; ++i) {
            auto pause = runtime::blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
            co_await std::move(pause);
        }
        co_return result;
    };
    const Result result = run(both());
    EXPECT_EQ(result.ok, 1);
    EXPECT_EQ(result.duplicate, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 1);
}

TEST_F(Ingest, StoreThatRefusesThePayloadLeavesNoRow) {
    // "books" in the store's root is a plain file: every payload put fails.
    fs::create_directories(dir.path() / "blocked");
    std::ofstream(dir.path() / "blocked" / "books") << "x";
    auto broken = core::blob::open_local_store(dir.path() / "blocked", dir.path() / "cache", {});
    services = IngestServices{db, broken, {}};
    EXPECT_NE(refusal(fixture("fixtures/books/calibre.fb2"), "fb2", "FB2"), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_metadata"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_file"), 0);
}

// An object already under the key a new book's ids make is no book's of this catalogue (the
// ids were just reserved): the ingest fails and leaves it as it was, and makes no row.
// Objects under the ids a new book reserves (a catalogue put back from a backup gives again the
// ids of the books added after it, whose payloads are still stored) are another's: neither
// written over nor removed, and the book takes the next ids instead of failing once per id.
TEST_F(Ingest, ANewBookNeverWritesOverAnObjectAlreadyStored) {
    const fs::path file = dir.path() / "Dune.Part.One.azw";
    std::ofstream(file) << "not a mobi file at all";
    const std::int64_t next = count("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'book'") + 1;
    std::vector<std::string> taken;
    for (const std::int64_t id : {next, next + 1}) {
        taken.push_back(fmt::format("books/{}/{}.azw", id, id));
        run(folioark::core::blob::Unrecorded::put_bytes(*store, taken.back(), "another catalogue's book"));
    }
    const auto outcome = ingest(file, "azw", "AZW");
    EXPECT_GT(outcome.book_id, next + 1);
    for (const auto& key : taken) {
        EXPECT_EQ(run(folioark::core::blob::Unrecorded::get_bytes(*store, key, 1 << 20)), "another catalogue's book") << key;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_file WHERE object_key IN ('" + taken[0] + "', '" + taken[1] + "')"), 0);
}

TEST_F(Ingest, GzippedFb2ReachesTheFb2Reader) {
    const auto outcome = ingest(fixture("fixtures/books/calibre.fb2.gz"), "fb2", "FB2");
    const auto plain = run(db.read([&](core::db::Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book_metadata_author_mapping WHERE book_id = ?",
                                         outcome.book_id);
    }));
    EXPECT_GT(plain, 0);
    EXPECT_NE(book_value(outcome.book_id, "title"), "calibre.fb2");
}

TEST(IngestSteps, FallbackTitle) {
    const struct {
        std::optional<std::string> extracted;
        const char* name;
        const char* title;
    } cases[] = {
        {"Given", "x.epub", "Given"},          {std::nullopt, "Dune.epub", "Dune"},
        {std::nullopt, "a.b.epub", "a.b"},     {std::nullopt, ".epub", ".epub"},
        {std::nullopt, "README", "README"},    {std::nullopt, "", "Unknown"},
        {std::nullopt, "dir/..", "Unknown"},   {std::nullopt, "bad\xff.epub", "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(fallback_title(c.extracted, c.name), c.title) << c.name;
}

TEST(IngestSteps, ComicVolume) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {" 12 ", 12}, {"+3", 3}, {"-1", -1}, {"3a", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", -2147483647 - 1}, {"XII", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_comic_volume(c.text), c.value) << c.text;
}

TEST(IngestSteps, ExtensionAlias) {
    core::db::testing::TempDir dir;
    const fs::path spool = dir.path() / "x.spool";
    std::ofstream(spool) << "data";
    EXPECT_EQ(link_with_extension(spool, "..EPUB"), fs::path(spool.string() + ".epub"));
    EXPECT_EQ(link_with_extension(spool, ""), std::nullopt);
    EXPECT_EQ(link_with_extension(spool, "ep/ub"), std::nullopt);
    EXPECT_EQ(link_with_extension(spool, "tar.gz"), std::nullopt);
}

TEST(IngestSpool, UploadLimitSetting) {
    const struct {
        std::optional<std::string> value;
        std::uint64_t bytes;
    } cases[] = {
        {std::nullopt, 104857600}, {"250", 262144000}, {"+20", 20971520}, {"0", 0},
        {" 50", 104857600},        {"50 ", 104857600}, {"50MB", 104857600}, {"-5", 104857600},
        {"+", 104857600},          {"", 104857600},    {"99999999999999999999", 104857600},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_limit_from_setting(c.value), c.bytes) << c.value.value_or("<none>");
}

TEST(IngestSpool, CountsHashesAndLimits) {
    core::db::testing::TempDir dir;
    const fs::path source = dir.path() / "src.bin";
    std::ofstream(source, std::ios::binary) << std::string(1048577, 'a');
    const auto spooled = run(spool_local_file(source, dir.path()));
    EXPECT_EQ(spooled.size, 1048577u);
    EXPECT_EQ(spooled.hash, core::blob::sha256_file_hex(source.string()));
    EXPECT_EQ(spooled.path.parent_path(), dir.path() / "uploads");
    EXPECT_TRUE(spooled.path.string().ends_with(".spool"));

    // Over the limit: refused, and nothing remains but the first spool file.
    const int fd = ::open(source.c_str(), O_RDONLY);
    core::blob::FdReader reader(fd);
    try {
        run(spool_stream(reader, dir.path(), 1048576));
        ADD_FAILURE() << "over the limit";
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload(), "File size exceeds maximum allowed size of 1 MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)");
    }
    ::close(fd);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "uploads")) ++files;
    EXPECT_EQ(files, 1u);
    run(remove_spool_file(spooled.path));
    run(remove_spool_file(spooled.path));  // already gone: no error
    EXPECT_TRUE(fs::is_empty(dir.path() / "uploads"));

    try {
        run(spool_local_file(dir.path() / "missing.epub", dir.path()));
        ADD_FAILURE() << "missing source";
    } catch (const core::ApiError& e) {
        EXPECT_TRUE(e.text().starts_with("Not found: Cannot open ")) << e.text();
    }
}

// The mark of an import under way, as another process sees it: a second `import` of the same
// file, or the server, must not complete the covers of a book whose import is still running.
const std::string kUnderWayHash = "4f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const std::string kOtherUnderWayHash = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

TEST(UnderWay, AMarkOfAnotherProcessIsSeenWhileItLivesAndNotAfter) {
    char name[] = "/tmp/folioark-under-way-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path lock = fs::path(name) / "ingest.lock";
    EXPECT_FALSE(is_under_way(lock, kUnderWayHash)) << "no lock file yet";

    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other import: marks, says so, and holds the mark until told to end.
        auto mark = mark_under_way(lock, kUnderWayHash);
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        if (::read(done[0], &c, 1) != 1) ::_exit(3);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(is_under_way(lock, kUnderWayHash));
    EXPECT_FALSE(is_under_way(lock, kOtherUnderWayHash)) << "another content is not under way";
    // A second import of the same content beside it takes its own mark without waiting.
    {
        auto mine = mark_under_way(lock, kUnderWayHash);
        EXPECT_TRUE(is_under_way(lock, kUnderWayHash));
    }
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(is_under_way(lock, kUnderWayHash)) << "the other process ended: its mark went with it";

    // Within this process the mark holds as long as its handle, with or without the lock file.
    for (const fs::path& file : {lock, fs::path()}) {
        auto mark = mark_under_way(file, kOtherUnderWayHash);
        EXPECT_TRUE(is_under_way(file, kOtherUnderWayHash));
        mark.reset();
        EXPECT_FALSE(is_under_way(file, kOtherUnderWayHash));
    }
    fs::remove_all(name);
}

}  // namespace
}  // namespace folioark::service::ingest
