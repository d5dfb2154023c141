// The cover, media and sidecar routes over real HTTP (curl) against the assembled application,
// on the local object store and on an S3-compatible one (s3rver): the guard order, uploads of
// pictures made by ImageMagick (and of files that only pretend to be pictures), covers from a
// loopback image host, the picture answers with their negotiation and entity tags, generated
// covers, sidecars read back from the store, and the cover-update events.

#include "../router/app_fixture.hpp"
#include "core/blob/blob_store.hpp"
#include "core/blob/file_hash.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "platform/http_client/child_process.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ImageMagick itself, not any wrapper earlier on the PATH.
std::string imagemagick() { return fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert"; }

// Opening in binary mode keeps picture bytes as they are. A file that can't be opened gives an
// empty string rather than an error, which call() relies on when curl wrote no body.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One HTTP answer as the tests see it. Header names are lowered by call(), so lookups must use
// lower case, as in headers["etag"].
struct CoverReply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    // With exceptions switched off, an empty or non-JSON body parses to a discarded value instead
    // of throwing here.
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The pictures and the image server are made once per suite and shared, while each test gets its
// own application, database rows and view of the store. The parameter, "local" or "s3", picks the
// store and nothing else, so every test states behaviour both stores must show.
class CoversApi : public ::testing::TestWithParam<std::string> {
protected:
    // Runs once before the tests. A tool that fails is only noted in tool_failure_, because the
    // decision about going on is left to SetUp, which each test runs.
    static void SetUpTestSuite() {
        pictures_ = new TempDir();
        const auto& d = pictures_->path();
        const std::string im = imagemagick();
        // Puts the converter's path in front of the arguments and runs it. A later failure
        // overwrites an earlier one, so the message names the last picture that could not be made.
        const auto make = [&](std::vector<std::string> args) {
            args.insert(args.begin(), im);
            const auto r = run_process(args);
            if (r.exit_code != 0) tool_failure_ = "ImageMagick failed: " + r.err;
        };
        // 600 x 900 is below the size covers are reduced to, so this picture must come back from
        // the store with its dimensions unchanged.
        make({"-size", "600x900", "gradient:red-blue", (d / "cover.jpg").string()});
        make({"-size", "400x600", "xc:green", (d / "cover.png").string()});
        make({"-size", "300x450", "gradient:yellow-black", "-define", "webp:lossless=true", (d / "cover.webp").string()});
        // A JPEG with four colour channels, to show that uploads are not limited to RGB input.
        make({"-size", "300x450", "xc:orange", "-colorspace", "CMYK", (d / "cmyk.jpg").string()});
        // Smaller than a thumbnail on both sides. The upload test still expects 250 x 350 for it,
        // so thumbnails have a fixed size, not just a largest one.
        make({"-size", "40x40", "xc:white", (d / "small.gif").string()});
        // Sizes whose halves round differently from their fitted covers.
        make({"-size", "1001x3000", "gradient:red-blue", (d / "narrow.jpg").string()});
        // The same pixels as narrow.jpg in a format without the JPEG decoder's shrinking, which
        // gives the upload test a result to compare with.
        make({"-size", "1001x3000", "gradient:red-blue", (d / "narrow.png").string()});
        make({"-size", "1999x2999", "gradient:red-blue", (d / "large.jpg").string()});
        make({"-size", "2002x6000", "gradient:red-blue", (d / "tall.jpg").string()});
        // A picture with a page glued to its end: it decodes, and what is stored is a fresh
        // encoding without the page.
        std::ofstream(d / "polyglot.png", std::ios::binary)
            << read_file(d / "cover.png") << "<html><script>alert('stored')</script></html>";
        // A page that starts like a GIF: no picture at all.
        std::ofstream(d / "fake.gif", std::ios::binary) << "GIF89a<html><script>alert(1)</script></html>";
        // The text is 14 bytes long, and the address test expects exactly "14 bytes" in an answer
        // and none of these words. Change the text and that test must change with it.
        std::ofstream(d / "notes.txt", std::ios::binary) << "just some text";
        // A PNG whose header declares 100000 x 100000 pixels behind a few hundred bytes.
        run_process({"python3", "-c",
                     "import struct,zlib,sys\n"
                     "def chunk(t,b): return struct.pack('>I',len(b))+t+b+struct.pack('>I',zlib.crc32(t+b)&0xffffffff)\n"
                     "ihdr=struct.pack('>IIBBBBB',100000,100000,8,2,0,0,0)\n"
                     "data=chunk(b'IHDR',ihdr)+chunk(b'IDAT',zlib.compress(b'\\0'*4096))+chunk(b'IEND',b'')\n"
                     "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+data)\n",
                     (d / "bomb.png").string()});
        // Serves the picture directory over loopback, so the covers fetched by address are the
        // same files the upload tests send.
        server_ = new folioark::testing::ChildProcess(
            {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", d.string()});
        const auto line = server_->wait_for_line("LISTENING");
        host_ = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    }
    // The server goes first, since it serves files out of the directory that the second delete
    // gives up.
    static void TearDownTestSuite() {
        delete server_;
        delete pictures_;
    }

    // Builds a fresh application with three books and four users. The store and the address policy
    // have to be replaced inside the callback, which gets the state the application is assembled
    // from.
    void SetUp() override {
        if (!tool_failure_.empty()) FOLIOARK_PEER_MISSING(tool_failure_);
        if (GetParam() == "s3") {
            // The peer is asked for here, before the application is built, so a missing S3 server
            // is reported with its reason and the pointer used below is not null.
            std::string why;
            if (!core::blob::testing::S3rverPeer::get(&why)) FOLIOARK_PEER_MISSING(why);
        }
        // The S3 peer is shared by all tests of the process, and they all write names such as
        // covers/1.jpg. Process id plus counter gives each test a prefix of its own, for example
        // covers-4711-0 and then covers-4711-1, so no test reads what another one left.
        static std::atomic<int> run{0};
        const std::string prefix = "covers-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
        app_ = std::make_unique<AppFixture>("*", 4000, true, stomp::handler::HandlerSettings{}, std::nullopt, [&](AppState& state) {
            // Only the object store is exchanged. The new one keeps the cache directory of the
            // store it replaces, so cached files still land in this application's own directory.
            if (GetParam() == "s3") {
                state.blob = core::blob::open_spaces_store(core::blob::testing::S3rverPeer::get()->settings(prefix),
                                                           state.blob->cache_dir);
            }
            // Taken after the exchange above, so that the tests look into the very store the
            // application writes to.
            store_ = state.blob;
            state.remote_url_policy = std::make_shared<service::remote_fetch::UrlPolicy>(
                service::remote_fetch::UrlPolicy::strict_except({boost::asio::ip::make_address("127.0.0.1")}));
        });
        auto& a = *app_;
        // Two libraries make it possible to tell a missing right from missing access to a library.
        a.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
        a.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one'), (2, 2, '/two')");
        // Books 1 and 3 belong to library 1 and book 2 to library 2. No book has a file or a cover
        // yet; tests that need them add them.
        a.exec("INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 2, 2), (3, 1, 1)");
        // Book 3 has an empty title on purpose: cover drawing must cope with nothing to write on
        // the cover.
        a.exec("INSERT INTO book_metadata (book_id, title) VALUES (1, 'Alpha'), (2, 'Beta'), (3, '')");
        // The administrator is mapped to no library below and is still expected to reach the books
        // of both.
        admin_ = a.token_for(a.add_user("admin", {"permission_admin"}), "admin");
        const auto editor = a.add_user("editor", {"permission_edit_metadata"});
        editor_ = a.token_for(editor, "editor");
        const auto reader = a.add_user("reader", {});
        reader_ = a.token_for(reader, "reader");
        // Holds the same right as the editor but sees library 2 only, so a refusal on book 1 can
        // come from the access guard alone.
        const auto outsider = a.add_user("outsider", {"permission_edit_metadata"});
        outsider_ = a.token_for(outsider, "outsider");
        a.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(editor) + ", 1), (" +
               std::to_string(reader) + ", 1), (" + std::to_string(outsider) + ", 2)");
    }

    // Sends one request with curl and reads back status, body and headers. An empty token sends no
    // Authorization header at all. The extra arguments come last and may add headers, a form or a
    // body.
    CoverReply call(const std::string& method, const std::string& path, const std::string& token,
               std::vector<std::string> extra = {}) {
        const fs::path body = app_->dir() / "reply.bin";
        const fs::path head = app_->dir() / "reply.head";
        // Body and headers go to files of their own, which leaves the status code as the only text
        // on standard output for stoi to read. The body may be binary, so it must not be mixed
        // with it.
        std::vector<std::string> args{"-X", method, "-o", body.string(), "-D", head.string(), "-w", "%{http_code}",
                                      app_->url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        args.insert(args.end(), extra.begin(), extra.end());
        // curl leaves an earlier file in place when an answer has no body.
        fs::remove(body);
        // Both files have the same name for every call, so a leftover would be read as part of the
        // next answer.
        fs::remove(head);
        CoverReply r;
        r.status = std::stoi(curl(args).out);
        r.body = read_file(body);
        std::istringstream lines(read_file(head));
        // Splits at the first colon only, so values that contain colons stay whole. The status
        // line and the blank line at the end have no colon and are skipped.
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which a plain char may hold.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            // A header sent more than once is joined in order with a comma, as HTTP allows: two
            // Vary lines, "Accept" and "Origin", read as "Accept, Origin". Plain assignment would
            // keep only the last one.
            auto& held = r.headers[name];
            held = held.empty() ? value : held + ", " + value;
        }
        return r;
    }
    // Sends a file as a multipart form; the @ makes curl send the file's content rather than its
    // name. The field name can be changed to test a form that lacks the expected part.
    CoverReply upload(const std::string& route, const std::string& token, const std::string& file, const std::string& field = "file") {
        return call("POST", route, token, {"-F", field + "=@" + (pictures_->path() / file).string()});
    }
    // An empty token stands for the editor here, unlike in call(), so this helper can't be used to
    // send a request without a token.
    CoverReply from_url(std::int64_t book, const std::string& url, const std::string& token = "") {
        return call("POST", "/api/v1/books/" + std::to_string(book) + "/metadata/cover/from-url",
                    token.empty() ? editor_ : token,
                    {"-H", "Content-Type: application/json", "--data-binary", nlohmann::json{{"url", url}}.dump()});
    }
    // The hash recorded in the book's row, or "" when the column is NULL, so tests can ask empty()
    // for "no cover". A column name can't be a bound parameter, hence the concatenation of one of
    // two fixed names; the id is bound.
    std::string cover_hash(std::int64_t book, bool audiobook = false) {
        const std::string column = audiobook ? "audiobook_cover_hash" : "book_cover_hash";
        return app_->runtime().block_on(app_->db().read([&](core::db::Connection& c) {
            return c.fetch_one<std::optional<std::string>>("SELECT " + column + " FROM book WHERE id = ?", book);
        })).value_or("");
    }
    // What the store holds for `name`: the version its record serves, else the name itself.
    std::string served_key(const std::string& name) {
        const auto record = app_->runtime().block_on(core::blob::find_record(app_->db(), name));
        return record ? record->key : name;
    }
    // Takes the plain name, such as covers/1.jpg, and looks up the version behind it, so callers
    // never deal with versioned keys. The size limit is 4 GiB; the shift needs the 64-bit type, as
    // 1 << 32 does not fit in 32 bits.
    std::string stored(const std::string& key) {
        return app_->runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*store_, served_key(key), std::uint64_t{1} << 32));
    }
    // width x height of picture bytes, by ImageMagick's identify.
    std::string dimensions(const std::string& bytes) {
        // The neutral extension gives no hint of the format, so identify has to go by the bytes.
        // Each call overwrites the file, and bytes that are no picture give no "600x900" style
        // text, which fails the comparison.
        const auto file = app_->dir() / "probe.img";
        std::ofstream(file, std::ios::binary) << bytes;
        return run_process({"identify", "-format", "%wx%h", file.string()}).out;
    }

    static inline TempDir* pictures_ = nullptr;
    static inline folioark::testing::ChildProcess* server_ = nullptr;
    static inline std::string host_;
    // Empty as long as every picture was made; otherwise SetUp reports it for each test.
    static inline std::string tool_failure_;
    std::unique_ptr<AppFixture> app_;
    core::blob::BlobStoreHandle store_;
    std::string admin_, editor_, reader_, outsider_;
};

