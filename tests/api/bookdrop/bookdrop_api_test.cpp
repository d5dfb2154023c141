// The bookdrop routes against the served application on a local directory and on s3rver,
// with awscli as the independent client that drops files into the intake prefix: rescan,
// counters, listing, bulk edit, pattern extraction, discard and finalize.

#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/named_objects.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "core/blob/file_hash.hpp"
#include <fmt/format.h>
#include "core/blob/s3_fault_proxy.hpp"
#include "service/koreader/document_id.hpp"
#include "core/repository/catalogue.hpp"
#include "core/repository/library.hpp"
#include "media/scan/reconcile.hpp"
#include "service/metadata_update/write_back.hpp"
#include "service/store_faults/appending_writer.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/libraries/store_claim.hpp"
#include "service/bookdrop/intake_turn.hpp"
#include "service/tasks/bookdrop_poller.hpp"
#include "service/tasks/bookdrop_scan.hpp"
#include "../libraries/api_client.hpp"

#include "core/blob/s3rver_peer.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "platform/http_client/child_process.hpp"
#include "support/condition.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using core::blob::testing::S3rverPeer;
using library_calls::Answer;

const fs::path kBooks = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books";
const fs::path kCovers = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/cover";

enum class BookdropBackend { Local, S3 };

class BookdropApi : public ::testing::TestWithParam<BookdropBackend> {
protected:
    // The store the server is given: s3rver's, or another way to it (a fault proxy).
    virtual core::blob::StoreSettings bucket() { return peer->settings(prefix); }

    void SetUp() override {
        std::optional<core::blob::StoreSettings> store;
        if (GetParam() == BookdropBackend::S3) {
            std::string why;
            peer = S3rverPeer::get(&why);
            if (!peer) FOLIOARK_PEER_MISSING(why);
            prefix = "bookdrop-" + crypto::uuid_v4();
            store = bucket();
        }
        // The server's own download policy, with loopback allowed while `allow_loopback` is set:
        // the tests' image host listens there.
        s = std::make_unique<ServedApp>(store, [flag = allow_loopback](AppState& state) {
            namespace rf = service::remote_fetch;
            rf::UrlPolicy policy;
            policy.allows = [flag](const boost::asio::ip::address& a) {
                return !rf::is_internal_address(a) || (flag->load() && a.is_loopback());
            };
            state.remote_url_policy = std::make_shared<rf::UrlPolicy>(std::move(policy));
        });
        auto lib = s->call("POST", "/api/v1/libraries", s->admin, R"({"name":"Main","paths":[{"path":"/main"}]})");
        ASSERT_EQ(lib.status, 201);
        library = lib.body["id"];
        path = lib.body["paths"][0]["id"];
        s->app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(s->manager_id) +
                    ", " + std::to_string(library) + ")");
    }

    // Drops a file under "bookdrop/" the way another program would: awscli on s3rver, a plain
    // file write into the local store's directory.
    void drop(const std::string& name, const fs::path& source) {
        if (peer) {
            peer->aws("put-object --bucket " + std::string(S3rverPeer::kBucket) + " --key '" + prefix + "/bookdrop/" + name +
                      "' --body " + source.string());
        } else {
            const auto target = s->app.dir() / "store" / "bookdrop" / name;
            fs::create_directories(target.parent_path());
            fs::copy_file(source, target);
        }
    }
    // Puts other bytes under a dropped file's name, as a program moving a file there does.
    void replace_dropped(const std::string& name, const fs::path& source) {
        if (peer) {
            drop(name, source);
            return;
        }
        const auto target = s->app.dir() / "store" / "bookdrop" / name;
        const auto moving = target.string() + ".moving";
        fs::copy_file(source, moving);
        fs::rename(moving, target);
    }
    // Dates the dropped file `age` back, as the store lists it.
    void age_dropped(const std::string& name, std::chrono::hours age) {
        if (!peer) {
            const auto file = s->app.dir() / "store" / "bookdrop" / name;
            fs::last_write_time(file, fs::last_write_time(file) - age);
            return;
        }
        // s3rver keeps an object as files named after its key, and dates it by them.
        for (const auto& entry : fs::directory_iterator(peer->bucket_dir() / prefix / "bookdrop")) {
            if (entry.path().filename().string().starts_with(name + ".")) {
                fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - age);
            }
        }
    }
    bool stored(const std::string& name) {
        return s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/" + name));
    }
    // The newest row of a name: the file last registered under it.
    std::int64_t newest_id(const std::string& name) {
        return s->scalar("SELECT max(id) FROM bookdrop_file WHERE file_name = '" + name + "'");
    }
    std::string status_of(std::int64_t id) { return s->text("SELECT status FROM bookdrop_file WHERE id = " + std::to_string(id)).value_or(""); }
    // `folioark gc`: on a store claimed for the catalogue, as the first command claims it.
    std::string gc(std::chrono::seconds grace = service::libraries::orphan_grace_window) {
        auto& rt = s->app.runtime();
        const auto catalogue = rt.block_on(
            s->app.db().read([](core::db::Connection& c) { return core::repository::catalogue::catalogue_id(c); }));
        rt.block_on(service::libraries::claim_unclaimed_store(*s->app.state().blob, *catalogue));
        return rt.block_on(service::libraries::collect_orphan_objects(s->app.db(), *s->app.state().blob,
                                                                      runtime::CancellationToken{}, false, grace));
    }
    // A book uploaded into the library; its file row's id.
    std::int64_t upload_book(const fs::path& file) {
        const auto uploaded = s->form("/api/v1/files/upload", s->manager,
                                      {"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path),
                                       "file=@" + file.string()});
        EXPECT_EQ(uploaded.status, 204) << uploaded.text;
        return s->scalar("SELECT max(id) FROM book_file");
    }
    // A metadata write-back of the file, as an edit makes it: a new version of its payload.
    void write_back(std::int64_t file) {
        folioark::testing::AppendingWriter writer{"<!-- written back -->"};
        const service::metadata_update::PostUpdateServices services{s->app.db(), s->app.state().blob,
                                                                    s->app.state().config.cache_dir()};
        auto& rt = s->app.runtime();
        const auto row = rt.block_on(
            s->app.db().read([file](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, file); }));
        ASSERT_TRUE(row);
        rt.block_on(service::metadata_update::write_back_metadata(services, *row, {}, writer, {}));
    }
    // The keys the file rows name, each with whether the store holds it.
    std::vector<std::pair<std::string, bool>> named_payloads() {
        std::vector<std::pair<std::string, bool>> out;
        const auto count = s->scalar("SELECT COUNT(*) FROM book_file");
        for (std::int64_t i = 0; i < count; ++i) {
            const auto key = *s->text("SELECT object_key FROM book_file ORDER BY id LIMIT 1 OFFSET " + std::to_string(i));
            out.emplace_back(key, s->app.runtime().block_on(s->app.state().blob->exists(key)));
        }
        return out;
    }
    std::int64_t finalize(std::int64_t file) {
        const auto done = post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", file}, {"libraryId", library}}}}}).dump());
        EXPECT_EQ(done.body["successfullyImported"], 1) << done.text;
        return s->scalar("SELECT max(id) FROM book_file");
    }
    // A copy of an EPUB that reads the same but is other bytes: `tag` as its archive's comment.
    fs::path variant(const fs::path& source, const std::string& tag) {
        std::ifstream in(source, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end = bytes.rfind(std::string("PK\x05\x06", 4));
        bytes.resize(end + 22);
        bytes[end + 20] = static_cast<char>(tag.size() & 0xFF);
        bytes[end + 21] = static_cast<char>(tag.size() >> 8);
        bytes += tag;
        const auto out = s->app.dir() / ("variant-" + tag + ".epub");
        std::ofstream(out, std::ios::binary) << bytes;
        return out;
    }
    std::int64_t size_of(const fs::path& file) { return static_cast<std::int64_t>(fs::file_size(file)); }

    void remove_dropped(const std::string& name) {
        if (peer) {
            peer->aws("delete-object --bucket " + std::string(S3rverPeer::kBucket) + " --key '" + prefix + "/bookdrop/" + name + "'");
        } else {
            fs::remove(s->app.dir() / "store" / "bookdrop" / name);
        }
    }
    // The notes of missing files dated past the time a second look waits for.
    void age_missing() {
        s->app.exec("UPDATE bookdrop_file SET missing_since = datetime('now', '-16 minutes') WHERE missing_since IS NOT NULL");
    }
    // The objects the store holds under "bookdrop/".
    std::size_t stored_in_bookdrop() {
        return s->app.runtime().block_on([](const core::blob::BlobStore& store) -> runtime::Task<std::size_t> {
            std::size_t count = 0;
            auto listing = store.list_prefix("bookdrop/");
            while (co_await listing.next()) ++count;
            co_return count;
        }(*s->app.state().blob));
    }
    std::int64_t waiting_count() { return s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE status = 'PENDING_REVIEW'"); }
    // One turn of the poller, as it runs every storage.bookdrop_poll_seconds.
    void poll() {
        s->app.runtime().block_on(service::tasks::bookdrop_poll_once(s->app.db(), *s->app.state().blob,
                                                                     s->app.state().config.cache_dir(), {}));
    }
    Answer post(const std::string& path, const std::string& body, const std::string& token = "") {
        return s->call("POST", "/api/v1/bookdrop" + path, token.empty() ? s->manager : token, body);
    }
    std::int64_t row_id(const std::string& name) {
        return s->scalar("SELECT id FROM bookdrop_file WHERE file_name = '" + name + "'");
    }

    // A loopback image host serving the cover fixtures; its /requests lists what it was asked.
    std::string start_image_host() {
        images = std::make_unique<folioark::testing::ChildProcess>(
            std::vector<std::string>{"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", kCovers.string()});
        const auto line = images->wait_for_line("LISTENING");
        return "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    }
    std::string asked(const std::string& host) { return curl({host + "/requests"}).out; }

    std::shared_ptr<std::atomic<bool>> allow_loopback = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<folioark::testing::ChildProcess> images;
    S3rverPeer* peer = nullptr;
    std::string prefix;
    std::unique_ptr<ServedApp> s;
    std::int64_t library = 0, path = 0;
};

TEST_P(BookdropApi, RescanRegistersBookFilesAndDiscardsVanishedOnes) {
    const auto notes = s->app.dir() / "notes.txt";
    std::ofstream(notes) << "not a book";
    drop("Saltglass.epub", kBooks / "calibre2.epub");
    drop("notes.txt", notes);
    drop("sub/Comic.CBZ", kBooks / "calibre2.epub");

    auto scan = post("/rescan", "");
    ASSERT_EQ(scan.status, 200) << scan.text;
    EXPECT_EQ(scan.body["message"], "Bookdrop scan: 2 new files, 1 skipped, 0 discarded (object gone)");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 1 skipped, 0 discarded (object gone)");
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE file_name = 'Comic.CBZ'"),
              R"({"format":"CBZ","title":"Comic"})");

    auto counters = s->call("GET", "/api/v1/bookdrop/notification", s->manager);
    EXPECT_EQ(counters.body["pendingCount"], 2);
    EXPECT_EQ(counters.body["totalCount"], 2);
    EXPECT_TRUE(counters.body["lastUpdatedAt"].is_string());

    auto list = s->call("GET", "/api/v1/bookdrop/files?status=PENDING&size=1&page=1", s->manager);
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(list.body["content"].size(), 1u);
    EXPECT_EQ(list.body["page"], nlohmann::json({{"totalElements", 2}, {"totalPages", 2}, {"number", 1}, {"size", 1}}));
    const auto& first = list.body["content"][0];
    EXPECT_TRUE(first["fetchedMetadata"].is_null());
    EXPECT_FALSE(first.contains("objectKey"));
    EXPECT_EQ(s->call("GET", "/api/v1/bookdrop/files?status=unknown", s->manager).body["page"]["totalPages"], 0);
    EXPECT_EQ(s->call("GET", "/api/v1/bookdrop/files?page=x", s->manager).status, 400);

    remove_dropped("Saltglass.epub");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 1 skipped, 0 discarded (object gone)");
    EXPECT_EQ(s->text("SELECT status FROM bookdrop_file WHERE file_name = 'Saltglass.epub'"), "PENDING_REVIEW");
    age_missing();
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 1 skipped, 1 discarded (object gone)");
    EXPECT_EQ(s->text("SELECT status FROM bookdrop_file WHERE file_name = 'Saltglass.epub'"), "DISCARDED");
}

// A new file whose row the catalogue refuses to write (here a trigger stands for a full disk)
// is no lost race: it is logged with why, counted apart, and registered by the next scan.
TEST_P(BookdropApi, AFileThatCouldNotBeRegisteredIsLoggedAndCountedApart) {
    drop("refused.epub", kBooks / "calibre2.epub");
    s->app.exec("CREATE TRIGGER refuse_intake BEFORE INSERT ON bookdrop_file BEGIN "
                "SELECT RAISE(ABORT, 'database or disk is full'); END");
    LogCapture logs;
    const auto refused = post("/rescan", "");
    EXPECT_EQ(refused.body["message"],
              "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone), 1 not registered (see the log)");
    const auto told = logs.with_field("key", "bookdrop/refused.epub");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, log::Level::Warn);
    EXPECT_EQ(told[0].message, "Bookdrop file could not be registered for review; the next scan tries again");
    EXPECT_NE(told[0].fields.at("error").find("database or disk is full"), std::string::npos);
    s->app.exec("DROP TRIGGER refuse_intake");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
}

