// One user's uploads to a bucket whose writes hang, on a served application over s3rver behind
// the fault proxy: the uploads hold that user's share of the store's writes and no more (the
// rest of them wait in turn), and meanwhile another user's cover upload, bookdrop drop and book
// deletion are served. Once the store answers again, every upload ends. The proxy holds the
// hanging writes; every verdict is a count (of places held and waiting, of requests stalled) or
// an answer, waited for with a bound, never a guessed time.

#include "../libraries/api_client.hpp"

#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/places.hpp"
#include "support/condition.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace folioark::api::testing::store_shares {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBooks = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books";

// A small EPUB of its own title and no cover (so that its upload keeps no decoded picture while
// it waits for the store), made by Python's zipfile.
void coverless_epub(const fs::path& target, int n) {
    const auto made = folioark::testing::run_process(
        {"python3", "-c",
         "import sys, zipfile\n"
         "opf = ('<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" '\n"
         "       'unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">'\n"
         "       '<dc:title>' + sys.argv[2] + '</dc:title><dc:identifier id=\"id\">' + sys.argv[2] + '</dc:identifier>'\n"
         "       '<dc:language>en</dc:language></metadata><manifest><item id=\"c\" href=\"c.xhtml\" '\n"
         "       'media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/></spine></package>')\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('mimetype', 'application/epub+zip', compress_type=zipfile.ZIP_STORED)\n"
         "    z.writestr('META-INF/container.xml', '<?xml version=\"1.0\"?><container version=\"1.0\" '\n"
         "               'xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile '\n"
         "               'full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>')\n"
         "    z.writestr('content.opf', opf, compress_type=zipfile.ZIP_DEFLATED)\n"
         "    z.writestr('c.xhtml', '<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>' + sys.argv[2] + '</p></body></html>')\n",
         target.string(), "Upload " + std::to_string(n)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

TEST(StoreShares, OneUsersHangingUploadsHoldItsShareAndAnotherUsersStoreWorkIsServed) {
    std::string why;
    auto* peer = core::blob::testing::S3rverPeer::get(&why);
    if (!peer) FOLIOARK_PEER_MISSING(why);
    core::blob::testing::S3FaultProxy proxy(peer->endpoint());
    const std::string prefix = "store-shares-" + crypto::uuid_v4();
    auto settings = peer->settings(prefix);
    settings.endpoint = proxy.endpoint();
    // The hanging writes stay until the test lets them go, and the waiting ones wait that long.
    settings.first_byte_timeout = 0ms;
    settings.idle_timeout = 0ms;
    settings.permit_timeout = 600s;
    ServedApp s(settings);
    const auto& store = *s.app.state().blob;
    const auto writes = runtime::place_row(runtime::Place::StoreWrites);
    ASSERT_EQ(store.writes->rules().places, writes.whole);
    const std::size_t share = writes.share;
    // As many uploads as the store has writes, or as the uploader may keep open files (each holds
    // its spool file): without a share they would hold every write they reach.
    const auto open_files = runtime::open_files().rules().caller_places;
    const int uploads = static_cast<int>(std::min<std::size_t>(writes.whole, open_files));
    ASSERT_GT(static_cast<std::size_t>(uploads), share) << "a caller may hold only " << open_files << " open files here";

    auto lib = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Main","paths":[{"path":"/main"}]})");
    ASSERT_EQ(lib.status, 201) << lib.text;
    const std::int64_t library = lib.body["id"];
    const std::int64_t path = lib.body["paths"][0]["id"];
    const auto editor_id = s.app.add_user("editor", {"permission_upload", "permission_edit_metadata", "permission_delete_book",
                                                     "permission_access_bookdrop"});
    const auto editor = s.app.token_for(editor_id, "editor");
    for (const auto user : {s.manager_id, editor_id}) {
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(user) + ", " +
                   std::to_string(library) + ")");
    }
    // The editor's books: one to take a cover, one to delete (rows only: its deletion is a
    // store write all the same).
    const auto covered = s.add_book(library, path, "Covered");
    const auto deleted = s.add_book(library, path, "Deleted");

    std::vector<fs::path> files;
    for (int i = 0; i < uploads; ++i) {
        files.push_back(s.app.dir() / ("Upload " + std::to_string(i) + ".epub"));
        ASSERT_NO_FATAL_FAILURE(coverless_epub(files.back(), i));
    }

    // Every book payload the store is sent hangs there.
    proxy.set_rules(R"([{"method":"PUT","key":")" + prefix + R"(/books/","action":"stall"}])");
    const auto uploader = runtime::CallerKey::user(s.manager_id);
    std::vector<int> statuses(uploads, 0);
    std::vector<std::string> texts(uploads);
    std::vector<std::thread> sending;
    for (int i = 0; i < uploads; ++i) {
        sending.emplace_back([&, i] {
            // The upload hangs for as long as the test holds the store's writes.
            const auto answer = curl_answer({"--max-time", "900", "-X", "POST", s.app.url("/api/v1/files/upload"), "-H",
                                       "Authorization: Bearer " + s.manager, "-F", "libraryId=" + std::to_string(library), "-F",
                                       "pathId=" + std::to_string(path), "-F", "file=@" + files[i].string()});
            statuses[i] = answer.status;
            texts[i] = answer.text;
        });
    }
    // However the test ends, the store answers again and every upload is waited for.
    const auto release = [&] {
        proxy.clear();
        for (auto& t : sending) t.join();
        sending.clear();
    };
    struct Released {
        const std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    // Every upload comes to the store: the uploader's share holds writes that hang, and the rest
    // wait for them.
    int stalled = 0;
    const bool all_there = folioark::testing::comes_to_hold([&] {
        // More writes hanging than the share is the fault itself: no need to wait on.
        stalled = proxy.state().value("stalled", 0);
        return stalled > static_cast<int>(share) ||
               (store.writes->held_by(uploader) == share &&
                store.writes->waiting_of(uploader) == static_cast<std::size_t>(uploads) - share);
    }) && stalled <= static_cast<int>(share);
    ASSERT_TRUE(all_there) << "the uploader holds " << store.writes->held_by(uploader) << " writes and waits for "
                           << store.writes->waiting_of(uploader) << " (its share: " << share << "); the proxy holds "
                           << stalled;
    ASSERT_TRUE(proxy.wait_stalled(static_cast<int>(share)));
    EXPECT_EQ(proxy.hits(0), static_cast<int>(share)) << "the uploader sent more writes than its share";

    // Another user's store work is served meanwhile: a cover, a drop into the bookdrop, a deletion.
    const auto cover = s.form("/api/v1/books/" + std::to_string(covered) + "/metadata/cover/upload", editor,
                              {"file=@" + (kBooks / "cover.jpg").string()});
    EXPECT_EQ(cover.status, 200) << cover.text;
    const auto drop = s.form("/api/v1/files/upload/bookdrop", editor, {"file=@" + (kBooks / "pandoc3.epub").string()});
    EXPECT_EQ(drop.status, 200) << drop.text;
    const auto gone = s.call("DELETE", "/api/v1/books?ids=" + std::to_string(deleted), editor);
    EXPECT_EQ(gone.status / 100, 2) << gone.text;
    EXPECT_LE(store.writes->held_by(uploader), share);
    EXPECT_EQ(proxy.hits(0), static_cast<int>(share)) << "another user's work let the uploader past its share";
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM bookdrop_file"), 1);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book WHERE id = " + std::to_string(deleted)), 0);

    // The store answers again: every upload ends, its book stored.
    release();
    for (int i = 0; i < uploads; ++i) EXPECT_EQ(statuses[i], 204) << "upload " << i << ": " << texts[i];
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_file WHERE object_key IS NOT NULL AND book_type = 'EPUB' AND book_id NOT IN (" +
                       std::to_string(covered) + ", " + std::to_string(deleted) + ")"),
              uploads);
    EXPECT_EQ(store.writes->counts().running, 0u);
    EXPECT_EQ(store.writes->counts().waiting, 0u);
}

}  // namespace
}  // namespace folioark::api::testing::store_shares