// Most rows break more than one rule at once and expect the answer of the guard that must speak
// first. The first row has neither a token nor a valid id and expects 401, the next has a token
// and gets 400 for the same path.
TEST_P(CoversApi, GuardsRunInOrderAuthenticationRightAccessLock) {
    // Only book 3 is locked, and only its book cover. The rows for book 1 can therefore never be
    // answered by the lock.
    app_->exec("UPDATE book_metadata SET cover_locked = 1 WHERE book_id = 3");
    struct Case {
        const char* why;
        std::string method, path;
        std::string token;
        std::vector<std::string> extra;
        int status;
        // Empty where only the status is checked.
        std::string message;
    };
    const std::vector<std::string> json_body{"-H", "Content-Type: application/json", "--data-binary", R"({"url":"x"})"};
    // Without a header curl labels the body as a form, which is what the 415 row needs: the JSON
    // itself is the same as above.
    const std::vector<std::string> plain_body{"--data-binary", R"({"url":"x"})"};
    const std::vector<Case> cases{
        {"no token, even with a malformed id", "POST", "/api/v1/books/abc/regenerate-cover", "", {}, 401, ""},
        {"malformed id after authentication", "POST", "/api/v1/books/abc/regenerate-cover", editor_, {}, 400, ""},
        {"body refused before the right", "POST", "/api/v1/books/1/metadata/cover/from-url", reader_, plain_body, 415, ""},
        {"no metadata right", "POST", "/api/v1/books/1/metadata/cover/from-url", reader_, json_body, 403,
         "No permission to edit metadata"},
        {"right but not the library", "POST", "/api/v1/books/1/regenerate-cover", outsider_, {}, 403,
         "No access to this library"},
        {"right, unknown book", "POST", "/api/v1/books/999/generate-custom-cover", editor_, {}, 404, "Book not found"},
        {"administrator, unknown book: nothing stored for nobody", "POST", "/api/v1/books/999/metadata/cover/from-url",
         admin_, json_body, 404, "Book not found"},
        {"book cover locked", "POST", "/api/v1/books/3/metadata/cover/from-url", editor_, json_body, 400, "Cover is locked"},
        {"the audiobook cover of the same book is not locked", "POST", "/api/v1/books/3/generate-custom-audiobook-cover",
         editor_, {}, 200, "Custom audiobook cover generated"},
        {"upload without the right never reads the form", "POST", "/api/v1/books/1/metadata/cover/upload", reader_,
         {"-F", "file=@/dev/null"}, 403, "No permission to edit metadata"},
        {"bulk without the right", "POST", "/api/v1/books/bulk-regenerate-covers", reader_,
         {"-H", "Content-Type: application/json", "--data-binary", R"({"bookIds":[1]})"}, 403,
         "No permission to edit metadata"},
        {"bulk body without bookIds", "POST", "/api/v1/books/bulk-generate-custom-covers", editor_,
         {"-H", "Content-Type: application/json", "--data-binary", "{}"}, 422, ""},
        {"missingOnly must be a boolean", "POST", "/api/v1/books/regenerate-covers?missingOnly=yes", editor_, {}, 400, ""},
        {"cover search for a book of another library", "POST", "/api/v1/books/1/metadata/covers", outsider_, json_body, 403,
         "No access to this library"},
        {"media id checked before authentication", "GET", "/api/v1/media/book/abc/cover", "", {}, 400, ""},
        {"media without a token", "GET", "/api/v1/media/book/1/cover", "", {}, 401, ""},
        {"media of another library", "GET", "/api/v1/media/book/1/cover", outsider_, {}, 403, "No access to this library"},
        {"bookdrop covers need their right", "GET", "/api/v1/media/bookdrop/1/cover", editor_, {}, 403,
         "No permission to access bookdrop"},
    };
    // The cases share one application and run in order. The only one meant to succeed draws the
    // audiobook cover of book 3, which no later row looks at.
    for (const auto& c : cases) {
        const auto r = call(c.method, c.path, c.token, c.extra);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.json().value("message", ""), c.message) << c.why;
        }
    }
}