// An uploader without bookdrop access sends the same book again and again, two copies of it at
// once, and under another name: its bytes are kept once, one object and one row waiting for
// review. Other bytes are a file of their own.
TEST_P(BookdropApi, TheSameBytesUploadedAgainAreKeptOnce) {
    const auto uploader_id = s->app.add_user("uploader", {"permission_upload"});
    const auto uploader = s->app.token_for(uploader_id, "uploader");
    const auto book = variant(kBooks / "calibre2.epub", "again");
    const auto upload = [&](const fs::path& file, const std::string& name) {
        return s->form("/api/v1/files/upload/bookdrop", uploader, {"file=@" + file.string() + ";filename=" + name});
    };
    ASSERT_EQ(post("/rescan", "", uploader).status, 403) << "the uploader has no bookdrop access";
    for (int n = 0; n < 5; ++n) EXPECT_EQ(upload(book, "again.epub").status, 200);
    Answer one, two;
    std::thread a([&] { one = upload(book, "again.epub"); });
    std::thread b([&] { two = upload(book, "again.epub"); });
    a.join();
    b.join();
    EXPECT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(two.status, 200) << two.text;
    EXPECT_EQ(upload(book, "renamed.epub").status, 200);
    EXPECT_EQ(waiting_count(), 1);
    EXPECT_EQ(stored_in_bookdrop(), 1u);
    EXPECT_EQ(upload(variant(kBooks / "calibre2.epub", "other"), "again.epub").status, 200);
    EXPECT_EQ(waiting_count(), 2);
    EXPECT_EQ(stored_in_bookdrop(), 2u);
    // Once the file is no longer waiting (finalized), its bytes uploaded again wait anew.
    finalize(s->scalar("SELECT min(id) FROM bookdrop_file"));
    EXPECT_EQ(upload(book, "again.epub").status, 200);
    EXPECT_EQ(waiting_count(), 2);
}

// The issue's own sequence: three books dropped and offered, the folder emptied for a moment
// (as a share not mounted looks) and scanned, the same files put back, scanned and polled
// twice: all three are offered still, and the collection keeps them.
TEST_P(BookdropApi, AFolderEmptiedForAMomentLosesNoFile) {
    const std::vector<std::string> names = {"One.epub", "Two.epub", "Three.epub"};
    std::vector<fs::path> sources;
    for (const auto& name : names) sources.push_back(variant(kBooks / "calibre2.epub", name));
    for (std::size_t i = 0; i < names.size(); ++i) drop(names[i], sources[i]);
    ASSERT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 3 new files, 0 skipped, 0 discarded (object gone)");
    for (const auto& name : names) remove_dropped(name);
    for (const char* look : {"first", "second, past the wait"}) {
        SCOPED_TRACE(look);
        age_missing();
        EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
        EXPECT_EQ(waiting_count(), 3);
        EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE missing_since IS NOT NULL"), 0) << "judged by an empty listing";
    }
    for (std::size_t i = 0; i < names.size(); ++i) drop(names[i], sources[i]);
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    poll();
    poll();
    const auto listed = s->call("GET", "/api/v1/bookdrop/files", s->manager);
    EXPECT_EQ(listed.body["page"]["totalElements"], 3) << listed.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file"), 3);
    const auto collected = gc();
    EXPECT_NE(collected.find(" 0 orphans"), std::string::npos) << collected;
    for (const auto& name : names) EXPECT_TRUE(stored(name)) << name;
}

// One file of several missed by a look: kept, and its note cleared when it is listed again; gone
// from two looks 15 minutes apart, discarded, and its bytes dropped again offered anew.
TEST_P(BookdropApi, AFileIsGoneOnlyWhenTwoLooksApartMissIt) {
    const auto kept = variant(kBooks / "calibre2.epub", "kept"), lost = variant(kBooks / "pandoc3.epub", "lost");
    drop("kept.epub", kept);
    drop("lost.epub", lost);
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto first = newest_id("lost.epub");
    remove_dropped("lost.epub");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_TRUE(s->text("SELECT missing_since FROM bookdrop_file WHERE id = " + std::to_string(first)).has_value());
    drop("lost.epub", lost);
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_FALSE(s->text("SELECT missing_since FROM bookdrop_file WHERE id = " + std::to_string(first)).has_value());
    // Missed again: a new note, which a look too soon after leaves waiting.
    remove_dropped("lost.epub");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_EQ(status_of(first), "PENDING_REVIEW");
    age_missing();
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 1 discarded (object gone)");
    EXPECT_EQ(status_of(first), "DISCARDED");
    EXPECT_EQ(status_of(newest_id("kept.epub")), "PENDING_REVIEW");
    drop("lost.epub", lost);
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_NE(newest_id("lost.epub"), first);
    EXPECT_EQ(status_of(first), "DISCARDED") << "its history stays";
}

