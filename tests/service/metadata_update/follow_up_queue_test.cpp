// What an edit leaves behind is its book's place in the follow-up queue: against a real
// catalogue, a local store and the EPUB writer, with both places of the "write-backs" row held
// by the test until it lets the follow-ups run, one user's many edits never come before another
// user's first, and a book edited many times while its follow-up waits is written once, with the
// newest edit. Verdicts are the order of the writes and what the files hold, never a time.

#include "service/ingest/ingest.hpp"
#include "service/metadata_update/post_update.hpp"

#include "core/repository/metadata_fixture.hpp"
#include "media/processor/epub_processor.hpp"
#include "platform/log/log.hpp"
#include "service/content/content_resolver.hpp"
#include "core/repository/book_file.hpp"
#include "support/condition.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::metadata_update::follow_up_queue_cases {
namespace {

namespace fs = std::filesystem;
using core::repository::testing::run;

// A small EPUB 3 of its own title (sys.argv[2]), made by Python's zipfile.
const char* const kSmallEpub = R"PY(
import sys, zipfile
opf = """<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">urn:x:%s</dc:identifier>
<dc:title>%s</dc:title><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata>
<manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest>
<spine><itemref idref="c"/></spine></package>""" % (sys.argv[2].replace(" ", "-"), sys.argv[2])
page = '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head><body><p>Tide</p></body></html>'
nav = '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>n</title></head><body><nav epub:type="toc"><ol><li><a href="c.xhtml">c</a></li></ol></nav></body></html>'
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
    z.writestr("META-INF/container.xml", '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("content.opf", opf, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("c.xhtml", page, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("nav.xhtml", nav, compress_type=zipfile.ZIP_DEFLATED)
)PY";

// The books whose payload a write-back stored, in the order the writes ended.
class Written {
public:
    Written() { id_ = log::add_sink(&Written::sink, this); }
    ~Written() { log::remove_sink(id_); }
    std::vector<std::int64_t> books() {
        std::lock_guard lock(mutex_);
        return books_;
    }

private:
    static void sink(const log::Event& e, void* self) {
        if (e.message != "Wrote metadata back to payload object") return;
        auto* w = static_cast<Written*>(self);
        for (const auto& field : e.fields) {
            if (field.key != "book_id") continue;
            std::lock_guard lock(w->mutex_);
            w->books_.push_back(std::stoll(field.value));
        }
    }
    int id_;
    std::mutex mutex_;
    std::vector<std::int64_t> books_;
};

class FollowUpQueue : public ::testing::Test, public core::repository::testing::MetadataFixture {
protected:
    void SetUp() override {
        write(R"(INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general',
              'metadata_persistence_settings_v2', '{"saveToOriginalFile":{"epub":{"enabled":true,"maxFileSizeInMb":100}}}'))");
    }

    std::int64_t import_book() {
        const fs::path copy = dir.path() / fmt::format("book-{}.epub", ++imported_);
        const auto made = folioark::testing::run_process({"python3", "-c", kSmallEpub, copy.string(),
                                                           fmt::format("Tide {}", imported_)},
                                                          std::nullopt, 300);
        if (made.exit_code != 0) throw std::runtime_error("python3 could not make an EPUB: " + made.err);
        const auto spooled = run(ingest::spool_local_file(copy, dir.path() / "cache"));
        const ingest::IngestRequest request{copy.filename().string(), "epub", "EPUB", 1, 1, true};
        const auto outcome = run(ingest::ingest_file(services, spooled, request));
        run(ingest::remove_spool_file(spooled.path));
        return outcome.book_id;
    }

    // An edit of the book's title by `user`, as the edit route makes it: the row and the mark in
    // one transaction, then the follow-up queued.
    void edit(std::int64_t user, std::int64_t book, const std::string& title) {
        run(db.transaction([&](core::db::Connection& c) {
            c.execute("UPDATE book_metadata SET title = ? WHERE book_id = ?", title, book);
            mark_write_back(c, book);
        }));
        run(spawn_post_update_after_edit(PostUpdateServices{db, store, dir.path() / "cache", user}, book));
    }

    bool all_written() { return count("SELECT COUNT(*) FROM book_write_back_pending") == 0; }