// Accepted pictures must end up as a JPEG cover, a WebP form and a thumbnail whatever format came
// in, and refused ones must be told so with a 400 and a reason.
TEST_P(CoversApi, UploadsAreDecodedCheckedAndStoredAfresh) {
    struct Case {
        const char* file;
        int status;
        const char* message_start;
    };
    const Case cases[] = {
        {"cover.jpg", 200, "Cover uploaded"},
        {"cover.png", 200, "Cover uploaded"},
        {"cover.webp", 200, "Cover uploaded"},
        {"cmyk.jpg", 200, "Cover uploaded"},
        {"small.gif", 200, "Cover uploaded"},
        {"polyglot.png", 200, "Cover uploaded"},
        {"fake.gif", 400, "Invalid image: "},
        {"notes.txt", 400, "Invalid image: "},
        {"bomb.png", 400, "Invalid image: "},
    };
    // All rows upload to book 1, so each accepted picture replaces the one before and the objects
    // read back below belong to the current row.
    for (const auto& c : cases) {
        const auto r = upload("/api/v1/books/1/metadata/cover/upload", editor_, c.file);
        EXPECT_EQ(r.status, c.status) << c.file << ": " << r.body;
        // rfind with position 0 looks at the start only: it gives 0 when the message begins with
        // the expected text and npos otherwise. The rest of a refusal is the decoder's wording and
        // is left open.
        EXPECT_EQ(r.json().value("message", "").rfind(c.message_start, 0), 0u) << c.file << ": " << r.body;
        if (c.status != 200) continue;
        // The hash names the JPEG now in the store, which is a fresh encoding.
        const auto jpeg = stored("covers/1.jpg");
        // Row and store are compared with each other, so a hash of the uploaded bytes, or one left
        // from the previous picture, would fail here.
        EXPECT_EQ(core::blob::sha256_hex(jpeg), cover_hash(1)) << c.file;
        // FF D8 FF opens every JPEG, so this shows that PNG, WebP and GIF uploads were converted
        // and not stored as sent.
        EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF") << c.file;
        // Matters for polyglot.png, whose page would survive if the upload were copied instead of
        // encoded again.
        EXPECT_EQ(jpeg.find("<script>"), std::string::npos) << c.file;
        EXPECT_EQ(dimensions(stored("thumbnails/1.jpg")), "250x350") << c.file;
        // A WebP file starts with "RIFF" and a four-byte length, so its own mark stands at bytes 8
        // to 11.
        EXPECT_EQ(stored("covers/1.webp").substr(8, 4), "WEBP") << c.file;
    }
    // A large JPEG is decoded shrunk only where that leaves the fitted size as it is: the same
    // picture as a PNG, decoded whole, gives the same cover.
    const std::pair<const char*, const char*> fitted[] = {
        {"narrow.jpg", "501x1500"}, {"narrow.png", "501x1500"}, {"large.jpg", "1000x1500"}, {"tall.jpg", "501x1500"}};
    // Covers are fitted to a height of 1500 here. 1001 x 3000 halves to 500.5, expected as 501;
    // 1999 x 2999 becomes 999.8 wide, so 1000; 2002 x 6000 is four times too high and again gives
    // 500.5, so 501. Rounding down at any step would show as 500.
    for (const auto& [file, size] : fitted) {
        ASSERT_EQ(upload("/api/v1/books/1/metadata/cover/upload", editor_, file).status, 200) << file;
        EXPECT_EQ(dimensions(stored("covers/1.jpg")), size) << file;
        EXPECT_EQ(dimensions(stored("thumbnails/1.jpg")), "250x350") << file;
    }
    // The audiobook cover has objects, hash and time stamp of its own.
    const auto book_hash = cover_hash(1);
    // The last book cover came from tall.jpg and this is another picture, so an upload that wrote
    // to the wrong column would change the hash compared next.
    ASSERT_EQ(upload("/api/v1/books/1/metadata/audiobook-cover/upload", editor_, "cover.jpg").status, 200);
    EXPECT_EQ(cover_hash(1), book_hash);
    EXPECT_EQ(core::blob::sha256_hex(stored("covers/audiobook_1.jpg")), cover_hash(1, true));

    // The form holds a valid picture under the wrong field name, so the refusal is about the
    // missing "file" part and not about the content.
    EXPECT_EQ(upload("/api/v1/books/1/metadata/cover/upload", editor_, "cover.jpg", "image").json().value("message", ""),
              "No file provided");
    // A limit of 0 MB makes any non-empty file too large. It is set last because every upload
    // after it would be refused, and it takes effect without a restart.
    app_->exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'max_file_upload_size_in_mb', '0')");
    const auto big = upload("/api/v1/books/1/metadata/cover/upload", editor_, "cover.jpg");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.json().value("message", ""), "File size exceeds maximum allowed size of 0 MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)");
}