// A finalized file whose book was deleted and whose kept copy the collection took, dropped again
// under its name, the same bytes: offered, the finalized row kept as its history, and imported.
// Other bytes offered under a finalized name and discarded are deleted, never offered again.
TEST_P(BookdropApi, AFileDroppedAgainAfterItsKeptCopyWentIsOffered) {
    drop("book.epub", kBooks / "calibre2.epub");
    // Dropped long ago (a local file's tag is its time: the kept copy keeps the tag reviewed).
    age_dropped("book.epub", std::chrono::hours(32 * 24));
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto finalized = newest_id("book.epub");
    finalize(finalized);
    const auto book = s->scalar("SELECT book_id FROM book_file");
    ASSERT_EQ(s->call("DELETE", "/api/v1/books?ids=" + std::to_string(book), s->admin).status, 200);
    s->app.exec("UPDATE retired_object SET retired_at = retired_at - 31 * 86400");
    const auto collected = gc();
    ASSERT_FALSE(stored("book.epub")) << collected;
    drop("book.epub", kBooks / "calibre2.epub");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
    const auto offered = newest_id("book.epub");
    EXPECT_NE(offered, finalized);
    EXPECT_EQ(status_of(offered), "PENDING_REVIEW");
    EXPECT_EQ(status_of(finalized), "FINALIZED");
    const auto done = post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", offered}, {"libraryId", library}}}}}).dump());
    EXPECT_EQ(done.body["successfullyImported"], 1) << done.text;
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");

    replace_dropped("book.epub", kBooks / "pandoc3.epub");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
    ASSERT_EQ(post("/files/discard", nlohmann::json({{"selectedIds", {newest_id("book.epub")}}}).dump()).status, 200);
    EXPECT_FALSE(stored("book.epub"));
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
}

TEST_P(BookdropApi, BulkEditAndPatternExtraction) {
    drop("Zure Zerer; Ziruv Uru - Saltglass.epub", kBooks / "calibre2.epub");
    drop("Plain.epub", kBooks / "pandoc3.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto tagged = row_id("Zure Zerer; Ziruv Uru - Saltglass.epub");
    const auto plain = row_id("Plain.epub");

    auto preview = post("/files/extract-pattern", R"({"pattern":"{Authors} - {Title}","selectAll":true,"preview":true})");
    ASSERT_EQ(preview.status, 200) << preview.text;
    EXPECT_EQ(preview.body["totalFiles"], 2);
    EXPECT_EQ(preview.body["successfullyExtracted"], 1);
    EXPECT_EQ(preview.body["failed"], 1);
    // The review starts from what the file's package document says, not from its name.
    const std::string rest =
        R"("format":"EPUB","isbn13":"9780306406157","language":"fr","publishedDate":"2019-03-15T00:00:00+00:00",)"
        R"("publisher":"Harbour Press","seriesName":"Coastal Tales","seriesNumber":2.5,)";
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(tagged)),
              R"({"authors":["Ada Byrne","Tomás Ó Briain"],)" + rest + R"("title":"The Lighthouse Keeper"})");

    auto stored = post("/files/extract-pattern",
                       nlohmann::json({{"pattern", "{Authors} - {Title}"}, {"selectedIds", {tagged, 999}}}).dump());
    EXPECT_EQ(stored.body["totalFiles"], 2);
    EXPECT_EQ(stored.body["results"].size(), 1u);
    EXPECT_EQ(stored.body["results"][0]["extractedMetadata"],
              nlohmann::json({{"authors", {"Zure Zerer", "Ziruv Uru"}}, {"title", "Saltglass"}}));
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(tagged)),
              R"({"authors":["Zure Zerer","Ziruv Uru"],)" + rest + R"("title":"Saltglass"})");
    EXPECT_EQ(post("/files/extract-pattern", R"({"pattern":"  "})").body["message"], "Pattern must not be empty");

    auto edit = post("/files/bulk-edit", nlohmann::json({{"selectedIds", {tagged, tagged, 999}},
                                                         {"mergeArrays", true},
                                                         {"fields", {{"authors", {"B", "Zure Zerer", "B"}}, {"series", nullptr}}},
                                                         {"enabledFields", {"authors", "series"}}})
                                             .dump());
    EXPECT_EQ(edit.body, nlohmann::json({{"totalFiles", 3}, {"successfullyUpdated", 2}, {"failed", 1}}));
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(tagged)),
              R"({"authors":["Zure Zerer","Ziruv Uru","B"],)" + rest + R"("title":"Saltglass"})");
    post("/files/bulk-edit", nlohmann::json({{"selectedIds", {plain}}, {"metadata", {{"series", nullptr}}}}).dump());
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(plain)),
              R"({"authors":["Ada Byrne","Tomás Ó Briain"],"format":"EPUB","isbn13":"9780306406157","language":"en-GB",)"
              R"("publishedDate":"2021-05-04","publisher":"Harbour Press","series":null,"title":"The Lighthouse Keeper"})");
    EXPECT_EQ(post("/files/bulk-edit", "{}", s->reader).body["message"], "No permission to access bookdrop");
}

TEST_P(BookdropApi, FinalizeImportsEachFileWithItsOwnResultLine) {
    drop("Saltglass.epub", kBooks / "calibre2.epub");
    drop("Second.epub", kBooks / "pandoc3.epub");
    drop("Copy.epub", kBooks / "calibre2.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto a = row_id("Saltglass.epub"), b = row_id("Second.epub"), copy = row_id("Copy.epub");
    const nlohmann::json request = {
        {"files",
         {{{"fileId", a}, {"libraryId", library}, {"pathId", nullptr}},
          {{"fileId", 999}, {"libraryId", library}},
          {{"fileId", copy}, {"libraryId", library}},
          {{"fileId", b}, {"libraryId", library}, {"pathId", 12345}}}}};
    auto done = post("/imports/finalize", request.dump());
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["totalFiles"], 3);
    EXPECT_EQ(done.body["successfullyImported"], 1);
    EXPECT_EQ(done.body["failed"], 2);
    EXPECT_EQ(done.body["results"][0], nlohmann::json({{"fileName", "Saltglass.epub"}, {"success", true}, {"message", "Imported successfully"}}));
    EXPECT_EQ(done.body["results"][1]["message"].get<std::string>().rfind("Import failed: ", 0), 0u) << done.text;
    EXPECT_EQ(done.body["results"][2]["message"], "Library path not found");
    EXPECT_EQ(done.body["processedAt"].get<std::string>().size(), 19u);
    EXPECT_EQ(s->text("SELECT status FROM bookdrop_file WHERE id = " + std::to_string(a)), "FINALIZED");
    EXPECT_EQ(s->text("SELECT status FROM bookdrop_file WHERE id = " + std::to_string(copy)), "PENDING_REVIEW");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book WHERE library_path_id = " + std::to_string(path)), 1);
    // The finalized file waits out the backups in the bookdrop, retired, and is not taken in again.
    EXPECT_TRUE(s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/Saltglass.epub")));
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM retired_object WHERE object_key = 'bookdrop/Saltglass.epub'"), 1);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM stored_object WHERE object_key = 'bookdrop/Saltglass.epub'"), 0);
    EXPECT_TRUE(s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/Copy.epub")));
    ASSERT_EQ(post("/rescan", "").status, 200);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE file_name = 'Saltglass.epub'"), 1);

    auto defaults = post("/imports/finalize", R"({"selectAll":true})");
    EXPECT_EQ(defaults.body["totalFiles"], 2);
    EXPECT_EQ(defaults.body["results"][0]["message"], "No library assignment provided");
    EXPECT_EQ(post("/imports/finalize", "{}").body["totalFiles"], 0);
}

