// The roads that read a book file, each meeting a stop while its read runs: the server stops
// in the middle of an upload's metadata read, a refresh from the files, a write-back's rewrite.
// Against a real catalogue file and a real local store, with files made by Python's zlib and
// zipfile (the hostile corpus's generator for the PDF): a PDF whose XMP stream decodes hundreds of MiB of blanks into nothing, an EPUB
// with entries of hundreds of MiB of zeros to copy. What must not happen: a book imported
// without its metadata, a refresh that records the read as a failure of the file, a write-back
// marked as failed for good.
//
// A server stop cannot be taken back in a process, so each case runs in a child of its own that
// re-executes the binary (the threadsafe style of death test).

#include "service/ingest/ingest.hpp"
#include "service/kobo/converted_cache.hpp"
#include "service/metadata_update/post_update.hpp"
#include "service/tasks/refresh_from_files.hpp"

#include "core/blob/cache_dirs.hpp"
#include "core/repository/metadata_fixture.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "support/process.hpp"

#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace folioark::service::file_work_stops {
namespace {

namespace fs = std::filesystem;
using core::repository::testing::run;

class StoppedReadsDeathTests : public ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] ::testing::Environment* const stopped_reads_death_tests =
    ::testing::AddGlobalTestEnvironment(new StoppedReadsDeathTests);

// A PDF of a few KiB whose XMP stream is [/FlateDecode /FlateDecode /ASCIIHexDecode] over 256 MiB
// of blanks (the hostile corpus's): its metadata read decodes every one of them, within the
// file's work budget.
const char* const kSlowPdf = R"PY(
import sys
sys.path.insert(0, sys.argv[2])
import hostile_corpus
hostile_corpus.blanks_pdf(sys.argv[1], "slow", 256 * hostile_corpus.MiB)
)PY";

// An EPUB 3 with six entries of 40 MiB of zeros beside its package: a rewrite copies them all.
const char* const kLargeEpub = R"PY(
import sys, zipfile
opf = """<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">urn:uuid:5b0c7a52-3e0e-4c1f-9a57-0d7f3c1e2b11</dc:identifier>
<dc:title>Heavy Tide</dc:title><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata>
<manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest>
<spine><itemref idref="c"/></spine></package>"""
page = '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head><body><p>Tide</p></body></html>'
nav = '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>n</title></head><body><nav epub:type="toc"><ol><li><a href="c.xhtml">c</a></li></ol></nav></body></html>'
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
    z.writestr("META-INF/container.xml", '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("content.opf", opf, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("c.xhtml", page, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("nav.xhtml", nav, compress_type=zipfile.ZIP_DEFLATED)
    for n in range(6):
        z.writestr("fonts/blank%d.bin" % n, b"\0" * (40 * 1048576), compress_type=zipfile.ZIP_DEFLATED)
)PY";

// A comic of sixty-four 4 MiB pages of zeros (no picture in any): converting it inflates them all.
const char* const kHeavyComic = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for n in range(64):
        z.writestr("p%03d.jpg" % n, b"\0" * (4 * 1048576))
)PY";

// Records the warnings and errors of every target.
class Complaints {
public:
    Complaints() { id_ = log::add_sink(&Complaints::sink, this); }
    ~Complaints() { log::remove_sink(id_); }
    bool said(const std::string& message) {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_) {
            if (m.starts_with(message)) return true;
        }
        return false;
    }

private:
    static void sink(const log::Event& e, void* self) {
        auto* r = static_cast<Complaints*>(self);
        std::lock_guard lock(r->mutex_);
        r->messages_.emplace_back(e.message);
    }
    int id_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

std::string text_of(const std::exception_ptr& thrown) {
    if (!thrown) return "nothing";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    }
}

void end_child(const std::string& why) {
    std::cerr << "outcome: " << (why.empty() ? "as it should" : why) << "\n";
    std::_Exit(why.empty() ? 0 : 1);
}

class StoppedReads : public ::testing::Test, public core::repository::testing::MetadataFixture {
protected:
    fs::path made(const char* script, const std::string& name) {
        const fs::path path = dir.path() / name;
        const std::string corpus = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/bounds";
        const auto made = folioark::testing::run_process({"python3", "-c", script, path.string(), corpus}, std::nullopt, 300);
        if (made.exit_code != 0) throw std::runtime_error("python3 could not make " + name + ": " + made.err);
        return path;
    }

