// The bookdrop routes against the served application on a local directory and on s3rver,
// with awscli as the independent client that drops files into the intake prefix: rescan,
// counters, listing, bulk edit, pattern extraction, discard and finalize.

#include "../libraries/api_client.hpp"

#include "core/blob/s3rver_peer.hpp"
#include "support/peer.hpp"

#include <filesystem>
#include <fstream>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using core::blob::testing::S3rverPeer;

const fs::path kBooks = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books";

enum class Backend { Local, S3 };

class BookdropApi : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        std::optional<core::blob::StoreSettings> store;
        if (GetParam() == Backend::S3) {
            std::string why;
            peer = S3rverPeer::get(&why);
            if (!peer) FOLIOARK_PEER_MISSING(why);
            prefix = "bookdrop-" + crypto::uuid_v4();
            store = peer->settings(prefix);
        }
        s = std::make_unique<ServedApp>(store);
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
    void remove_dropped(const std::string& name) {
        if (peer) {
            peer->aws("delete-object --bucket " + std::string(S3rverPeer::kBucket) + " --key '" + prefix + "/bookdrop/" + name + "'");
        } else {
            fs::remove(s->app.dir() / "store" / "bookdrop" / name);
        }
    }
    Answer post(const std::string& path, const std::string& body, const std::string& token = "") {
        return s->call("POST", "/api/v1/bookdrop" + path, token.empty() ? s->manager : token, body);
    }
    std::int64_t row_id(const std::string& name) {
        return s->scalar("SELECT id FROM bookdrop_file WHERE file_name = '" + name + "'");
    }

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
    EXPECT_EQ(post("/rescan", "").body["message"], "Bookdrop scan: 0 new files, 1 skipped, 1 discarded (object gone)");
    EXPECT_EQ(s->text("SELECT status FROM bookdrop_file WHERE file_name = 'Saltglass.epub'"), "DISCARDED");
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
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(tagged)),
              R"({"format":"EPUB","title":"Zure Zerer; Ziruv Uru - Saltglass"})");

    auto stored = post("/files/extract-pattern",
                       nlohmann::json({{"pattern", "{Authors} - {Title}"}, {"selectedIds", {tagged, 999}}}).dump());
    EXPECT_EQ(stored.body["totalFiles"], 2);
    EXPECT_EQ(stored.body["results"].size(), 1u);
    EXPECT_EQ(stored.body["results"][0]["extractedMetadata"],
              nlohmann::json({{"authors", {"Zure Zerer", "Ziruv Uru"}}, {"title", "Saltglass"}}));
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(tagged)),
              R"({"authors":["Zure Zerer","Ziruv Uru"],"format":"EPUB","title":"Saltglass"})");
    EXPECT_EQ(post("/files/extract-pattern", R"({"pattern":"  "})").body["message"], "Pattern must not be empty");

    auto edit = post("/files/bulk-edit", nlohmann::json({{"selectedIds", {tagged, tagged, 999}},
                                                         {"mergeArrays", true},
                                                         {"fields", {{"authors", {"B", "Zure Zerer", "B"}}, {"series", nullptr}}},
                                                         {"enabledFields", {"authors", "series"}}})
                                             .dump());
    EXPECT_EQ(edit.body, nlohmann::json({{"totalFiles", 3}, {"successfullyUpdated", 2}, {"failed", 1}}));
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(tagged)),
              R"({"authors":["Zure Zerer","Ziruv Uru","B"],"format":"EPUB","title":"Saltglass"})");
    post("/files/bulk-edit", nlohmann::json({{"selectedIds", {plain}}, {"metadata", {{"series", nullptr}}}}).dump());
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file WHERE id = " + std::to_string(plain)),
              R"({"format":"EPUB","series":null,"title":"Plain"})");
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
    EXPECT_FALSE(s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/Saltglass.epub")));
    EXPECT_TRUE(s->app.runtime().block_on(s->app.state().blob->exists("bookdrop/Copy.epub")));

    auto defaults = post("/imports/finalize", R"({"selectAll":true})");
    EXPECT_EQ(defaults.body["totalFiles"], 2);
    EXPECT_EQ(defaults.body["results"][0]["message"], "No library assignment provided");
    EXPECT_EQ(post("/imports/finalize", "{}").body["totalFiles"], 0);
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

INSTANTIATE_TEST_SUITE_P(Backends, BookdropApi, ::testing::Values(Backend::Local, Backend::S3),
                         [](const auto& info) { return info.param == Backend::Local ? "Local" : "S3"; });

}  // namespace
}  // namespace folioark::api::testing