TEST_P(BookdropApi, FinalizeAppliesTheReviewedMetadataAndCover) {
    const auto host = start_image_host();
    const std::string cover = host + "/file/cover-1200x1600.jpg?ct=image/jpeg";
    drop("Saltglass.epub", kBooks / "pandoc3.epub");
    drop("Tide.epub", kBooks / "calibre2.epub");
    drop("Bad.fb2", kBooks / "calibre.fb2");
    drop("Listed.azw3", kBooks / "calibre.azw3");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto salt = row_id("Saltglass.epub"), tide = row_id("Tide.epub"), bad = row_id("Bad.fb2"),
               listed = row_id("Listed.azw3");
    const auto entry = [&](std::int64_t file, nlohmann::json metadata) {
        return nlohmann::json{{"fileId", file}, {"libraryId", library}, {"metadata", std::move(metadata)}};
    };
    nlohmann::json request;
    request["files"] = nlohmann::json::array(
        {entry(salt, {{"format", "EPUB"},
                      {"title", "Saltglass"},
                      {"subtitle", "   "},
                      {"authors", nlohmann::json::array()},
                      {"seriesName", "Reef"},
                      {"seriesNumber", 2},
                      {"tags", nlohmann::json::array({"sea", "glass"})},
                      {"publisher", nullptr},
                      {"thumbnailUrl", "  " + cover + " "}}),
         entry(tide, {{"title", "Tide "}, {"pageCount", 12}, {"thumbnailUrl", "ftp://127.0.0.1/cover.jpg"}}),
         entry(bad, {{"title", {{"text", "object"}}}, {"thumbnailUrl", cover}}),
         entry(listed, nlohmann::json::array({"an", "array"}))});
    auto done = post("/imports/finalize", request.dump());
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["successfullyImported"], 4) << done.text;
    EXPECT_EQ(done.body["failed"], 0);
    const auto message = [&](int i) { return done.body["results"][i]["message"].get<std::string>(); };
    EXPECT_EQ(message(0), "Imported successfully");
    EXPECT_EQ(message(1), "Imported successfully");
    EXPECT_EQ(message(2), "Imported, but the reviewed metadata was not applied: Bad request: Invalid reviewed metadata: "
                          "title: expected a string");
    EXPECT_EQ(message(3), "Imported successfully");

    const auto book_of = [&](const std::string& name) {
        return s->scalar("SELECT book_id FROM book_file WHERE file_name = '" + name + "'");
    };
    const auto salt_book = std::to_string(book_of("Saltglass.epub"));
    // The title equal to the file name's stem is what the file name said, not a choice: the
    // file's own title stays. Blank and empty members change nothing.
    EXPECT_NE(s->text("SELECT title FROM book_metadata WHERE book_id = " + salt_book), "Saltglass");
    EXPECT_EQ(s->text("SELECT series_name FROM book_metadata WHERE book_id = " + salt_book), "Reef");
    EXPECT_EQ(s->scalar("SELECT CAST(series_number AS INTEGER) FROM book_metadata WHERE book_id = " + salt_book), 2);
    EXPECT_EQ(s->text("SELECT group_concat(name, ',') FROM (SELECT t.name FROM tag t JOIN book_metadata_tag_mapping m "
                      "ON m.tag_id = t.id WHERE m.book_id = " + salt_book + " ORDER BY t.name)"),
              "glass,sea");
    EXPECT_TRUE(s->app.runtime().block_on(core::blob::testing::holds_named(*s->app.state().blob, "covers/" + salt_book + ".jpg")));

    const auto tide_book = std::to_string(book_of("Tide.epub"));
    EXPECT_EQ(s->scalar("SELECT page_count FROM book_metadata WHERE book_id = " + tide_book), 12);
    // A title that differs from the file name's stem only by a trailing blank is a choice.
    EXPECT_EQ(s->text("SELECT title FROM book_metadata WHERE book_id = " + tide_book), "Tide ");
    EXPECT_EQ(s->text("SELECT status FROM bookdrop_file WHERE id = " + std::to_string(bad)), "FINALIZED");

    // Only the cover of the applied update was fetched: not the one of the failed update,
    // nor an address of another scheme.
    const auto requests = asked(host);
    EXPECT_EQ(requests, "/file/cover-1200x1600.jpg?ct=image/jpeg") << requests;
}

TEST_P(BookdropApi, ReviewedCoverOnAnInternalAddressIsRefusedAndTheImportStands) {
    allow_loopback->store(false);
    const auto host = start_image_host();
    drop("Saltglass.epub", kBooks / "pandoc3.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    LogCapture logs;
    const nlohmann::json request = {
        {"files",
         {{{"fileId", row_id("Saltglass.epub")},
           {"libraryId", library},
           {"metadata", {{"seriesName", "Reef"}, {"thumbnailUrl", host + "/file/cover-1200x1600.jpg"}}}}}}};
    auto done = post("/imports/finalize", request.dump());
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["results"][0]["message"], "Imported successfully");
    const auto book = std::to_string(s->scalar("SELECT book_id FROM book_file WHERE file_name = 'Saltglass.epub'"));
    EXPECT_EQ(s->text("SELECT series_name FROM book_metadata WHERE book_id = " + book), "Reef");
    EXPECT_EQ(asked(host), "");
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.message == "Bookdrop: reviewed cover not downloaded") {
            warned = true;
            EXPECT_EQ(e.fields.at("error"), "Bad request: URL resolves to a private/internal address");
            EXPECT_EQ(e.fields.at("book_id"), book);
        }
    }
    EXPECT_TRUE(warned);
}

// The follow-up after a reviewed import, as the metadata persistence settings ask for it.
class BookdropFollowUp : public BookdropApi {
protected:
    void set_persistence(const std::string& json) {
        s->app.exec("INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general', "
                    "'metadata_persistence_settings_v2', '" + json + "')");
    }
    // Drops Tide.epub (its own title "The Lighthouse Keeper") and finalizes it with a reviewed
    // title and author; returns the new book's id.
    std::int64_t import_reviewed() {
        drop("Tide.epub", kBooks / "calibre2.epub");
        EXPECT_EQ(post("/rescan", "").status, 200);
        const nlohmann::json request = {
            {"files",
             {{{"fileId", row_id("Tide.epub")},
               {"libraryId", library},
               {"metadata", {{"title", "Tide Glass"}, {"authors", {"Ann Example"}}}}}}}};
        auto done = post("/imports/finalize", request.dump());
        EXPECT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(done.body["results"][0]["message"], "Imported successfully") << done.text;
        return s->scalar("SELECT book_id FROM book_file WHERE initial_hash IS NOT NULL ORDER BY id DESC LIMIT 1");
    }
    std::string file_column(std::int64_t book, const std::string& column) {
        return s->text("SELECT CAST(" + column + " AS TEXT) FROM book_file WHERE book_id = " + std::to_string(book)).value_or("");
    }
    // Whether `done` came true within `tries` tenths of a second: for a quiet spell in which
    // nothing may happen. An outcome that does come is waited for with comes_to_hold.
    bool eventually(const std::function<bool()>& done, int tries) {
        for (int i = 0; i < tries; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }
    // What calibre reads from the stored payload.
    std::string stored_metadata(std::int64_t book) {
        const auto key = file_column(book, "object_key");
        const auto bytes = s->app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*s->app.state().blob, key, std::uint64_t{1} << 32));
        const auto copy = s->app.dir() / "readback.epub";
        std::ofstream(copy, std::ios::binary) << bytes;
        return folioark::testing::run_process({"ebook-meta", copy.string()}).out;
    }
};

TEST_P(BookdropFollowUp, WithTheSettingsOnTheFileIsWrittenBackGivenASidecarAndRenamed) {
    set_persistence(R"({"moveFilesToLibraryPattern":true,"sidecarSettings":{"enabled":true,"writeOnUpdate":true}})");
    const auto book = import_reviewed();
    // The follow-up may have written the file back already: the name it was stored under is
    // the same either way.
    const auto first = folioark::core::blob::name_of_key(file_column(book, "object_key"));
    const auto file = file_column(book, "id");
    // Renaming is the last step: once it shows, the write-back and the sidecar are done.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return file_column(book, "file_name") == "Tide Glass.epub"; }))
        << file_column(book, "file_name");
    EXPECT_EQ(file_column(book, "file_sub_path"), "Ann Example");
    // The rename keeps the object's name; the rewrite is a version of it, beside the file it
    // was made from.
    EXPECT_EQ(folioark::core::blob::name_of_version_key(file_column(book, "object_key")), first);
    EXPECT_TRUE(s->app.runtime().block_on(s->app.state().blob->exists(first)));
    EXPECT_NE(file_column(book, "current_hash"), file_column(book, "initial_hash"));
    EXPECT_FALSE(s->text("SELECT metadata_for_write_updated_at FROM book WHERE id = " + std::to_string(book)).value_or("").empty());

    const auto meta = stored_metadata(book);
    EXPECT_NE(meta.find("Tide Glass"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Ann Example"), std::string::npos) << meta;
    EXPECT_EQ(meta.find("The Lighthouse Keeper"), std::string::npos) << meta;
    const auto written = file_column(book, "object_key");
    const auto stored = s->app.runtime().block_on(s->app.state().blob->head(written));
    EXPECT_EQ(std::to_string(stored.size), file_column(book, "file_size_bytes"));
    // A KOReader device holding the new payload, under its new name, still finds the book.
    const auto payload = s->app.dir() / "written-back.epub";
    std::ofstream(payload, std::ios::binary) << s->app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*s->app.state().blob, written, std::uint64_t{1} << 32));
    EXPECT_EQ(file_column(book, "partial_md5"), service::koreader::partial_md5_of_file(payload));
    EXPECT_EQ(file_column(book, "file_name_md5"), core::repository::book_file::file_name_md5("Tide Glass.epub"));

    const auto sidecar = nlohmann::json::parse(s->app.runtime().block_on(folioark::core::blob::read_recorded(s->app.db(), *s->app.state().blob, "sidecars/" + std::to_string(book) + "/" + file + ".metadata.json")).value());
    EXPECT_EQ(sidecar["metadata"]["title"], "Tide Glass");
    EXPECT_EQ(sidecar["metadata"]["authors"], nlohmann::json({"Ann Example"}));
}