    ingest::IngestOutcome import(const fs::path& file, std::string extension, std::string type) {
        const auto spooled = run(ingest::spool_local_file(file, dir.path() / "cache"));
        const ingest::IngestRequest request{file.filename().string(), std::move(extension), std::move(type), 1, 1, true};
        auto outcome = run(ingest::ingest_file(services, spooled, request));
        run(ingest::remove_spool_file(spooled.path));
        return outcome;
    }

    // Runs `road` on a thread of its own, stops it with `stop` (by default the server's stop) once
    // `reading()` holds, and waits for the road to end; what it threw, if anything.
    std::exception_ptr stopped_while(const std::function<void()>& road, const std::function<bool()>& reading,
                                     const std::function<void()>& stop = runtime::stop_file_work) {
        std::exception_ptr thrown;
        std::atomic<bool> ended{false};
        std::thread running([&] {
            try {
                road();
            } catch (...) {
                thrown = std::current_exception();
            }
            ended = true;
        });
        const bool read = folioark::testing::comes_to_hold([&] { return reading() || ended.load(); });
        const bool stopped_while_reading = read && !ended.load();
        stop();
        if (!folioark::testing::comes_to_hold([&] { return ended.load(); })) {
            std::cerr << "the road did not end after the stop\n";
            std::_Exit(3);
        }
        running.join();
        if (!stopped_while_reading) {
            std::cerr << "the road ended before its read could be stopped\n";
            std::_Exit(4);
        }
        return thrown;
    }

    static bool reading_now() { return runtime::file_work_counts().running > 0; }

    // An upload whose read is stopped leaves nothing: no row, no object, no book named after its file.
    std::string stopped_upload() {
        const auto pdf = made(kSlowPdf, "Slow Blanks.pdf");
        const auto spooled = run(ingest::spool_local_file(pdf, dir.path() / "cache"));
        const ingest::IngestRequest request{"Slow Blanks.pdf", "pdf", "PDF", 1, 1, true};
        const auto thrown =
            stopped_while([&] { run(ingest::ingest_file(services, spooled, request)); }, &StoppedReads::reading_now);
        std::string why;
        std::size_t objects = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir.path() / "store", ec), end; !ec && it != end; it.increment(ec)) {
            objects += it->is_regular_file();
        }
        if (text_of(thrown) != "The server is stopping") why = "the upload ended with " + text_of(thrown);
        else if (count("SELECT COUNT(*) FROM book") != 0 || count("SELECT COUNT(*) FROM book_file") != 0) why = "rows were written";
        else if (objects != 0) why = "objects were stored";
        else if (complaints.said("Metadata extraction failed")) why = "the stop was read as an unreadable file";
        return why;
    }

    // A refresh stopped in a book's read ends as a cancelled refresh: the book keeps its metadata
    // and nothing is reported about its file.
    std::string stopped_refresh() {
        const auto book = import(made(kSlowPdf, "Slow Blanks.pdf"), "pdf", "PDF").book_id;
        write("UPDATE book_metadata SET title = 'Kept Title', description = 'Kept words' WHERE book_id = " +
              std::to_string(book));
        std::optional<std::string> said;
        const auto thrown = stopped_while(
            [&] { said = run(tasks::refresh_library_metadata(std::nullopt, db, *store, {}, std::nullopt)); },
            &StoppedReads::reading_now);
        std::string why;
        if (thrown) why = "the refresh failed with " + text_of(thrown);
        else if (!said || !said->starts_with("Cancelled after processing 0 books")) why = "the refresh said " + said.value_or("");
        else if (value("SELECT title || '/' || description FROM book_metadata WHERE book_id = " + std::to_string(book)) !=
                 "Kept Title/Kept words") {
            why = "the book's metadata changed";
        } else if (complaints.said("Failed to process file for metadata refresh")) {
            why = "the stop was reported as a failure of the file";
        }
        return why;
    }

    // A write-back stopped in its rewrite keeps the book's mark as still to be done (not failed for
    // good), leaves the stored payload as it was, and leaves no working copy behind.
    std::string stopped_write_back() {
        const auto book = import(made(kLargeEpub, "Heavy Tide.epub"), "epub", "EPUB").book_id;
        write(R"(INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general',
              'metadata_persistence_settings_v2', '{"saveToOriginalFile":{"epub":{"enabled":true,"maxFileSizeInMb":100}}}'))");
        write("UPDATE book_metadata SET title = 'Edited Tide' WHERE book_id = " + std::to_string(book));
        run(db.write([book](core::db::Connection& c) { metadata_update::mark_write_back(c, book, {}); }));
        const auto hash = value("SELECT current_hash FROM book_file WHERE book_id = " + std::to_string(book));
        const metadata_update::PostUpdateServices post{db, store, dir.path() / "cache"};
        const fs::path copies = dir.path() / "cache" / "writeback";
        // The rewrite is under way once the writer's new file stands beside the working copy.
        std::vector<std::string> names;
        const auto rewriting = [&copies, &names] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(copies, ec)) {
                if (entry.path().extension() == ".tmp" && reading_now()) {
                    for (const auto& copy : fs::directory_iterator(copies, ec)) names.push_back(copy.path().filename().string());
                    return true;
                }
            }
            return false;
        };
        const auto thrown = stopped_while([&] { run(metadata_update::run_post_update_for_book(post, book)); }, rewriting);
        std::string why;
        std::error_code ec;
        // The working copies carry this process's mark, so that a start sweeps those of a
        // killed process whoever else shares the cache.
        const std::string owner = core::blob::transient_owner(dir.path() / "cache") + ".";
        const auto unmarked = std::ranges::find_if(names, [&owner](const std::string& name) { return !name.starts_with(owner); });
        if (thrown) why = "the write-back threw " + text_of(thrown);
        else if (names.empty() || unmarked != names.end()) {
            why = "a working copy is named without the process's mark: " + (names.empty() ? std::string("none seen") : *unmarked);
        } else if (value("SELECT COALESCE(failed, 'to be done') FROM book_write_back_pending WHERE book_id = " +
                       std::to_string(book)) != "to be done") {
            why = "the mark is " + value("SELECT COALESCE(failed, 'to be done') FROM book_write_back_pending");
        } else if (value("SELECT current_hash FROM book_file WHERE book_id = " + std::to_string(book)) != hash) {
            why = "the payload changed";
        } else if (fs::exists(copies) && !fs::is_empty(copies, ec)) {
            why = "a working copy was left";
        } else if (complaints.said("Write-back failed for good")) {
            why = "the stop was recorded as a failure for good";
        }
        return why;
    }

    core::blob::BlobStoreHandle store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    ingest::IngestServices services{db, store, {}};
    Complaints complaints;
};