TEST_P(CoversApi, CoversFromAnAddressGoThroughTheAddressPolicy) {
    // The declared type is not a picture type, yet the cover is accepted: the decoded bytes
    // decide, not what the host calls them.
    const auto ok = from_url(1, host_ + "/file/cover.jpg?ct=application/octet-stream");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()["message"], "Cover updated from URL");
    // The picture is below the fitting size, so it is neither enlarged nor cut.
    EXPECT_EQ(dimensions(stored("covers/1.jpg")), "600x900");

    struct Case {
        const char* why;
        std::string url;
        int status;
        std::string message_start;
    };
    // In the two redirect rows the first address is one the policy admits, so they pass only if
    // the target of a redirect is checked as well.
    const std::vector<Case> cases{
        {"redirect into a private network", host_ + "/redirect?to=http://192.168.1.10/cover.jpg", 400,
         "URL resolves to a private/internal address"},
        {"redirect to another loopback port", host_ + "/redirect?to=http://localhost:9/cover.jpg", 400,
         "URL resolves to a private/internal address"},
        {"not http", "file:///etc/passwd", 400, "URL has no host"},
        {"error page", host_ + "/status/404", 400, "Image host returned HTTP 404 Not Found (content-type: text/html; charset=utf-8)"},
        {"a page, not a picture", host_ + "/file/notes.txt?ct=text/html", 400, "Invalid image: "},
        {"pixel bomb", host_ + "/file/bomb.png", 400, "Invalid image: "},
    };
    for (const auto& c : cases) {
        const auto r = from_url(1, c.url);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
        EXPECT_EQ(r.json().value("message", "").rfind(c.message_start, 0), 0u) << c.why << ": " << r.body;
    }
    // The answers name the status, the type and the size, never a fetched byte: an echoed
    // page would let anyone read what the address serves.
    const auto page = from_url(1, host_ + "/file/notes.txt?ct=text/html").json().value("message", "");
    // The type is the one the host declared and 14 is the length of notes.txt, so the caller
    // learns what kind of answer came without seeing it.
    EXPECT_TRUE(page.ends_with("(HTTP 200 OK, content-type: text/html, 14 bytes)")) << page;
    EXPECT_EQ(page.find("just some text"), std::string::npos) << page;
    const auto error_page = from_url(1, host_ + "/status/404").json().value("message", "");
    EXPECT_EQ(error_page, "Image host returned HTTP 404 Not Found (content-type: text/html; charset=utf-8)");

    app_->exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'max_file_upload_size_in_mb', '1')");
    // Two million bytes are over the limit whether 1 MB is counted as 1,000,000 or 1,048,576. The
    // limit is set only now so that it can't affect the fetches above.
    const auto big = from_url(1, host_ + "/big/2000000");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.json().value("message", ""), "File size exceeds maximum allowed size of 1 MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)");
}