    std::optional<std::string> title_in_file(std::int64_t book) {
        const auto file = *run(db.read([book](core::db::Connection& c) { return core::repository::book_file::find_by_book(c, book); }))
                               .begin();
        const auto local = run(content::resolve_local_file(*store, file));
        return media::processor::EpubProcessor().extract_metadata(local).title;
    }

    // Both places of the row, held as two other users' follow-ups would hold them.
    struct HeldPlaces {
        std::optional<runtime::SharedPlace> first = write_back_places().try_take(runtime::CallerKey::user(901));
        std::optional<runtime::SharedPlace> second = write_back_places().try_take(runtime::CallerKey::user(902));
    };

    core::blob::BlobStoreHandle store = core::blob::open_local_store(dir.path() / "store", dir.path() / "cache", {});
    ingest::IngestServices services{db, store, {}};
    int imported_ = 0;
};

TEST_F(FollowUpQueue, AnotherUsersFirstEditIsWrittenBeforeTheFirstUsersSecond) {
    std::vector<std::int64_t> first_users;
    for (int i = 0; i < 10; ++i) first_users.push_back(import_book());
    const auto second_users = import_book();
    Written written;
    HeldPlaces held;
    ASSERT_TRUE(held.first && held.second) << "the places were held when the test began";
    for (std::size_t i = 0; i < first_users.size(); ++i) edit(7, first_users[i], fmt::format("Edited {}", i));
    edit(8, second_users, "The other user's edit");
    // Both takers wait for a place before one is let go: a taker still on its way to the queue
    // could not be served in its turn, and the first user's next book would go before it.
    ASSERT_TRUE(folioark::testing::comes_to_hold([] {
        return write_back_places().waiting_of(runtime::CallerKey::user(7)) == 1 &&
               write_back_places().waiting_of(runtime::CallerKey::user(8)) == 1;
    })) << "a user's taker never came to wait for a place";
    // Each taker has taken its user's first book off the queue to wait for a place with it.
    EXPECT_EQ(follow_up_counts().books, 9u) << "every other book waits, once";
    EXPECT_EQ(follow_up_counts().users, 2u);
    // One place only, so that the follow-ups run one after another in the order of service.
    held.first.reset();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return all_written(); })) << "the follow-ups never ended";
    const auto order = written.books();
    ASSERT_EQ(order.size(), 11u);
    const auto at = std::find(order.begin(), order.end(), second_users) - order.begin();
    EXPECT_LE(at, 1) << "the second user's edit was written after " << at << " of the first user's";
    std::vector<std::int64_t> firsts;
    for (const auto book : order) {
        if (book != second_users) firsts.push_back(book);
    }
    EXPECT_EQ(firsts, first_users) << "one user's books are written in the order they were edited";
    EXPECT_EQ(follow_up_counts().books, 0u);
    // The mark is cleared before the taker looks for the user's next book and finds none.
    EXPECT_TRUE(folioark::testing::comes_to_hold([] { return follow_up_counts().users == 0; }))
        << "a user with nothing waiting keeps no taker";
}

TEST_F(FollowUpQueue, ABookEditedWhileItsFollowUpWaitsIsWrittenOnceWithTheNewestEdit) {
    const auto book = import_book();
    const auto before = value("SELECT object_key FROM book_file WHERE book_id = " + std::to_string(book));
    Written written;
    {
        HeldPlaces held;
        ASSERT_TRUE(held.first && held.second);
        for (int i = 1; i <= 40; ++i) edit(7, book, fmt::format("Retitled {}", i));
        // Its taker may hold it already, waiting for a place: then the later edits wait once more.
        EXPECT_LE(follow_up_counts().books, 1u) << "forty edits of one book leave one follow-up waiting";
    }
    // An edit made after the taker took the book queues it once more: that run finds no mark and
    // writes nothing, and all is over once the taker is.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return all_written() && follow_up_counts().users == 0; }))
        << "the follow-up never ended";
    EXPECT_EQ(written.books(), std::vector<std::int64_t>{book}) << "the waiting edits were written in one go";
    EXPECT_EQ(title_in_file(book), "Retitled 40");
    EXPECT_NE(value("SELECT object_key FROM book_file WHERE book_id = " + std::to_string(book)), before);
}

}  // namespace
}  // namespace folioark::service::metadata_update::follow_up_queue_cases