// A device's download whose client leaves in the middle of the comic's conversion freezes
// nothing: no artifact is published in place of the EPUB, and the conversion is counted as
// stopped rather than failed.
TEST_F(StoppedReads, AKoboConversionWhoseClientLeftFreezesNothing) {
    const auto comic = made(kHeavyComic, "Heavy.cbz");
    core::repository::book_file::BookFileRow row;
    row.id = 1;
    row.book_id = add_book("Heavy");
    row.book_type = core::models::enums::BookFileType::Cbx;
    row.file_name = "Heavy.cbz";
    row.current_hash = "heavy";
    runtime::CancellationToken gone;
    const kobo::converted_cache::ArtifactRequest request{
        .raw_path = comic, .file = row, .plan = {true, false}, .client_gone = gone};
    const fs::path cache = dir.path() / "cache";
    const fs::path artifacts = cache / "conversions" / "artifacts";
    // Converting once the pages are being collected beside the scratch copy.
    const auto converting = [&artifacts] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(artifacts, ec)) {
            if (fs::exists(entry.path() / "pages") && reading_now()) return true;
        }
        return false;
    };
    const auto before = runtime::file_work_counts();
    const auto thrown = stopped_while(
        [&] { run(kobo::converted_cache::get_or_build_artifact(db, cache, request, "heavy.epub")); }, converting,
        [&gone] { gone.cancel(); });
    EXPECT_EQ(text_of(thrown), runtime::Cancelled().what());
    EXPECT_FALSE(fs::exists(artifacts / "heavy.epub")) << "an artifact was published";
    EXPECT_FALSE(complaints.said("CBX→EPUB conversion failed")) << "the stop was taken for a failed conversion";
    EXPECT_EQ(runtime::file_work_counts().stopped, before.stopped + 1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(artifacts, ec)) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(StoppedReads, AnUploadStoppedInItsReadLeavesNothingBehind) {
    EXPECT_EXIT(end_child(stopped_upload()), ::testing::ExitedWithCode(0), "outcome: as it should");
}

TEST_F(StoppedReads, ARefreshStoppedInItsReadEndsAsCancelledAndKeepsTheBook) {
    EXPECT_EXIT(end_child(stopped_refresh()), ::testing::ExitedWithCode(0), "outcome: as it should");
}

TEST_F(StoppedReads, AWriteBackStoppedInItsRewriteKeepsTheBookMarked) {
    EXPECT_EXIT(end_child(stopped_write_back()), ::testing::ExitedWithCode(0), "outcome: as it should");
}

}  // namespace
}  // namespace folioark::service::file_work_stops