TEST_P(CoversApi, PicturesAreNegotiatedTaggedAndSniffed) {
    ASSERT_EQ(upload("/api/v1/books/1/metadata/cover/upload", editor_, "cover.png").status, 200);
    // Used below as the expected entity tag: pictures are tagged with the hash in the book's row,
    // so a new cover changes the tag.
    const std::string hash = cover_hash(1);
    // An Accept header as browsers send it, with WebP among other types. AVIF comes first but the
    // answer is expected in WebP.
    auto webp = call("GET", "/api/v1/media/book/1/cover", editor_, {"-H", "Accept: image/avif,image/webp,*/*;q=0.8"});
    EXPECT_EQ(webp.status, 200);
    EXPECT_EQ(webp.headers["content-type"], "image/webp");
    // Only the start is compared, since other parts of the application may add names to Vary and
    // call() joins them. Without Accept there, a shared cache could hand WebP to a client that
    // asked for JPEG.
    EXPECT_EQ(webp.headers["vary"].rfind("Accept", 0), 0u) << webp.headers["vary"];
    EXPECT_EQ(webp.headers["etag"], "\"" + hash + "\"");
    EXPECT_EQ(webp.headers["cache-control"], "public, max-age=86400");
    EXPECT_EQ(webp.headers["x-content-type-options"], "nosniff");

    struct Case {
        const char* why;
        std::vector<std::string> headers;
        int status;
        const char* type;
    };
    // The headers are matched literally. WebP is served only when the exact lower-case type is
    // named, and 304 is given only for the hash alone, bare or in plain quotes. Weak tags, lists
    // and the star get the whole picture, which costs a transfer but is never wrong.
    const std::vector<Case> cases{
        {"no Accept", {}, 200, "image/jpeg"},
        {"wildcard only", {"-H", "Accept: */*"}, 200, "image/jpeg"},
        {"capitals", {"-H", "Accept: IMAGE/WEBP"}, 200, "image/jpeg"},
        {"quoted tag", {"-H", "If-None-Match: \"" + hash + "\""}, 304, ""},
        {"bare tag", {"-H", "If-None-Match: " + hash}, 304, ""},
        {"weak tag", {"-H", "If-None-Match: W/\"" + hash + "\""}, 200, "image/jpeg"},
        {"list", {"-H", "If-None-Match: \"x\", \"" + hash + "\""}, 200, "image/jpeg"},
        {"star", {"-H", "If-None-Match: *"}, 200, "image/jpeg"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/media/book/1/cover", editor_, c.headers);
        EXPECT_EQ(r.status, c.status) << c.why;
        // operator[] gives "" for a header that was not sent, so the empty type in the 304 rows
        // means "no content type". It also inserts the name, which is why the reply is not const.
        EXPECT_EQ(r.headers["content-type"], c.type) << c.why;
        if (c.status == 304) {
            // count() is used for the tag because it does not insert the name it asks for.
            EXPECT_TRUE(r.body.empty() && !r.headers.count("etag")) << c.why;
        }
    }
    // A WebP form no record names as made from this JPEG (an older version's, or another
    // book's) is not served: the JPEG is, and the next start owes the form.
    app_->exec("UPDATE stored_object SET source_sha256 = 'another' WHERE object_key = 'covers/1.webp'");
    // The same request got WebP at the start of this test, so the JPEG now is due to the changed
    // record alone.
    auto stale = call("GET", "/api/v1/media/book/1/cover", editor_, {"-H", "Accept: image/webp"});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.headers["content-type"], "image/jpeg");
    EXPECT_EQ(app_->runtime().block_on(app_->db().read([](core::db::Connection& c) {
                  return c.fetch_optional<std::string>(
                      "SELECT val FROM app_settings WHERE category = 'covers' AND name = 'webp_pending'");
              })),
              std::optional<std::string>("true"));

    // The thumbnail carries its cover's tag; the token may come in the query.
    auto thumb = call("GET", "/api/v1/media/book/1/thumbnail?token=" + editor_, "");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.headers["etag"], "\"" + hash + "\"");
    // The token went into the query and the token argument was empty, so this picture was served
    // without an Authorization header.
    EXPECT_EQ(dimensions(thumb.body), "250x350");
    // A stored object is answered by what it is, not by its key: a PNG under the JPEG key.
    app_->runtime().block_on(core::blob::put_recorded(app_->db(), *store_, "authors/7.jpg", read_file(pictures_->path() / "cover.png"),
                                                      "image/jpeg", "picture", core::blob::RecordingCheck::created()));
    // Both the key and the recorded type say JPEG, so image/png can only come from looking at the
    // bytes.
    auto photo = call("GET", "/api/v1/media/author/7/photo", reader_);
    EXPECT_EQ(photo.headers["content-type"], "image/png");
    EXPECT_EQ(photo.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(call("GET", "/api/v1/media/author/8/thumbnail", reader_).json().value("message", ""), "Image not found");
    EXPECT_EQ(call("GET", "/api/v1/media/book/2/audiobook-cover", admin_).json().value("message", ""), "Image not found");
}

// Ids come back when an older catalogue is restored, and the pictures the earlier holder of an
// id left in the store stay: a book whose row records no cover (here book 1 after its row lost
// the hash, with both kinds of picture still stored) is served none of them on any road.
TEST_P(CoversApi, PicturesTheBooksRowDoesNotRecordAreNeverServed) {
    ASSERT_EQ(upload("/api/v1/books/1/metadata/cover/upload", editor_, "cover.png").status, 200);
    ASSERT_EQ(upload("/api/v1/books/1/metadata/audiobook-cover/upload", editor_, "cover.jpg").status, 200);
    const std::vector<std::string> roads = {"/api/v1/media/book/1/cover", "/api/v1/media/book/1/thumbnail",
                                            "/api/v1/media/book/1/audiobook-cover",
                                            "/api/v1/media/book/1/audiobook-thumbnail", "/api/v1/audiobook/1/cover"};
    // Every road must first serve a picture. Otherwise the 404 answers further down could come
    // from pictures that were never stored.
    for (const auto& road : roads) EXPECT_EQ(call("GET", road, editor_).status, 200) << road;
    // Kept before the row is cleared, because the last part of the test puts the true hash back.
    const auto audiobook_hash = app_->runtime().block_on(app_->db().read(
        [](core::db::Connection& c) { return c.fetch_one<std::string>("SELECT audiobook_cover_hash FROM book WHERE id = 1"); }));
    // Changes the row only. The stored objects and their records stay, which is the state a
    // restored catalogue leaves.
    app_->exec("UPDATE book SET book_cover_hash = NULL, audiobook_cover_hash = NULL WHERE id = 1");
    for (const auto& road : roads) {
        // JPEG and WebP are separate objects under separate names, so each has to be refused on
        // its own.
        for (const std::string accept : {"image/webp", "*/*"}) {
            const auto r = call("GET", road, editor_, {"-H", "Accept: " + accept});
            EXPECT_EQ(r.status, 404) << road << " " << accept;
            EXPECT_NE(r.json().value("message", ""), "") << road;
        }
    }
    // The audiobook picture alone recorded: its roads serve it, the book cover's do not.
    // A hash the pictures were not made from serves none of them either.
    app_->exec("UPDATE book SET audiobook_cover_hash = 'a' WHERE id = 1");
    // The column is set but to a hash no picture has, so a check for "not NULL" would not be
    // enough.
    EXPECT_EQ(call("GET", "/api/v1/media/book/1/audiobook-cover", editor_).status, 404);
    app_->exec("UPDATE book SET audiobook_cover_hash = '" + audiobook_hash + "' WHERE id = 1");
    EXPECT_EQ(call("GET", "/api/v1/media/book/1/audiobook-cover", editor_).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/audiobook/1/cover", editor_).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/media/book/1/cover", editor_).status, 404);
}