TEST_P(BookdropFollowUp, WithTheSettingsOffNothingChanges) {
    set_persistence(R"({"saveToOriginalFile":{"epub":{"enabled":false,"maxFileSizeInMb":200},)"
                    R"("pdf":{"enabled":false,"maxFileSizeInMb":200},"cbx":{"enabled":false,"maxFileSizeInMb":200},)"
                    R"("audiobook":{"enabled":false,"maxFileSizeInMb":200}}})");
    LogCapture logs;
    const auto book = import_reviewed();
    const auto file = file_column(book, "id");
    // Nothing to wait for: two seconds of quiet, then nothing may have moved.
    EXPECT_FALSE(eventually([&] { return file_column(book, "file_name") != "Tide.epub"; }, 20));
    EXPECT_TRUE(logs.with_field("key", "sidecars/" + std::to_string(book) + "/" + file + ".metadata.json").empty());
    EXPECT_EQ(file_column(book, "file_name"), "Tide.epub");
    EXPECT_EQ(file_column(book, "file_sub_path"), "");
    EXPECT_EQ(file_column(book, "current_hash"), file_column(book, "initial_hash"));
    EXPECT_NE(stored_metadata(book).find("The Lighthouse Keeper"), std::string::npos);
    EXPECT_FALSE(s->app.runtime().block_on(core::blob::testing::holds_named(
        *s->app.state().blob, "sidecars/" + std::to_string(book) + "/" + file + ".metadata.json")));
}

// The reviewed metadata and the book's mark for its write-back are one: a crash or a failed write
// between them never leaves the catalogue holding what the reviewer chose while the file never
// gets it. A mark that cannot be written leaves the reviewed metadata unapplied, and says so.
TEST_P(BookdropFollowUp, TheReviewedMetadataAndItsWriteBackMarkAreOne) {
    s->app.exec("CREATE TRIGGER refuse_marks BEFORE INSERT ON book_write_back_pending "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    drop("Tide.epub", kBooks / "calibre2.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const nlohmann::json request = {
        {"files", {{{"fileId", row_id("Tide.epub")}, {"libraryId", library}, {"metadata", {{"title", "Tide Glass"}}}}}}};
    const auto done = post("/imports/finalize", request.dump());
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["successfullyImported"], 1) << done.text;
    const auto message = done.body["results"][0].value("message", "");
    EXPECT_TRUE(message.starts_with("Imported, but the reviewed metadata was not applied: ")) << message;
    const auto book = s->scalar("SELECT book_id FROM book_file ORDER BY id DESC LIMIT 1");
    EXPECT_NE(s->text("SELECT title FROM book_metadata WHERE book_id = " + std::to_string(book)).value_or(""), "Tide Glass")
        << "the reviewed title stood without the mark that writes it into the file";
}

