// Every road of file work that a user's request starts takes that user's share of the pool: with
// one user's share held whole by jobs of theirs (as a loop over a costly file holds it), that
// user's next request on each road is answered 503 and leaves nothing behind, while another
// user's request on the same road, and their read of a file, are answered at once. Over real
// HTTP (curl) against the served application, with its catalogue file and local store.

#include "../libraries/api_client.hpp"

#include "core/blob/recorded_object.hpp"
#include "support/held_file_share.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBooks = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books";
constexpr const char* kBusy = "Too many files are being read at once; try again shortly";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileWorkShares : public ::testing::Test {
protected:
    void SetUp() override {
        auto lib = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Shared","paths":[{"path":"/shared"}]})");
        ASSERT_EQ(lib.status, 201) << lib.text;
        library = lib.body["id"];
        path = lib.body["paths"][0]["id"];
        const std::vector<std::string> rights{"permission_upload", "permission_manipulate_library",
                                              "permission_edit_metadata", "permission_access_bookdrop"};
        looping_id = s.app.add_user("looping", rights);
        looping = s.app.token_for(looping_id, "looping");
        other_id = s.app.add_user("other", rights);
        other = s.app.token_for(other_id, "other");
        for (const auto id : {looping_id, other_id}) {
            s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(id) + ", " +
                       std::to_string(library) + ")");
        }
        // A book of the other user's with its file, cover and thumbnail, for the roads that
        // work on a catalogued book.
        const auto made = s.form("/api/v1/files/upload", other, ids({"file=@" + (kBooks / "calibre2.epub").string()}));
        ASSERT_EQ(made.status, 204) << made.text;
        book = s.scalar("SELECT id FROM book");
    }

    std::vector<std::string> ids(std::vector<std::string> fields) const {
        fields.push_back("libraryId=" + std::to_string(library));
        fields.push_back("pathId=" + std::to_string(path));
        return fields;
    }
    std::string book_path(const std::string& rest) const { return "/api/v1/books/" + std::to_string(book) + rest; }

    ServedApp s;
    std::int64_t library = 0, path = 0, book = 0, looping_id = 0, other_id = 0;
    std::string looping, other;
};

TEST_F(FileWorkShares, EachRoadTakesItsUsersShareWhileAnotherUsersWorkGoesOn) {
    // A picture that is no book's cover yet: a 40x60 PNG of one colour.
    const fs::path cover = s.app.dir() / "teal.png";
    const auto drawn = run_process({"python3", "-c",
                                    "import struct,zlib,sys\n"
                                    "def chunk(t,b): return struct.pack('>I',len(b))+t+b+struct.pack('>I',zlib.crc32(t+b))\n"
                                    "rows=b''.join(b'\\0'+b'\\x10\\x80\\x80'*40 for _ in range(60))\n"
                                    "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',40,60,8,2,0,0,0))"
                                    "+chunk(b'IDAT',zlib.compress(rows))+chunk(b'IEND',b'')\n"
                                    "open(sys.argv[1],'wb').write(png)\n",
                                    cover.string()});
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    struct Road {
        const char* name;
        std::function<Answer(const std::string& token)> ask;
        int answered;
        // What the refused request would have written, read before and after it.
        std::string footprint;
        // Run before the looping user asks: puts back what the road then has to make.
        std::function<void()> prepare = {};
    };
    const std::vector<Road> roads = {
        {"an upload into a library",
         [&](const std::string& t) { return s.form("/api/v1/files/upload", t, ids({"file=@" + (kBooks / "pandoc3.epub").string()})); },
         204, "SELECT COUNT(*) FROM book"},
        {"a further file of a book",
         [&](const std::string& t) {
             return s.form(book_path("/files"), t, {"file=@" + (kBooks / "calibre.fb2").string(), "isBook=true"});
         },
         200, "SELECT COUNT(*) FROM book_file"},
        {"a bookdrop upload",
         [&](const std::string& t) {
             return s.form("/api/v1/files/upload/bookdrop", t, {"file=@" + (kBooks / "calibre.mobi").string()});
         },
         200, "SELECT COUNT(*) FROM bookdrop_file"},
        {"a bookdrop rescan reading a new intake file",
         [&](const std::string& t) { return s.call("POST", "/api/v1/bookdrop/rescan", t); }, 200,
         "SELECT COUNT(*) FROM bookdrop_file",
         [&] {
             s.app.runtime().block_on(core::blob::Unrecorded::put_bytes(*s.app.state().blob, "bookdrop/Dropped.azw3",
                                                                        read_file(kBooks / "calibre.azw3")));
         }},
        {"a cover upload",
         [&](const std::string& t) { return s.form(book_path("/metadata/cover/upload"), t, {"file=@" + cover.string()}); },
         200, "SELECT book_cover_hash FROM book WHERE id = " + std::to_string(book)},
        {"a cover regenerated from the book's file",
         [&](const std::string& t) { return s.call("POST", book_path("/regenerate-cover"), t); }, 200,
         "SELECT book_cover_hash FROM book WHERE id = " + std::to_string(book)},
        {"a thumbnail cut again from its cover",
         [&](const std::string& t) { return s.call("GET", "/api/v1/media/book/" + std::to_string(book) + "/thumbnail", t); },
         200, "SELECT COUNT(*) FROM stored_object WHERE object_key LIKE 'thumbnails/%'",
         [&] { s.app.exec("DELETE FROM stored_object WHERE object_key LIKE 'thumbnails/%'"); }},
        {"a read of a file's metadata",
         [&](const std::string& t) { return s.call("GET", book_path("/file-metadata"), t); }, 200, ""},
    };

    const folioark::testing::HeldFileShare held(s.app.runtime(), looping_id);
    ASSERT_TRUE(held.filled()) << "the looping user's jobs never took their whole share";
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        if (road.prepare) road.prepare();
        const auto footprint = [&] { return s.text("SELECT CAST((" + road.footprint + ") AS TEXT)"); };
        const auto before = road.footprint.empty() ? std::optional<std::string>() : footprint();
        const auto refused = road.ask(looping);
        EXPECT_EQ(refused.status, 503) << refused.text.substr(0, 300);
        EXPECT_EQ(refused.text.substr(0, 200), kBusy);
        if (!road.footprint.empty()) {
            EXPECT_EQ(footprint(), before) << "the refused request left something";
        }
        const auto answered = road.ask(other);
        EXPECT_EQ(answered.status, road.answered) << answered.text.substr(0, 300);
        if (!road.footprint.empty() && road.answered / 100 == 2) {
            EXPECT_NE(footprint(), before) << "the other user's request did its work";
        }
    }
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM bookdrop_file WHERE file_name = 'Dropped.azw3'"), 1);
}

}  // namespace
}  // namespace folioark::api::testing