// Drawn covers have fixed sizes, 1000 x 1333 for a book and 1000 x 1000 for an audiobook, and
// leave a palette and a time stamp in the metadata.
TEST_P(CoversApi, GeneratedCoversAreDrawnAndTheAudiobookOneIsSquare) {
    // Book 3 has an empty title and no author, the least a cover can be drawn from.
    const auto book = call("POST", "/api/v1/books/3/generate-custom-cover", editor_);
    ASSERT_EQ(book.status, 200) << book.body;
    EXPECT_EQ(book.json()["message"], "Custom cover generated");
    EXPECT_EQ(book.json()["status"], 200);
    EXPECT_FALSE(book.json().contains("data"));
    EXPECT_EQ(dimensions(stored("covers/3.jpg")), "1000x1333");
    ASSERT_EQ(call("POST", "/api/v1/books/3/generate-custom-audiobook-cover", editor_).status, 200);
    EXPECT_EQ(dimensions(stored("covers/audiobook_3.jpg")), "1000x1000");
    // The palette and the time stamp of the book cover.
    const auto [palette, stamp] = app_->runtime().block_on(app_->db().read([](core::db::Connection& c) {
        return std::pair{c.fetch_one<std::optional<std::string>>("SELECT cover_palette FROM book_metadata WHERE book_id = 3"),
                         c.fetch_one<std::optional<std::string>>("SELECT cover_updated_on FROM book_metadata WHERE book_id = 3")};
    }));
    // Both columns may be NULL, and the lines below read through the optionals, so the test has to
    // stop here if either is missing.
    ASSERT_TRUE(palette && stamp);
    // One to five "#rrggbb" colours of the generated cover, as a JSON array of texts.
    const auto colours = nlohmann::json::parse(*palette, nullptr, false);
    ASSERT_TRUE(colours.is_array()) << *palette;
    EXPECT_GE(colours.size(), 1u);
    EXPECT_LE(colours.size(), 5u);
    for (const auto& c : colours) {
        ASSERT_TRUE(c.is_string()) << *palette;
        const auto text = c.get<std::string>();
        EXPECT_EQ(text.size(), 7u) << text;
        EXPECT_EQ(text.front(), '#') << text;
        // The search starts at 1 to pass over the '#'. With the length of 7 checked above it means
        // exactly six lower-case hex digits.
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 1), std::string::npos) << text;
    }
    // The stamp carries an explicit UTC offset, so clients don't take it for local time.
    EXPECT_NE(stamp->find("+00:00"), std::string::npos);

    // Bulk generation skips the book the caller cannot see and ignores the lock.
    app_->exec("UPDATE book_metadata SET cover_locked = 1 WHERE book_id = 1");
    // The editor sees library 1 only, so of books 1 and 2 just the first, which is locked, may be
    // drawn. The request succeeds all the same.
    const auto bulk = call("POST", "/api/v1/books/bulk-generate-custom-covers", editor_,
                           {"-H", "Content-Type: application/json", "--data-binary", R"({"bookIds":[1,2]})"});
    EXPECT_EQ(bulk.json()["message"], "Custom covers generated for selected books");
    // Book 1 had no cover before this call, so a hash here proves that the lock was passed over.
    EXPECT_FALSE(cover_hash(1).empty());
    EXPECT_TRUE(cover_hash(2).empty());
    // Book 2 still lacks a cover but no book in this test has a file to take one from, so the
    // count is 0.
    const auto missing = call("POST", "/api/v1/books/regenerate-covers?missingOnly=true", admin_);
    EXPECT_EQ(missing.json()["message"], "Regenerated 0 missing covers");
    // The list is read leniently: blanks around a number are dropped, and "x" and the empty entry
    // are skipped, which leaves books 2 and 3. The check below on book 2 would fail if its leading
    // blank made it unreadable.
    const auto bulk_upload = call("POST", "/api/v1/books/bulk-upload-cover", admin_,
                                  {"-F", "bookIds= 2,x,,3 ", "-F", "file=@" + (pictures_->path() / "cover.jpg").string()});
    EXPECT_EQ(bulk_upload.json()["message"], "Cover uploaded for selected books");
    EXPECT_EQ(dimensions(stored("covers/2.jpg")), "600x900");
}