TEST_P(BookdropFollowUp, AFailedWriteBackIsLoggedAndTheOtherStepsGoOn) {
    set_persistence(R"({"moveFilesToLibraryPattern":true})");
    // A file where the write-back's working directory belongs.
    const auto writeback = s->app.dir() / "cache" / "writeback";
    fs::remove_all(writeback);
    fs::create_directories(writeback.parent_path());
    std::ofstream(writeback) << "not a directory";
    LogCapture logs;
    const auto book = import_reviewed();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return file_column(book, "file_name") == "Tide Glass.epub"; }));
    bool logged = false;
    for (const auto& e : logs.events()) {
        if (e.message.rfind("Failed to write metadata back to payload: ", 0) != 0) continue;
        logged = true;
        // The cache directory's failure, named as such, with the directory it could not make.
        EXPECT_EQ(e.message, "Failed to write metadata back to payload: " + std::string(core::cache_failure_text) +
                                 " (Failed to create writeback dir " + writeback.string() + ": Not a directory)");
        EXPECT_EQ(e.fields.at("book_id"), std::to_string(book));
        EXPECT_EQ(e.fields.at("file_id"), file_column(book, "id"));
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(file_column(book, "current_hash"), file_column(book, "initial_hash"));
    EXPECT_NE(stored_metadata(book).find("The Lighthouse Keeper"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, BookdropFollowUp, ::testing::Values(BookdropBackend::Local, BookdropBackend::S3),
                         [](const auto& info) { return info.param == BookdropBackend::Local ? "Local" : "S3"; });

// A catalogue of an earlier build may have filed a drop named like a version of another
// ("Same.v….epub") as the other's record: each file is still read as what it is, and both
// finalize.
TEST_P(BookdropApi, ARecordFiledUnderAnotherDropsNameIsNotThatFilesRecord) {
    const std::string shaped = "Same.v0123456789abcdef0123456789abcdef.epub";
    drop("Same.epub", kBooks / "calibre2.epub");
    drop(shaped, kBooks / "pandoc3.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    s->app.exec("INSERT INTO stored_object (object_key, version_key, size, sha256) VALUES ('bookdrop/Same.epub', "
                "'bookdrop/" + shaped + "', " + std::to_string(fs::file_size(kBooks / "pandoc3.epub")) + ", '" +
                std::string(64, '0') + "')");
    const nlohmann::json request = {{"files",
                                     {{{"fileId", row_id("Same.epub")}, {"libraryId", library}},
                                      {{"fileId", row_id(shaped)}, {"libraryId", library}}}}};
    const auto done = post("/imports/finalize", request.dump());
    ASSERT_EQ(done.status, 200) << done.text;
    for (const auto& result : done.body["results"]) EXPECT_EQ(result["message"], "Imported successfully") << done.text;
}

TEST_P(BookdropApi, DiscardRemovesRowsObjectsAndCovers) {
    drop("One.epub", kBooks / "calibre2.epub");
    drop("Two.epub", kBooks / "pandoc3.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto one = row_id("One.epub");
    const auto cover = s->app.dir() / "cache" / "bookdrop_covers" / (std::to_string(one) + ".jpg");
    fs::create_directories(cover.parent_path());
    std::ofstream(cover) << "jpeg";
    auto a = post("/files/discard", nlohmann::json({{"selectedIds", {one, 999}}}).dump());
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_FALSE(fs::exists(cover));
    EXPECT_FALSE(s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/One.epub")));
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file"), 1);
    EXPECT_EQ(post("/files/discard", R"({"selectAll":true})").status, 200);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file"), 0);
    EXPECT_FALSE(s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/Two.epub")));
}

// Only a file waiting for review is discarded, however it is selected: a finalized file's row
// and the bytes kept for the retention window stay, and so does a discarded one's row.
TEST_P(BookdropApi, ADiscardTakesOnlyFilesWaitingForReview) {
    drop("finalized.epub", variant(kBooks / "calibre2.epub", "finalized"));
    drop("gone.epub", variant(kBooks / "calibre2.epub", "gone"));
    drop("waiting.epub", variant(kBooks / "pandoc3.epub", "waiting"));
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto finalized = newest_id("finalized.epub"), gone = newest_id("gone.epub"), waiting = newest_id("waiting.epub");
    finalize(finalized);
    s->app.exec("UPDATE bookdrop_file SET status = 'DISCARDED' WHERE id = " + std::to_string(gone));
    const std::pair<const char*, nlohmann::json> discards[] = {
        {"by id", {{"selectedIds", {finalized, gone}}}},
        {"every file", {{"selectAll", true}}},
    };
    for (const auto& [how, body] : discards) {
        SCOPED_TRACE(how);
        ASSERT_EQ(post("/files/discard", body.dump()).status, 200);
        EXPECT_EQ(status_of(finalized), "FINALIZED");
        EXPECT_EQ(status_of(gone), "DISCARDED");
        EXPECT_TRUE(stored("finalized.epub")) << "the finalized file's kept bytes";
        EXPECT_TRUE(stored("gone.epub"));
    }
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE id = " + std::to_string(waiting)), 0);
    EXPECT_FALSE(stored("waiting.epub"));
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM retired_object WHERE object_key = 'bookdrop/finalized.epub'"), 1);
    const auto collected = gc();
    EXPECT_TRUE(stored("finalized.epub")) << "kept for the retention window: " << collected;
}

// A file finalized is a book once: named again in a finalize, into another library or the
// same, it is refused with its line and no second book is made.
TEST_P(BookdropApi, AFinalizedFileIsNeverImportedAgain) {
    auto other = s->call("POST", "/api/v1/libraries", s->admin, R"({"name":"Other","paths":[{"path":"/other"}]})");
    ASSERT_EQ(other.status, 201) << other.text;
    const std::int64_t second = other.body["id"];
    drop("once.epub", kBooks / "calibre2.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto file = newest_id("once.epub");
    finalize(file);
    for (const std::int64_t into : {second, library}) {
        SCOPED_TRACE(into);
        const auto again = post("/imports/finalize",
                                nlohmann::json({{"files", {{{"fileId", file}, {"libraryId", into}}}}}).dump(), s->admin);
        ASSERT_EQ(again.status, 200) << again.text;
        EXPECT_EQ(again.body["failed"], 1) << again.text;
        EXPECT_EQ(again.body["results"][0]["message"], "Not waiting for review: the file was finalized already");
    }
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(status_of(file), "FINALIZED");
    const auto all = post("/imports/finalize", nlohmann::json({{"selectAll", true}, {"defaultLibraryId", second}}).dump(), s->admin);
    EXPECT_EQ(all.body["totalFiles"], 0) << all.text;
}

// A name is not a file: other bytes put under the name of a file in each state it can be in are
// a file of their own, offered for review with what they are, and importable; the file under
// review whose bytes they replaced is discarded as gone.
TEST_P(BookdropApi, OtherBytesUnderAKnownNameAreANewFileInEachState) {
    enum class Was { Waiting, Finalized, GoneAtAScan, Discarded };
    const std::pair<Was, const char*> states[] = {
        {Was::Waiting, "waiting"}, {Was::Finalized, "finalized"}, {Was::GoneAtAScan, "gone"}, {Was::Discarded, "discarded"}};
    for (const auto& [was, label] : states) {
        SCOPED_TRACE(label);
        const std::string name = std::string(label) + ".epub";
        const auto first = variant(kBooks / "calibre2.epub", std::string(label) + "-first");
        const auto second = variant(kBooks / "pandoc3.epub", std::string(label) + "-second");
        drop(name, first);
        ASSERT_EQ(post("/rescan", "").status, 200);
        const auto before = newest_id(name);
        if (was == Was::Finalized) {
            const auto done = post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", before}, {"libraryId", library}}}}}).dump());
            ASSERT_EQ(done.body["successfullyImported"], 1) << done.text;
        }
        if (was == Was::GoneAtAScan) {
            remove_dropped(name);
            ASSERT_EQ(post("/rescan", "").status, 200);
            age_missing();
            ASSERT_EQ(post("/rescan", "").status, 200);
            ASSERT_EQ(status_of(before), "DISCARDED");
        }
        if (was == Was::Discarded) {
            ASSERT_EQ(post("/files/discard", nlohmann::json({{"selectedIds", {before}}}).dump()).status, 200);
        }
        if (was == Was::GoneAtAScan || was == Was::Discarded) drop(name, second);
        else replace_dropped(name, second);

        const auto scan = post("/rescan", "");
        ASSERT_EQ(scan.status, 200);
        EXPECT_EQ(scan.body["message"], fmt::format("Bookdrop scan: 1 new files, 0 skipped, {} discarded (object gone)",
                                                    was == Was::Waiting ? 1 : 0));
        const auto after = newest_id(name);
        ASSERT_NE(after, before);
        EXPECT_EQ(status_of(after), "PENDING_REVIEW");
        EXPECT_EQ(s->scalar("SELECT file_size FROM bookdrop_file WHERE id = " + std::to_string(after)), size_of(second));
        if (was == Was::Waiting) {
            EXPECT_EQ(status_of(before), "DISCARDED") << "its bytes are gone";
        }
        if (was == Was::Finalized) {
            EXPECT_EQ(status_of(before), "FINALIZED");
        }
        const auto listed = s->call("GET", "/api/v1/bookdrop/files?size=200", s->manager);
        const auto shown = std::count_if(listed.body["content"].begin(), listed.body["content"].end(),
                                         [&](const auto& f) { return f["fileName"] == name; });
        EXPECT_EQ(shown, 1) << listed.text;
        // Scanned again, the file is known by its bytes.
        EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    }
}

// A finalized file's name taken by another file: the collection keeps that file however old
// the retirement and the file are made, the scan offers it, and it imports as itself.
TEST_P(BookdropApi, AFileDroppedUnderAFinalizedNameIsOfferedAndNeverCollected) {
    drop("book.epub", kBooks / "calibre2.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto finalized = newest_id("book.epub");
    ASSERT_EQ(post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", finalized}, {"libraryId", library}}}}}).dump())
                  .body["successfullyImported"],
              1);
    replace_dropped("book.epub", kBooks / "pandoc3.epub");
    s->app.exec("UPDATE retired_object SET retired_at = retired_at - 31 * 86400");
    age_dropped("book.epub", std::chrono::hours(48));
    const auto before_scan = gc();
    EXPECT_TRUE(stored("book.epub")) << before_scan;
    ASSERT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
    const auto offered = newest_id("book.epub");
    EXPECT_EQ(status_of(offered), "PENDING_REVIEW");
    EXPECT_TRUE(stored("book.epub")) << gc();
    const auto done = post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", offered}, {"libraryId", library}}}}}).dump());
    ASSERT_EQ(done.body["successfullyImported"], 1) << done.text;
    EXPECT_EQ(s->text("SELECT current_hash FROM book_file ORDER BY id DESC LIMIT 1"),
              core::blob::sha256_file_hex((kBooks / "pandoc3.epub").string()));
}

// Files replaced while they wait for review, with no scan between: a finalize acts only on the
// bytes reviewed (refused, saying why), a discard deletes only those bytes; the next scan
// offers the new ones, which import as themselves.
TEST_P(BookdropApi, AnActOnAReplacedFileActsOnlyOnTheBytesItJudged) {
    const auto a_new = variant(kBooks / "pandoc3.epub", "a-new");
    const auto b_new = variant(kBooks / "calibre2.epub", "b-new");
    drop("a.epub", kBooks / "calibre2.epub");
    drop("b.epub", kBooks / "pandoc3.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto a = newest_id("a.epub"), b = newest_id("b.epub");
    // The same size, other bytes: what a size alone cannot tell apart.
    replace_dropped("a.epub", variant(kBooks / "calibre2.epub", "a-same"));
    replace_dropped("b.epub", b_new);

    const auto refused = post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", a}, {"libraryId", library}}}}}).dump());
    ASSERT_EQ(refused.status, 200) << refused.text;
    EXPECT_EQ(refused.body["failed"], 1);
    EXPECT_NE(refused.body["results"][0]["message"].get<std::string>().find("replaced since"), std::string::npos) << refused.text;
    EXPECT_EQ(status_of(a), "PENDING_REVIEW");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book"), 0);

    ASSERT_EQ(post("/files/discard", nlohmann::json({{"selectedIds", {b}}}).dump()).status, 200);
    EXPECT_TRUE(stored("b.epub")) << "the discard judged other bytes";

    replace_dropped("a.epub", a_new);
    const auto scan = post("/rescan", "");
    EXPECT_EQ(scan.body["message"], "Bookdrop scan: 2 new files, 0 skipped, 1 discarded (object gone)");
    EXPECT_EQ(status_of(a), "DISCARDED");
    const auto a2 = newest_id("a.epub"), b2 = newest_id("b.epub");
    EXPECT_EQ(s->scalar("SELECT file_size FROM bookdrop_file WHERE id = " + std::to_string(a2)), size_of(a_new));
    EXPECT_EQ(s->scalar("SELECT file_size FROM bookdrop_file WHERE id = " + std::to_string(b2)), size_of(b_new));
    const auto done = post("/imports/finalize",
                           nlohmann::json({{"files", {{{"fileId", a2}, {"libraryId", library}}, {{"fileId", b2}, {"libraryId", library}}}}}).dump());
    ASSERT_EQ(done.body["successfullyImported"], 2) << done.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file WHERE current_hash = '" + core::blob::sha256_file_hex(a_new.string()) + "'"), 1);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file WHERE current_hash = '" + core::blob::sha256_file_hex(b_new.string()) + "'"), 1);
}

// A library scan's listing taken, then each write lands before the scan judges by it: a book
// uploaded, a waiting file finalized into a book, a payload written back. The scan reports none
// of them missing, and nor does the next one.
TEST_P(BookdropApi, ALibraryScanJudgesNoWriteThatLandsAfterItsListing) {
    auto& rt = s->app.runtime();
    const auto& blob = *s->app.state().blob;
    const auto rewritten = upload_book(variant(kBooks / "calibre2.epub", "rewritten"));
    drop("waiting.epub", variant(kBooks / "pandoc3.epub", "waiting"));
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto waiting = newest_id("waiting.epub");
    const auto lib = *rt.block_on(
        s->app.db().read([this](core::db::Connection& c) { return core::repository::library::find_by_id(c, library); }));
    const auto before = *s->text("SELECT object_key FROM book_file WHERE id = " + std::to_string(rewritten));

    const auto listing = rt.block_on(media::scan::list_book_objects(blob));
    upload_book(variant(kBooks / "pandoc3.epub", "uploaded"));
    finalize(waiting);
    write_back(rewritten);
    ASSERT_NE(*s->text("SELECT object_key FROM book_file WHERE id = " + std::to_string(rewritten)), before);

    for (const char* scan : {"held", "next"}) {
        SCOPED_TRACE(scan);
        const auto report = rt.block_on(media::scan::reconcile_library_files(
            s->app.db(), lib, blob, std::string_view(scan) == "held" ? listing : rt.block_on(media::scan::list_book_objects(blob))));
        EXPECT_EQ(report.files_awaiting_confirmation, 0u)
            << (report.awaiting_files.empty() ? std::string() : report.awaiting_files[0].second);
        EXPECT_EQ(report.books_deleted, 0u);
        EXPECT_EQ(report.errors, 0u);
        EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file_missing"), 0);
    }
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book WHERE COALESCE(deleted, 0) = 0"), 3);
    for (const auto& [key, held] : named_payloads()) EXPECT_TRUE(held) << key;
}

INSTANTIATE_TEST_SUITE_P(Backends, BookdropApi, ::testing::Values(BookdropBackend::Local, BookdropBackend::S3),
                         [](const auto& info) { return info.param == BookdropBackend::Local ? "Local" : "S3"; });

// The bookdrop scan held between its listing and its judgement (the store stalls its read of a
// new file) while each write lands: an upload, a file put there by another program, a
// finalize, a discard and a replacement. The scan judges only what its listing saw; the next
// one takes in what landed.
class BookdropSweeps : public BookdropApi {
protected:
    core::blob::StoreSettings bucket() override {
        proxy = std::make_unique<core::blob::testing::S3FaultProxy>(peer->endpoint());
        auto settings = peer->settings(prefix);
        settings.endpoint = proxy->endpoint();
        settings.retry_initial_backoff = std::chrono::milliseconds(1);
        return settings;
    }
    void TearDown() override {
        if (proxy) proxy->clear();
    }
    std::unique_ptr<core::blob::testing::S3FaultProxy> proxy;
};

TEST_P(BookdropSweeps, AScanJudgesNoWriteThatLandsAfterItsListing) {
    for (const char* name : {"finalized", "discarded", "replaced"}) {
        drop(std::string(name) + ".epub", variant(kBooks / "calibre2.epub", name));
    }
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto finalized = newest_id("finalized.epub"), discarded = newest_id("discarded.epub"),
               replaced = newest_id("replaced.epub");
    drop("slow.epub", variant(kBooks / "pandoc3.epub", "slow"));
    proxy->set_rules(nlohmann::json::array({{{"method", "GET"}, {"key", prefix + "/bookdrop/slow.epub"}, {"action", "stall"}}}).dump());
    Answer held;
    std::thread scanning([&] { held = post("/rescan", ""); });
    ASSERT_TRUE(proxy->wait_stalled(1));

    const auto uploaded = s->form("/api/v1/files/upload/bookdrop", s->manager,
                                  {"file=@" + variant(kBooks / "pandoc3.epub", "uploaded").string() + ";filename=uploaded.epub"});
    EXPECT_EQ(uploaded.status, 200) << uploaded.text;
    drop("late.epub", variant(kBooks / "pandoc3.epub", "late"));
    const auto done = post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", finalized}, {"libraryId", library}}}}}).dump());
    EXPECT_EQ(done.body["successfullyImported"], 1) << done.text;
    EXPECT_EQ(post("/files/discard", nlohmann::json({{"selectedIds", {discarded}}}).dump()).status, 200);
    replace_dropped("replaced.epub", variant(kBooks / "pandoc3.epub", "replacement"));
    proxy->clear();
    scanning.join();

    ASSERT_EQ(held.status, 200) << held.text;
    EXPECT_EQ(held.body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_EQ(status_of(newest_id("uploaded.epub")), "PENDING_REVIEW") << "answered 200 while the scan was held";
    EXPECT_EQ(status_of(finalized), "FINALIZED");
    EXPECT_EQ(status_of(replaced), "PENDING_REVIEW") << "the listing showed its bytes";
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE file_name = 'late.epub'"), 0) << "the listing predates it";
    EXPECT_FALSE(stored("discarded.epub"));

    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 2 new files, 0 skipped, 1 discarded (object gone)");
    EXPECT_EQ(status_of(newest_id("uploaded.epub")), "PENDING_REVIEW");
    EXPECT_EQ(status_of(newest_id("late.epub")), "PENDING_REVIEW");
    EXPECT_EQ(status_of(replaced), "DISCARDED");
    EXPECT_EQ(status_of(newest_id("replaced.epub")), "PENDING_REVIEW");
    EXPECT_TRUE(stored("uploaded.epub"));
}

// Two finalizes of one file at once, the first held while it reads the file, and a discard
// beside them: the second finalize waits for the first and finds the file finalized, the discard
// leaves the file being finalized alone. One book, the row FINALIZED, its bytes kept.
TEST_P(BookdropSweeps, TwoFinalizesOfOneFileAtOnceMakeOneBook) {
    auto other = s->call("POST", "/api/v1/libraries", s->admin, R"({"name":"Other","paths":[{"path":"/other"}]})");
    ASSERT_EQ(other.status, 201) << other.text;
    const std::int64_t second = other.body["id"];
    drop("twice.epub", kBooks / "calibre2.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto file = newest_id("twice.epub");
    proxy->set_rules(nlohmann::json::array({{{"method", "GET"}, {"key", prefix + "/bookdrop/twice.epub"}, {"action", "stall"}}}).dump());
    const auto finalize_into = [&](std::int64_t into) {
        return post("/imports/finalize", nlohmann::json({{"files", {{{"fileId", file}, {"libraryId", into}}}}}).dump(), s->admin);
    };
    Answer first, later;
    std::thread one([&] { first = finalize_into(library); });
    ASSERT_TRUE(proxy->wait_stalled(1));
    std::thread two([&] { later = finalize_into(second); });
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return service::bookdrop::intake_turn_users(file) == 2; }));
    EXPECT_EQ(post("/files/discard", nlohmann::json({{"selectedIds", {file}}}).dump()).status, 200);
    proxy->clear();
    one.join();
    two.join();
    EXPECT_EQ(first.body["successfullyImported"], 1) << first.text;
    EXPECT_EQ(later.body["failed"], 1) << later.text;
    EXPECT_EQ(later.body["results"][0]["message"], "Not waiting for review: the file was finalized already") << later.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(status_of(file), "FINALIZED");
    EXPECT_TRUE(stored("twice.epub"));
    EXPECT_EQ(service::bookdrop::intake_turn_users(file), 0u);
}

// Two rescans at once, the first held while it reads a new file: the second waits for it rather
// than read the file too, and then finds the file registered. The store is asked for the file's
// bytes once.
TEST_P(BookdropSweeps, TwoScansAtOnceReadEachNewFileOnce) {
    drop("once.epub", kBooks / "calibre2.epub");
    proxy->set_rules(nlohmann::json::array({{{"method", "GET"}, {"key", prefix + "/bookdrop/once.epub"}, {"action", "stall"}}}).dump());
    Answer first, second;
    std::thread one([&] { first = post("/rescan", ""); });
    ASSERT_TRUE(proxy->wait_stalled(1));
    std::thread two([&] { second = post("/rescan", "", s->admin); });
    ASSERT_TRUE(folioark::testing::comes_to_hold([] { return service::tasks::bookdrop_scans_waiting() == 1; }));
    EXPECT_EQ(proxy->hits(0), 1);
    proxy->clear();
    one.join();
    two.join();
    EXPECT_EQ(first.body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)") << first.text;
    EXPECT_EQ(second.body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)") << second.text;
    EXPECT_EQ(waiting_count(), 1);
    EXPECT_EQ(service::tasks::bookdrop_scans_waiting(), 0u);
}

// A listing that fails part way (a store whose pages never end) judges nothing: no new file is
// registered, no file gone is noted or discarded. The whole listing, once it reads again, does both.
TEST_P(BookdropSweeps, AListingThatFailsPartWayJudgesNothing) {
    drop("kept.epub", variant(kBooks / "calibre2.epub", "kept"));
    drop("gone.epub", variant(kBooks / "pandoc3.epub", "gone"));
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto gone = newest_id("gone.epub");
    remove_dropped("gone.epub");
    drop("new.epub", variant(kBooks / "pandoc3.epub", "new"));
    proxy->set_rules(nlohmann::json::array({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "loop_token"}}}).dump());
    for (int look = 0; look < 2; ++look) {
        const auto failed = post("/rescan", "");
        EXPECT_EQ(failed.status, 502) << failed.text;
        EXPECT_EQ(failed.body["message"], "Storage backend error") << failed.text;
    }
    proxy->clear();
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE file_name = 'new.epub'"), 0);
    EXPECT_FALSE(s->text("SELECT missing_since FROM bookdrop_file WHERE id = " + std::to_string(gone)).has_value());
    EXPECT_EQ(waiting_count(), 2);

    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_TRUE(s->text("SELECT missing_since FROM bookdrop_file WHERE id = " + std::to_string(gone)).has_value());
    age_missing();
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 1 discarded (object gone)");
    EXPECT_EQ(status_of(gone), "DISCARDED");
}

// A listing that lacks files the store holds (a lagging or faulty listing): a file it lacks is
// kept however long, its note cleared once the store is asked; a listing that lacks every file
// judges none, whatever the notes say.
TEST_P(BookdropSweeps, AListingThatLacksStoredFilesDiscardsNone) {
    drop("a.epub", variant(kBooks / "calibre2.epub", "a"));
    drop("b.epub", variant(kBooks / "pandoc3.epub", "b"));
    ASSERT_EQ(post("/rescan", "").status, 200);
    const std::pair<const char*, std::vector<std::string>> listings[] = {
        {"one file left out", {prefix + "/bookdrop/a.epub"}},
        {"every file left out", {prefix + "/bookdrop/"}},
    };
    for (const auto& [how, keys] : listings) {
        SCOPED_TRACE(how);
        proxy->set_rules(nlohmann::json::array({{{"method", "GET"}, {"query", "list-type=2"}, {"action", "drop_keys"}, {"keys", keys}}}).dump());
        for (int look = 0; look < 2; ++look) {
            s->app.exec("UPDATE bookdrop_file SET missing_since = datetime('now', '-16 minutes')");
            EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
        }
        proxy->clear();
        EXPECT_EQ(waiting_count(), 2);
    }
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file WHERE missing_since IS NOT NULL"), 0);
}

// Every DELETE refused: a discard keeps nothing waiting and leaves the bytes it judged retired,
// never offered again, for the collection to take once the window has passed; other bytes
// dropped under the name later are a new file.
TEST_P(BookdropSweeps, ADiscardTheStoreRefusesIsRetiredWithItsBytes) {
    const auto kept = variant(kBooks / "calibre2.epub", "kept");
    drop("kept.epub", kept);
    ASSERT_EQ(post("/rescan", "").status, 200);
    proxy->set_rules(R"([{"method":"DELETE","action":"status","status":500,"code":"InternalError"}])");
    ASSERT_EQ(post("/files/discard", nlohmann::json({{"selectedIds", {newest_id("kept.epub")}}}).dump()).status, 200);
    proxy->clear();
    EXPECT_TRUE(stored("kept.epub"));
    EXPECT_EQ(s->scalar("SELECT size FROM retired_object WHERE object_key = 'bookdrop/kept.epub'"), size_of(kept));
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 0 skipped, 0 discarded (object gone)");
    gc();
    EXPECT_TRUE(stored("kept.epub")) << "retired, within the window";
    s->app.exec("UPDATE retired_object SET retired_at = retired_at - 31 * 86400");
    age_dropped("kept.epub", std::chrono::hours(32 * 24));
    const auto summary = gc();
    EXPECT_FALSE(stored("kept.epub")) << summary;
    drop("kept.epub", kBooks / "pandoc3.epub");
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
}

// Every DELETE refused: a file's deletion answers what the store kept, and the next collection
// takes it at once, as what a user deleted.
TEST_P(BookdropSweeps, AFileDeletionTheStoreRefusesIsLeftToTheNextCollection) {
    const auto uploaded = s->form("/api/v1/files/upload", s->manager,
                                  {"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path),
                                   "file=@" + (kBooks / "calibre2.epub").string()});
    ASSERT_EQ(uploaded.status, 204) << uploaded.text;
    const auto book = s->scalar("SELECT book_id FROM book_file");
    const auto file = s->scalar("SELECT id FROM book_file");
    const auto key = *s->text("SELECT object_key FROM book_file");
    proxy->set_rules(R"([{"method":"DELETE","action":"status","status":500,"code":"InternalError"}])");
    const auto deleted = s->call("DELETE", "/api/v1/books/" + std::to_string(book) + "/files/" + std::to_string(file), s->manager);
    proxy->clear();
    ASSERT_EQ(deleted.status, 200) << deleted.text;
    EXPECT_NE(deleted.body["message"].get<std::string>().find("the next orphan collection removes"), std::string::npos)
        << deleted.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file"), 0);
    EXPECT_TRUE(s->app.runtime().block_on(s->app.state().blob->exists(key)));
    const auto summary = gc();
    EXPECT_FALSE(s->app.runtime().block_on(s->app.state().blob->exists(key))) << summary;
    EXPECT_EQ(summary.find("younger than"), std::string::npos) << summary;
}

// The collection held in its first listing, with no grace (as a restore's pass runs it), while
// each write lands: a book uploaded (its payload, cover and thumbnail), a waiting file
// finalized, a payload written back, a file uploaded to the bookdrop. Without a grace only the
// view's start and the writes in flight keep them (the store may date in whole seconds): the
// pass judges none an orphan, and the next pass neither.
TEST_P(BookdropSweeps, ACollectionJudgesNoWriteThatLandsAfterItsListing) {
    const auto rewritten = upload_book(variant(kBooks / "calibre2.epub", "rewritten"));
    drop("waiting.epub", variant(kBooks / "pandoc3.epub", "waiting"));
    ASSERT_EQ(post("/rescan", "").status, 200);
    const auto waiting = newest_id("waiting.epub");
    gc();  // the store claimed, so that the listing held is the pass's own
    proxy->set_rules(R"([{"method":"GET","query":"books","action":"stall","times":1}])");
    LogCapture logs;
    std::string first;
    std::thread collecting([&] { first = gc(std::chrono::seconds(0)); });
    ASSERT_TRUE(proxy->wait_stalled(1));

    upload_book(variant(kBooks / "pandoc3.epub", "uploaded"));
    finalize(waiting);
    write_back(rewritten);
    const auto dropped = s->form("/api/v1/files/upload/bookdrop", s->manager,
                                 {"file=@" + variant(kBooks / "calibre2.epub", "dropped").string() + ";filename=dropped.epub"});
    EXPECT_EQ(dropped.status, 200) << dropped.text;
    proxy->clear();
    collecting.join();
    // Judged by the rule, not saved by the look just before a delete.
    for (const auto& event : logs.with_field("message", "Orphan recorded meanwhile; kept")) {
        ADD_FAILURE() << "judged an orphan: " << event.fields.at("key");
    }

    const auto nothing_taken = [&](const std::string& pass) {
        SCOPED_TRACE(pass);
        for (const auto& [key, held] : named_payloads()) EXPECT_TRUE(held) << key;
        EXPECT_TRUE(stored("dropped.epub"));
    };
    nothing_taken(first);
    nothing_taken(gc(std::chrono::seconds(0)));
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file"), 3);
}

// A finalized file's retirement aged past the window, the collection held just before it
// deletes the retired bytes while a program puts other bytes under the name: those stay.
TEST_P(BookdropSweeps, ACollectionDeletesOnlyTheRetiredBytesItListed) {
    drop("book.epub", kBooks / "calibre2.epub");
    ASSERT_EQ(post("/rescan", "").status, 200);
    finalize(newest_id("book.epub"));
    gc();  // the store claimed, the file within the window: the HEAD held below is the pass's own
    s->app.exec("UPDATE retired_object SET retired_at = retired_at - 31 * 86400");
    age_dropped("book.epub", std::chrono::hours(32 * 24));
    proxy->set_rules(nlohmann::json::array({{{"method", "HEAD"}, {"key", prefix + "/bookdrop/book.epub"},
                                             {"action", "stall"}, {"times", 1}}}).dump());
    std::string summary;
    std::thread collecting([&] { summary = gc(); });
    ASSERT_TRUE(proxy->wait_stalled(1));
    replace_dropped("book.epub", kBooks / "pandoc3.epub");
    proxy->clear();
    collecting.join();
    EXPECT_TRUE(stored("book.epub")) << summary;
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 1 new files, 0 skipped, 0 discarded (object gone)");
}

INSTANTIATE_TEST_SUITE_P(Backends, BookdropSweeps, ::testing::Values(BookdropBackend::S3),
                         [](const auto&) { return "S3"; });

}  // namespace
}  // namespace folioark::api::testing
