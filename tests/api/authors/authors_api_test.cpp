// The authors routes over real HTTP on the generated catalogue: lists that count only the
// books the caller may see, lookups, hand edits, photos (uploaded, and downloaded from a
// loopback image host, with addresses inside the server's networks refused) and deletion.

#include "../browse/catalogue.hpp"

#include "api/response/record_pieces.hpp"
#include "core/blob/blob_store.hpp"
#include "platform/http_client/child_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

class AuthorsApi : public Catalogue {
protected:
    void SetUp() override {
        Catalogue::SetUp();
        editor_id = app.add_user("editor", {"permission_edit_metadata"});
        editor = app.token_for(editor_id, "editor");
        deleter = app.token_for(app.add_user("deleter", {"permission_delete_book"}), "deleter");
        app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(editor_id) + ", 1)");
        // A 300 x 300 PNG written by Python's zlib, and a page that only claims to be one.
        const auto r = run_process(
            {"python3", "-c",
             "import struct,zlib,sys\n"
             "def chunk(t,b): return struct.pack('>I',len(b))+t+b+struct.pack('>I',zlib.crc32(t+b)&0xffffffff)\n"
             "w=h=300\n"
             "rows=b''.join(b'\\0'+b''.join(bytes([x%256,y%256,128]) for x in range(w)) for y in range(h))\n"
             "ihdr=struct.pack('>IIBBBBB',w,h,8,2,0,0,0)\n"
             "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',ihdr)+chunk(b'IDAT',zlib.compress(rows))+chunk(b'IEND',b''))\n",
             (app.dir() / "photo.png").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::ofstream(app.dir() / "notes.txt") << "just some text";
    }

    Answer upload(const std::string& author, const std::string& token, const std::vector<std::string>& form) {
        std::vector<std::string> extra;
        for (const auto& f : form) extra.insert(extra.end(), {"-F", f});
        return call("POST", "/api/v1/authors/" + author + "/photo/upload", token, extra);
    }

    Answer put(const std::string& path, const std::string& token, const std::string& body) {
        return call("PUT", path, token, {"-H", "Content-Type: application/json", "--data-binary", body});
    }

    // An object written as an older version wrote it: under its name, without a record.
    void put_raw(const std::string& key, const std::string& bytes) {
        app.runtime().block_on(core::blob::Unrecorded::put_bytes(*app.state().blob, key, bytes));
    }
    // A small JPEG made by ImageMagick from the PNG above.
    std::string test_jpeg() {
        const auto out = app.dir() / "photo.jpg";
        const auto r = run_process({"convert", (app.dir() / "photo.png").string(), "-resize", "100x150", out.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::int64_t editor_id = 0;
    std::string editor, deleter;
};

TEST_F(AuthorsApi, ListsCountOnlyTheBooksTheCallerMaySee) {
    const auto expected = python_json(R"PY(
print(json.dumps({str(a): n for a, n in db.execute("SELECT a.id, (SELECT COUNT(*) FROM book_metadata_author_mapping am JOIN book b ON b.id = am.book_id WHERE am.author_id = a.id AND b.deleted = 0 AND b.library_id IN (1, 2)) FROM author a")}))
)PY");
    // The plain list ignores paging; an author without a book the member may see (the
    // lonely one) is not his to see.
    const auto list = get("/api/v1/authors?page=3&size=1", member);
    ASSERT_EQ(list.status, 200) << list.text;
    ASSERT_EQ(list.body.size(), 20u);
    for (const auto& a : list.body) {
        EXPECT_EQ(a["bookCount"], expected[std::to_string(a["id"].get<int>())]) << a;
        EXPECT_FALSE(a["hasPhoto"].get<bool>());
    }
    EXPECT_EQ(get("/api/v1/authors", outsider).body, nlohmann::json::array());
    EXPECT_EQ(get("/api/v1/authors", admin).body.size(), 21u);

    const auto top = get("/api/v1/authors/page?sort=-bookCount&size=3&include_empty=%20false%20", member);
    ASSERT_EQ(top.status, 200) << top.text;
    EXPECT_EQ(top.body["page"]["totalElements"], 20);
    EXPECT_EQ(top.body["page"]["totalPages"], 7);
    std::int64_t last = std::numeric_limits<std::int64_t>::max();
    for (const auto& a : top.body["content"]) {
        EXPECT_LE(a["bookCount"].get<std::int64_t>(), last);
        last = a["bookCount"];
        EXPECT_EQ(a["bookCount"], expected[std::to_string(a["id"].get<int>())]);
        const auto books = a["bookCount"].get<double>(), read = a["readCount"].get<double>();
        EXPECT_EQ(a["readingProgress"], static_cast<std::int64_t>(std::lround(read / books * 100)));
    }
    EXPECT_EQ(get("/api/v1/authors/page?author_query=lonely", member).body["content"].size(), 0u);
    const auto lonely = get("/api/v1/authors/page?author_query=lonely", admin);
    ASSERT_EQ(lonely.body["content"].size(), 1u);
    EXPECT_EQ(lonely.body["content"][0]["readStatus"], "unread");
    EXPECT_EQ(lonely.body["content"][0]["bookCount"], 0);
    EXPECT_TRUE(lonely.body["content"][0]["avgPersonalRating"].is_null());
    EXPECT_EQ(get("/api/v1/authors/page?size=500", member).body["page"]["size"], 200);
    EXPECT_EQ(get("/api/v1/authors/page?photo=has", member).body["page"]["totalElements"], 0);
}

// The whole list of a catalogue with thousands of authors, a quarter of them with long names (so
// a piece often ends inside a step of records, which is then built again from there): the array it always was, every author once in
// the list's order, read a step at a time by a walk of the sort index
// and sent in pieces of about 256 KiB (one entry more at most), so what one request holds does
// not grow with the list. The page endpoint's sorts walk the same authors.
TEST_F(AuthorsApi, TheWholeListGoesOutInPiecesWithEveryAuthorInItsOrder) {
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
             "INSERT INTO author (name, sort_name) SELECT printf('%s Many %04d ', CASE i % 3 WHEN 0 THEN 'aa' WHEN 1 THEN "
             "'AA' ELSE 'Ab' END, i) || substr('" + std::string(1000, 'n') + "', 1, CASE WHEN i % 4 = 0 THEN 1000 ELSE 10 END), CASE WHEN i % 2 = 0 THEN NULL ELSE "
             "printf('%s many', CASE i % 3 WHEN 0 THEN 'aa' WHEN 1 THEN 'AA' ELSE 'Ab' END) END FROM n");
    // Every other one of them writes a book the member may see, the rest a book he may not.
    app.exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT CASE WHEN id % 2 = 0 THEN 1 ELSE 3 "
             "END, id FROM author WHERE name LIKE '% Many %'");
    const auto expected = [&](bool everyone) {
        return python_json(std::string(R"PY(
everyone = )PY") + (everyone ? "True" : "False") + R"PY(
rows = db.execute("SELECT a.id, COALESCE(a.sort_name, a.name) FROM author a WHERE ? OR EXISTS (SELECT 1 FROM book_metadata_author_mapping am JOIN book b ON b.id = am.book_id WHERE am.author_id = a.id AND b.deleted = 0 AND b.library_id IN (1, 2))", (everyone,)).fetchall()
key = lambda r: ((r[1] or '').encode().lower(), r[0]) if r[1] is not None else (b'', r[0] - 10**12)
print(json.dumps([r[0] for r in sorted(rows, key=key)]))
)PY");
    };
    for (const auto& [who, token, everyone] :
         {std::tuple{"an administrator", admin, true}, std::tuple{"a member", member, false}}) {
        SCOPED_TRACE(who);
        response::reset_record_piece_meter();
        const auto list = get("/api/v1/authors", token);
        ASSERT_EQ(list.status, 200) << list.text.substr(0, 200);
        const auto meter = response::record_piece_meter();
        std::vector<std::int64_t> ids;
        std::size_t entry = 0;
        for (const auto& a : list.body) {
            ids.push_back(a["id"].get<std::int64_t>());
            entry = std::max(entry, a.dump().size());
        }
        EXPECT_EQ(nlohmann::json(ids), expected(everyone));
        EXPECT_GT(list.text.size(), 4 * 256u * 1024) << "the fixture does not fill several pieces";
        EXPECT_LE(meter.largest_piece, 256u * 1024 + entry + 1024);
        EXPECT_LE(meter.most_held_by_one, 2 * (256u * 1024 + 32 * entry));
        // The page endpoint walks the same list: the page of 200 from 1,000 on, by name.
        const auto page = get("/api/v1/authors/page?size=200&page=5", token);
        ASSERT_EQ(page.status, 200) << page.text.substr(0, 200);
        std::vector<std::int64_t> paged;
        for (const auto& a : page.body["content"]) paged.push_back(a["id"].get<std::int64_t>());
        EXPECT_EQ(paged, std::vector<std::int64_t>(ids.begin() + 1000, ids.begin() + 1200));
        EXPECT_EQ(page.body["page"]["totalElements"], ids.size());
    }
}

TEST_F(AuthorsApi, Lookups) {
    EXPECT_EQ(get("/api/v1/authors/1", member).text,
              R"({"id":1,"name":"Author 01","description":null,"asin":null,"nameLocked":false,"descriptionLocked":false,)"
              R"("asinLocked":false,"photoLocked":false,"hasPhoto":false})");
    const auto missing = get("/api/v1/authors/999", member);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "Author not found");
    EXPECT_EQ(get("/api/v1/authors/abc", member).status, 400);
    EXPECT_EQ(get("/api/v1/authors/by-name?name=aUTHOR%2002", member).body["id"], 2);
    EXPECT_EQ(get("/api/v1/authors/by-name?name=nobody", member).text, "null");
    EXPECT_EQ(get("/api/v1/authors/by-name?name=a&name=b", member).status, 400);
    // Book 7 has two authors; book 2 lies in a library the member may not open; book 50 is deleted.
    EXPECT_EQ(get("/api/v1/authors/book/7", member).body, nlohmann::json::parse(R"(["Author 08","Author 11"])"));
    EXPECT_EQ(get("/api/v1/authors/book/2", member).status, 403);
    EXPECT_EQ(get("/api/v1/authors/book/50", member).status, 404);
    EXPECT_EQ(get("/api/v1/authors/book/9999", admin).body, nlohmann::json::array());
}

TEST_F(AuthorsApi, HandEdits) {
    EXPECT_EQ(put("/api/v1/authors/1", member, R"({"name":"X"})").status, 403);
    const auto taken = put("/api/v1/authors/1", editor, R"({"name":"Author 02","description":"kept?"})");
    EXPECT_EQ(taken.status, 409) << taken.text;
    EXPECT_EQ(get("/api/v1/authors/1", editor).body["description"], nullptr);
    const auto edited = put("/api/v1/authors/1", editor, R"({"name":"Anne Author","description":"","photoLocked":true,"x":1})");
    ASSERT_EQ(edited.status, 200) << edited.text;
    EXPECT_EQ(edited.body["name"], "Anne Author");
    EXPECT_EQ(edited.body["description"], "");
    EXPECT_EQ(edited.body["photoLocked"], true);
    EXPECT_EQ(put("/api/v1/authors/1", editor, R"({"description":null})").body["description"], "");
    EXPECT_EQ(put("/api/v1/authors/999", editor, "{}").status, 404);
    // A key given twice is refused by the body reader.
    EXPECT_EQ(put("/api/v1/authors/1", editor, R"({"name":"a","name":"b"})").status, 422);
    EXPECT_EQ(get("/api/v1/authors/by-name?name=anne%20author", member).body["id"], 1);
}

// The search text of a book holds its authors' names: a rename rewrites it for the author's
// books, so the new name finds them, and a delete drops the name from them.
TEST_F(AuthorsApi, RenameAndDeleteRewriteTheBooksSearchText) {
    const auto book_ids = [&](const std::string& q) {
        std::vector<std::int64_t> ids;
        const auto found = get("/api/v1/search?q=" + q + "&limit=500", admin);
        for (const auto& b : found.body["books"]) ids.push_back(b["id"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto credited = [&] {
        return app.runtime().block_on(app.db().read([](core::db::Connection& c) {
            return c.fetch_all<std::int64_t>(
                "SELECT m.book_id FROM book_metadata_author_mapping m JOIN book b ON b.id = m.book_id "
                "WHERE m.author_id = 1 AND b.deleted = 0 ORDER BY m.book_id");
        }));
    }();
    ASSERT_FALSE(credited.empty());
    ASSERT_EQ(put("/api/v1/authors/1", editor, R"({"name":"Wilhelmina Quorn"})").status, 200);
    EXPECT_EQ(book_ids("Quorn"), credited);
    const auto search = get("/api/v1/search?q=Quorn", admin);
    ASSERT_EQ(search.body["authors"].size(), 1u) << search.text;

    ASSERT_EQ(call("DELETE", "/api/v1/authors", deleter,
                   {"-H", "Content-Type: application/json", "--data-binary", "[1]"}).status, 200);
    EXPECT_TRUE(book_ids("Quorn").empty());
}

TEST_F(AuthorsApi, PhotosAndDeletion) {
    const std::string png = "file=@" + (app.dir() / "photo.png").string();
    EXPECT_EQ(get("/api/v1/authors/book/40", member).body, nlohmann::json::parse(R"(["Author 01"])"));
    EXPECT_EQ(upload("1", member, {png}).status, 403);
    EXPECT_EQ(upload("999", editor, {png}).status, 404);
    const auto none = upload("1", editor, {"title=x"});
    EXPECT_EQ(none.body["message"], "No file provided");
    const auto text = upload("1", editor, {"file=@" + (app.dir() / "notes.txt").string()});
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.body["message"].get<std::string>().rfind("Invalid image: ", 0), 0u) << text.text;
    const auto up = upload("1", editor, {"title=x", png});
    ASSERT_EQ(up.status, 200) << up.text;
    EXPECT_EQ(up.body["message"], "Author photo uploaded");
    EXPECT_EQ(get("/api/v1/authors/1", member).body["hasPhoto"], true);
    const auto with_photo = get("/api/v1/authors/page?photo=has-photo", member);
    ASSERT_EQ(with_photo.body["content"].size(), 1u);
    EXPECT_EQ(with_photo.body["content"][0]["id"], 1);
    EXPECT_EQ(get("/api/v1/authors/page?photo=none", member).body["page"]["totalElements"], 19);

    folioark::testing::ChildProcess server(
        {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", app.dir().string()});
    const auto line = server.wait_for_line("LISTENING");
    const std::string host = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    const auto from_url = [&](const std::string& author, const std::string& url, const std::string& token) {
        return call("POST", "/api/v1/authors/" + author + "/photo/url?url=" + url, token);
    };
    const auto fetched = from_url("2", host + "/file/photo.png", editor);
    ASSERT_EQ(fetched.status, 200) << fetched.text;
    EXPECT_EQ(fetched.body["message"], "Author photo updated from URL");
    EXPECT_EQ(get("/api/v1/authors/2", member).body["hasPhoto"], true);
    struct Row {
        std::string url, message_start;
    };
    // Addresses of the server's own networks are refused before anything is asked of them.
    const std::vector<Row> refused{
        {"http://10.0.0.1/x.png", "Failed to download image: URL resolves to a private/internal address"},
        {"http://169.254.169.254/latest/meta-data", "Failed to download image: URL resolves to a private/internal address"},
        {"http://[::1]:1/x.png", "Failed to download image: URL resolves to a private/internal address"},
        {"file:///etc/passwd", "Failed to download image: "},
        {"nothing", "Failed to download image: "},
        {host + "/status/404", "Invalid image: "},
        {host + "/redirect?to=http://10.1.2.3/x.png", "Failed to download image: URL resolves to a private/internal address"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.url);
        const auto a = from_url("3", row.url, editor);
        EXPECT_EQ(a.status, 400) << a.text;
        EXPECT_EQ(a.body["message"].get<std::string>().rfind(row.message_start, 0), 0u) << a.text;
    }
    EXPECT_EQ(get("/api/v1/authors/3", member).body["hasPhoto"], false);
    put("/api/v1/authors/3", editor, R"({"photoLocked":true})");
    EXPECT_EQ(from_url("3", host + "/file/photo.png", admin).body["message"], "Author photo is locked");
    EXPECT_EQ(from_url("3", host + "/file/photo.png", member).status, 403);

    // Deleting needs the right to delete books; the books stay, without the author.
    EXPECT_EQ(call("DELETE", "/api/v1/authors", editor, {"-H", "Content-Type: application/json", "--data-binary", "[1]"}).status,
              403);
    const auto deleted =
        call("DELETE", "/api/v1/authors", deleter, {"-H", "Content-Type: application/json", "--data-binary", "[1, 1, 999]"});
    ASSERT_EQ(deleted.status, 200) << deleted.text;
    EXPECT_EQ(deleted.body["message"], "Authors deleted");
    EXPECT_EQ(get("/api/v1/authors/1", member).status, 404);
    EXPECT_EQ(get("/api/v1/authors/book/40", member).body, nlohmann::json::array());
    EXPECT_EQ(get("/api/v1/books/page?size=1", member).body["page"]["totalElements"], 196);
    EXPECT_EQ(get("/api/v1/authors/page?photo=has", member).body["page"]["totalElements"], 1);

    const auto unmatched =
        call("POST", "/api/v1/authors/unmatch", editor, {"-H", "Content-Type: application/json", "--data-binary", "[2]"});
    EXPECT_EQ(unmatched.body["message"], "Authors unmatched");
    EXPECT_EQ(get("/api/v1/authors/2", member).body["hasPhoto"], false);
}

// Photos an older version stored without records: taken once they decode as JPEG pictures, so
// the author says it has a photo and the photo is served; bytes that are no such picture leave
// the author without one, never a "has photo" that answers 404.
TEST_F(AuthorsApi, AnOlderVersionsPhotoIsServedOnlyWhenItDecodes) {
    const auto jpeg = test_jpeg();
    struct Row {
        const char* author;
        std::string photo, thumbnail;
        bool served;  // both pictures: what "has photo" says
        int photo_status;
    };
    const Row rows[] = {
        {"4", jpeg, jpeg, true, 200},
        {"5", "not a picture at all", jpeg, false, 404},
        // The photo alone is served; without its thumbnail the author has no photo to show.
        {"6", jpeg, std::string("\xFF\xD8\xFF\xE0 cut short", 14), false, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.author);
        const std::string id = row.author;
        put_raw("authors/" + id + ".jpg", row.photo);
        put_raw("authors/" + id + "_thumb.jpg", row.thumbnail);
    }
    // The listing finds them first, as a client's author page would.
    const auto listed = get("/api/v1/authors/page?photo=has-photo", member);
    std::vector<std::int64_t> with_photo;
    for (const auto& a : listed.body["content"]) with_photo.push_back(a["id"].get<std::int64_t>());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.author);
        const std::string id = row.author;
        EXPECT_EQ(std::count(with_photo.begin(), with_photo.end(), std::stoll(id)), row.served ? 1 : 0);
        EXPECT_EQ(get("/api/v1/authors/" + id, member).body["hasPhoto"], row.served);
        EXPECT_EQ(call("GET", "/api/v1/media/author/" + id + "/photo", member).status, row.photo_status);
        EXPECT_EQ(call("GET", "/api/v1/media/author/" + id + "/thumbnail", member).status, row.served ? 200 : 404);
    }
}

}  // namespace
}  // namespace folioark::api::testing