// Three users listen to the same queue name, and only those who may see book 1 are to hear of its
// new cover.
TEST_P(CoversApi, CoverChangesReachTheUsersOfTheBooksLibrary) {
    const auto& broker = app_->broker();
    // Registers a session for the user, subscribes it to the cover queue and hands back the
    // receiving end. It must run before the change, as a test that subscribes later could miss the
    // event.
    auto listen = [&](const std::string& connection, const std::string& user) {
        const auto id = app_->runtime().block_on(app_->db().read([&](core::db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT id FROM users WHERE username = ?", user);
        }));
        auto receiver = app_->runtime().block_on(broker.register_session(connection, id, user));
        app_->runtime().block_on(broker.subscribe(connection, "s", "/user/queue/books-cover-update"));
        return std::move(*receiver);
    };
    auto to_admin = listen("c1", "admin");
    auto to_editor = listen("c2", "editor");
    auto to_outsider = listen("c3", "outsider");
    ASSERT_EQ(call("POST", "/api/v1/books/1/generate-custom-audiobook-cover", editor_).status, 200);
    // Read after the change: an audiobook cover is not to touch the book cover's stamp, so the
    // column is still NULL and the event has to carry a time of its own.
    const auto stamp = app_->runtime().block_on(app_->db().read([](core::db::Connection& c) {
        return c.fetch_one<std::optional<std::string>>("SELECT cover_updated_on FROM book_metadata WHERE book_id = 1");
    }));
    // Delivery is asynchronous, so this polls up to 200 times with 10 ms between, about two
    // seconds, and returns "" when nothing came. STOMP separates headers and body by an empty
    // line, so the body begins two characters after the first "\n\n".
    auto body_of = [](runtime::Receiver<std::string>& r) -> std::string {
        for (int i = 0; i < 200; ++i) {
            if (auto frame = r.try_receive()) return frame->substr(frame->find("\n\n") + 2);
            std::this_thread::sleep_for(10ms);
        }
        return "";
    };
    // An audiobook change still names the book cover's time stamp (none yet: now).
    const auto admin_body = body_of(to_admin);
    ASSERT_FALSE(admin_body.empty());
    // A STOMP frame ends with a zero byte, which is not JSON and has to be cut off before parsing.
    const auto event = nlohmann::json::parse(admin_body.substr(0, admin_body.find('\0')));
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0]["id"], 1);
    EXPECT_FALSE(stamp.has_value());
    EXPECT_NE(event[0]["coverUpdatedOn"].get<std::string>().find("+00:00"), std::string::npos);
    // Position 1 is right after the opening bracket of the array, so this fixes the order of the
    // keys in the text, which the parsed value no longer shows.
    EXPECT_EQ(admin_body.find("{\"coverUpdatedOn\""), 1u);
    EXPECT_FALSE(body_of(to_editor).empty());
    // Waits the full two seconds to show that nothing arrives. By then the other two users have
    // had their event, so it is not merely late.
    EXPECT_TRUE(body_of(to_outsider).empty());

    // A bulk change that names one book a hundred times draws and stores its cover once.
    std::string ids = "1";
    // One id plus 99 repeats makes the hundred.
    for (int i = 0; i < 99; ++i) ids += ",1";
    std::size_t stamped = 0;
    {
        // The block limits the capture to this one request, so statements of the rest of the test
        // are not counted.
        folioark::api::testing::LogCapture statements;
        const auto bulk = call("POST", "/api/v1/books/bulk-generate-custom-covers", editor_,
                               {"-H", "Content-Type: application/json", "--data-binary", R"({"bookIds":[)" + ids + "]}"});
        ASSERT_EQ(bulk.status, 200) << bulk.body;
        for (const auto& e : statements.events()) {
            const auto sql = e.fields.find("sql");
            // A comparison counts as 0 or 1. Events without an "sql" field are not statements and
            // have to be ruled out before the field is read.
            stamped += sql != e.fields.end() && sql->second.starts_with("UPDATE book_metadata SET cover_updated_on");
        }
    }
    EXPECT_EQ(stamped, 1u);
}

// Follows the state of one sidecar from MISSING through IN_SYNC and OUTDATED to CONFLICT. Each
// step changes what the one before left, so the order matters.
TEST_P(CoversApi, SidecarsAreWrittenReadAndComparedWithThePayload) {
    // The file's id, 10, returns in the sidecar's name, sidecars/1/10.metadata.json.
    app_->exec("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) VALUES "
               "(10, 1, 'alpha.epub', '', 1, 'EPUB', 'books/1/10.epub')");
    // The ids run against the alphabet, so the expected list, "Alpha" before "beta", shows that
    // authors are not written in id order.
    app_->exec("INSERT INTO author (id, name) VALUES (1, 'beta'), (2, 'Alpha')");
    app_->exec("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (1, 1), (1, 2)");
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*store_, "books/1/10.epub", "payload"));
    auto status = [&](const std::string& token) { return call("GET", "/api/v1/books/1/sidecar/status", token).json(); };
    EXPECT_EQ(status(reader_)["status"], "MISSING");
    // Writing needs the metadata right; reading does not.
    EXPECT_EQ(call("POST", "/api/v1/books/1/sidecar/export", reader_).status, 403);
    const auto exported = call("POST", "/api/v1/books/1/sidecar/export", editor_);
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.json()["message"], "Sidecar exported successfully");

    // Read from the store and not from the API, so the next request can be compared with what was
    // really written.
    const auto written = nlohmann::json::parse(stored("sidecars/1/10.metadata.json"));
    EXPECT_EQ(written["metadata"]["title"], "Alpha");
    EXPECT_EQ(written["metadata"]["authors"], (nlohmann::json{"Alpha", "beta"}));
    EXPECT_EQ(written["generatedBy"], "folioark");
    const auto content = call("GET", "/api/v1/books/1/sidecar", reader_).json();
    EXPECT_EQ(content["message"], "Sidecar content");
    EXPECT_EQ(content["data"], written);
    EXPECT_EQ(status(reader_)["status"], "IN_SYNC");

    // The sidecar is compared with its payload by modification time. Written within the same
    // second, both could carry equal times and the sidecar would still look current, so the wait
    // is a little over one second.
    std::this_thread::sleep_for(1100ms);  // stores with whole-second times
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*store_, "books/1/10.epub", "payload again"));
    EXPECT_EQ(status(reader_)["status"], "OUTDATED");
    app_->runtime().block_on(store_->delete_object("books/1/10.epub"));
    // A sidecar whose book file is gone is neither current nor outdated.
    EXPECT_EQ(status(reader_)["status"], "CONFLICT");

    // Bytes under the key that are not the recorded sidecar are refused as the store's fault.
    app_->runtime().block_on(
        folioark::core::blob::Unrecorded::put_bytes(*store_, served_key("sidecars/1/10.metadata.json"), "{not json"));
    // The bytes were replaced without touching the record, so the two no longer agree. The answer
    // is 502 and not 404, as the sidecar is there but what the store returned can't be used.
    EXPECT_EQ(call("GET", "/api/v1/books/1/sidecar", reader_).status, 502);
    // Book 3 has no file, so there is nothing a sidecar could belong to. That is a different
    // answer from MISSING, where one could be written.
    EXPECT_EQ(call("GET", "/api/v1/books/3/sidecar/status", reader_).json()["status"], "NOT_APPLICABLE");
    // Library 1 holds books 1 and 3, and only book 1 has a file row, so one sidecar is counted.
    // The deleted payload does not prevent it.
    EXPECT_EQ(call("POST", "/api/v1/libraries/1/sidecar/export-all", admin_).json()["message"], "Exported 1 sidecar files");
    EXPECT_EQ(call("POST", "/api/v1/libraries/2/sidecar/export-all", editor_).status, 403);
    EXPECT_EQ(call("POST", "/api/v1/books/1/sidecar/import", reader_).json()["message"], "Sidecar import not yet implemented");
    // No token is sent and the answer is 400, so on this route the id is checked before
    // authentication, the reverse of the cover routes.
    EXPECT_EQ(call("GET", "/api/v1/books/x/sidecar", "").status, 400);
}

TEST_P(CoversApi, CoversComeOutOfBookFilesAndBookdropFiles) {
    const fs::path books = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books";
    const fs::path pdfs = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures2/pdf";
    // File 9 comes first by id but is not flagged as a book, and nothing is stored under its key,
    // so choosing it could not give the cover expected below.
    app_->exec("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, object_key) VALUES "
               "(9, 1, 'extra.jpg', '', 0, 'EPUB', 'books/1/9.jpg'), (10, 1, 'a.epub', '', 1, 'EPUB', 'books/1/10.epub'), "
               "(20, 2, 'b.pdf', '', 1, 'PDF', 'books/2/20.pdf')");
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*store_, "books/1/10.epub", read_file(books / "calibre2.epub")));
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*store_, "books/2/20.pdf", read_file(pdfs / "direct_info.pdf")));

    // The first flagged file, not the supplementary one before it.
    const auto regenerated = call("POST", "/api/v1/books/1/regenerate-cover", editor_);
    ASSERT_EQ(regenerated.status, 200) << regenerated.body;
    EXPECT_EQ(regenerated.json()["message"], "Cover regenerated");
    // The size of the picture inside the EPUB. It matches no drawn cover, so it shows that the
    // cover was extracted and not generated.
    EXPECT_EQ(dimensions(stored("covers/1.jpg")), "60x90");
    EXPECT_EQ(call("POST", "/api/v1/books/3/regenerate-cover", editor_).json()["message"], "No file found for book 3");
    // A PDF has no embedded cover to take: the book's state, told to the caller, not a server
    // fault; the stored cover stays as it was.
    const auto no_cover = call("POST", "/api/v1/books/2/regenerate-cover", admin_);
    EXPECT_EQ(no_cover.status, 422);
    EXPECT_EQ(no_cover.json()["message"], "Cover extraction failed: Parse error: No cover found in file");
    EXPECT_TRUE(cover_hash(2).empty());
    // The administrator reaches all three books, but book 2 has no cover to take and book 3 no
    // file. Neither stops the run, and only book 1 is counted.
    EXPECT_EQ(call("POST", "/api/v1/books/regenerate-covers", admin_).json()["message"], "Regenerated covers for 1 books");

    // Rows as the bookdrop scan leaves them, with the sizes it listed: an intake file is read
    // against that size.
    app_->exec(fmt::format("INSERT INTO bookdrop_file (id, file_path, file_name, object_key, file_size) VALUES "
                           "(1, 'bookdrop/a.EPUB', 'a.EPUB', NULL, {}), (2, 'bookdrop/b.pdf', 'b.pdf', 'bookdrop/b.pdf', {}), "
                           "(3, 'elsewhere/c.epub', 'c.epub', NULL, 1)",
                           read_file(books / "calibre2.epub").size(), read_file(pdfs / "direct_info.pdf").size()));
    // Row 1 has no object key, so its path, which lies under bookdrop/, has to serve as the key.
    // The upper-case extension must still be taken for an EPUB.
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*store_, "bookdrop/a.EPUB", read_file(books / "calibre2.epub")));
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*store_, "bookdrop/b.pdf", read_file(pdfs / "direct_info.pdf")));
    // The bookdrop right alone is enough for these pictures; this user is mapped to no library.
    const auto dropper = app_->token_for(app_->add_user("dropper", {"permission_access_bookdrop"}), "dropper");
    auto first = call("GET", "/api/v1/media/bookdrop/1/cover", dropper);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers["content-type"], "image/jpeg");
    EXPECT_EQ(first.headers["cache-control"], "public, max-age=3600");
    EXPECT_EQ(dimensions(first.body), "60x90");
    // Later answers come from the cache, even with the stored file gone.
    app_->runtime().block_on(store_->delete_object("bookdrop/a.EPUB"));
    // Asked by another user, so the cached picture is shared and not kept per caller.
    EXPECT_EQ(call("GET", "/api/v1/media/bookdrop/1/cover", admin_).body, first.body);
    // Looking for a cover in vain is remembered as well, by a mark in the cache directory, which
    // the lines below examine.
    EXPECT_EQ(call("GET", "/api/v1/media/bookdrop/2/cover", admin_).json()["message"], "Bookdrop file has no embedded cover");
    // The mark is named by the intake file's record, not by its id alone.
    std::vector<std::string> marks;
    // The directory may hold cached pictures next to the marks, hence the filter on the extension.
    for (const auto& entry : fs::directory_iterator(store_->cache_dir / "bookdrop_covers")) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".nocover")) marks.push_back(name);
    }
    // Of the files asked for so far only row 2 had no cover, so there is exactly one mark. More
    // would mean that a found cover had been marked as missing.
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks[0].starts_with("2-")) << marks[0];
    // Row 3 also lacks an object key, but its path lies outside bookdrop/ and so gives none. It is
    // answered apart from the unknown id 99.
    EXPECT_EQ(call("GET", "/api/v1/media/bookdrop/3/cover", admin_).json()["message"], "Bookdrop file has no storage object");
    EXPECT_EQ(call("GET", "/api/v1/media/bookdrop/99/cover", admin_).json()["message"], "Bookdrop file not found");
}

// The parameter itself becomes the end of the test name, so a new value must consist of letters,
// digits and underscores. SetUp compares with "s3"; anything else runs on the local store.
INSTANTIATE_TEST_SUITE_P(Backends, CoversApi, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace folioark::api::testing
