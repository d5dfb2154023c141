// Uploads with curl -F against the served application, on a local directory and on an
// S3-compatible peer (s3rver): the upload into a library path with its checks and the spool
// files it must never leave behind, the bookdrop upload, the further file of a book and the
// move of books between libraries.

#include "../libraries/api_client.hpp"

#include "api/upload/checks.hpp"
#include "core/blob/s3rver_peer.hpp"
#include "support/peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

// Fixtures stay in the source tree. A test that needs a certain name copies the file into the
// application's directory or adds ";filename=" to the part, since curl otherwise sends the local
// file's own name.
const fs::path kBooks = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/books";

enum class Backend { Local, S3 };

// Answers nullopt both for the local backend and for a missing S3 peer, so a caller must make sure
// of the peer first. The random name gives each S3 application a store apart from those of other
// tests on the shared peer.
std::optional<core::blob::StoreSettings> store_for(Backend backend) {
    if (backend == Backend::Local) return std::nullopt;
    auto* peer = core::blob::testing::S3rverPeer::get();
    if (!peer) return std::nullopt;
    return peer->settings("upload-" + crypto::uuid_v4());
}

// Runs each test once per backend against an application of its own. SetUp leaves library "Main"
// with two paths, open to the manager, and library "Other", which the manager is not assigned to
// and which takes no EPUB; the refusal and move tests rely on that difference.
class UploadApi : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::S3) {
            std::string why;
            // Has to come before the application is built: store_for gives nullopt for a missing
            // peer, and an S3 case would then run with the same settings as a Local one.
            if (!core::blob::testing::S3rverPeer::get(&why)) FOLIOARK_PEER_MISSING(why);
        }
        s = std::make_unique<ServedApp>(store_for(GetParam()));
        // Two paths, so that a test can send a second book to `second_path` and tell it by path
        // from one uploaded to `path`.
        auto lib = s->call("POST", "/api/v1/libraries", s->admin, R"({"name":"Main","paths":[{"path":"/main"},{"path":"/second"}]})");
        ASSERT_EQ(lib.status, 201) << lib.text;
        library = lib.body["id"];
        path = lib.body["paths"][0]["id"];
        second_path = lib.body["paths"][1]["id"];
        // The EPUB fixture is refused here by format even for the administrator, who is past the
        // access check.
        auto other = s->call("POST", "/api/v1/libraries", s->admin, R"({"name":"Other","paths":[{"path":"/other"}],"allowedFormats":["PDF","CBX"]})");
        other_library = other.body["id"];
        other_path = other.body["paths"][0]["id"];
        // The manager's one assignment. Adding "Other" here would turn the 403 case of the
        // refusals into a refusal by format.
        s->app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(s->manager_id) +
                    ", " + std::to_string(library) + ")");
        file = s->app.dir() / "Saltglass.epub";
        fs::copy_file(kBooks / "calibre2.epub", file);
    }

    // Counts what is left in the upload spool. The directory need not exist yet, and iterating a
    // missing one would throw, so that counts as 0.
    std::size_t spool_files() const {
        const auto dir = s->app.dir() / "cache" / "uploads";
        if (!fs::exists(dir)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    std::string ids(std::int64_t lib, std::int64_t p) {
        return "libraryId=" + std::to_string(lib) + "\n" + "pathId=" + std::to_string(p);
    }
    // Sends the fields as form parts in the order given, which the field order tests depend on. An
    // empty token means the manager, so this helper cannot make a request without a user.
    Answer upload(const std::vector<std::string>& fields, const std::string& token = "") {
        return s->form("/api/v1/files/upload", token.empty() ? s->manager : token, fields);
    }

    // A pointer because the store to serve from depends on the test's parameter and is settled in
    // SetUp, after the check for the peer.
    std::unique_ptr<ServedApp> s;
    std::int64_t library = 0, path = 0, second_path = 0, other_library = 0, other_path = 0;
    fs::path file;
};

// The two uploads put the file last and then first. With the file first the server has to take it
// in before it knows the library, so both orders are checked for leftovers in the spool.
TEST_P(UploadApi, UploadIngestsTheFileWhateverTheFieldOrder) {
    const auto a = upload({"pathId=" + std::to_string(path), "libraryId=" + std::to_string(library), "file=@" + file.string()});
    ASSERT_EQ(a.status, 204) << a.text;
    EXPECT_TRUE(a.text.empty());
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book WHERE library_id = " + std::to_string(library)), 1);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file WHERE book_type = 'EPUB'"), 1);
    // The row alone does not prove the upload: the key it records must also name an object that is
    // in the store.
    const auto key = s->text("SELECT object_key FROM book_file");
    ASSERT_TRUE(key);
    EXPECT_TRUE(s->app.runtime().block_on(s->app.state().blob->exists(*key)));
    EXPECT_EQ(spool_files(), 0u);

    // The same content again is the ingest's duplicate, and still leaves no spool file.
    const auto again = upload({"file=@" + file.string(), "libraryId=" + std::to_string(library), "pathId=" + std::to_string(path)});
    EXPECT_EQ(again.status, 400);
    // rfind with position 0 is a test for "starts with". The text goes on with the id of the
    // matching file, which this test does not pin.
    EXPECT_EQ(again.body["message"].get<std::string>().rfind("Duplicate file detected", 0), 0u) << again.text;
    EXPECT_EQ(spool_files(), 0u);
}

// A gzip-compressed FB2 is a book on every road in, as it is for the import command.
TEST_P(UploadApi, GzippedFb2IsABookOnUploadAndInTheBookdrop) {
    // The name ends in two suffixes, and the format has to be told from ".fb2.gz" as a whole:
    // ".gz" alone names no book type.
    const auto gz = s->app.dir() / "Tidewater.fb2.gz";
    fs::copy_file(kBooks / "calibre.fb2.gz", gz);
    const auto a = upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + gz.string()});
    ASSERT_EQ(a.status, 204) << a.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file WHERE book_type = 'FB2'"), 1);

    // Another book, so that the finalize is no duplicate of the first.
    const auto other = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures/fb2/REFERENCED.FB2.GZ";
    const auto drop = s->form("/api/v1/files/upload/bookdrop", s->manager, {"file=@" + other.string() + ";filename=Drift.fb2.gz"});
    ASSERT_EQ(drop.status, 200) << drop.text;
    // The expected title is the name the file was sent under, less both suffixes: "Drift.fb2.gz"
    // gives "Drift".
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file"), R"({"format":"FB2","title":"Drift"})");
    const auto row = s->scalar("SELECT id FROM bookdrop_file");
    // Finalized into the second path, because the first FB2 of this test already lies in `path` of
    // the same library.
    const nlohmann::json request = {{"files", {{{"fileId", row}, {"libraryId", library}, {"pathId", second_path}}}}};
    const auto done = s->call("POST", "/api/v1/bookdrop/imports/finalize", s->admin, request.dump());
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["results"][0]["message"], "Imported successfully") << done.text;
    // The join limits the count to the second path. Without it the book uploaded at the start
    // would be counted too, giving 2.
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file bf JOIN book b ON b.id = bf.book_id WHERE bf.book_type = 'FB2' "
                        "AND b.library_path_id = " + std::to_string(second_path)),
              1);
}

// The table's cases are sent by the manager, each wrong in one respect, and each expects its exact
// text. The requests after it need another user or, as with the signed id, are accepted.
TEST_P(UploadApi, RefusalsAnswerTheirTextAndLeaveNoSpoolFile) {
    const auto lib = std::to_string(library), p = std::to_string(path);
    const auto f = "file=@" + file.string();
    struct Case {
        const char* why;
        std::vector<std::string> fields;
        int status;
        std::string message;
    };
    // The id with a blank is quoted inside the field because curl drops a leading blank from an
    // unquoted value. The two id errors with the file in front reach the server after file data
    // has begun to arrive, which is when a spool file could be left over.
    const Case cases[] = {
        {"no file part", {"libraryId=" + lib, "pathId=" + p}, 400, "Missing file field"},
        {"no ids", {f}, 400, "Missing libraryId"},
        {"no path id", {f, "libraryId=" + lib}, 400, "Missing pathId"},
        {"blank around the id", {"libraryId=\" " + lib + "\"", f, "pathId=" + p}, 400, "Invalid libraryId"},
        {"id after the file, refused once it is spooled", {f, "libraryId=x" + lib, "pathId=" + p}, 400, "Invalid libraryId"},
        {"path id that is not a number", {f, "libraryId=" + lib, "pathId=1.5"}, 400, "Invalid pathId"},
        {"no file name", {"file=@" + file.string() + ";filename=", "libraryId=" + lib, "pathId=" + p}, 400,
         "Invalid filename: the name is empty"},
        {"unsupported extension", {"file=@" + file.string() + ";filename=notes.txt", "libraryId=" + lib, "pathId=" + p},
         400, "Unsupported file format: .txt"},
        {"path of another library", {f, "libraryId=" + lib, "pathId=" + std::to_string(other_path)}, 404,
         "Library path not found"},
        {"library not assigned", {f, "libraryId=" + std::to_string(other_library), "pathId=" + std::to_string(other_path)},
         403, "No access to this library"},
    };
    for (const auto& c : cases) {
        const auto a = upload(c.fields);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        EXPECT_EQ(a.body["message"], c.message) << c.why;
        // Counted after each case, so that a leftover is reported with the case that made it and
        // not at the end of the table.
        EXPECT_EQ(spool_files(), 0u) << c.why;
    }
    // A library that does not exist is named, to the one who may reach every library; anyone
    // else is refused it as any library not theirs.
    const auto missing = upload({f, "libraryId=9999", "pathId=" + p}, s->admin);
    EXPECT_EQ(missing.status, 404) << missing.text;
    EXPECT_EQ(missing.body["message"], "Library 9999 not found");
    EXPECT_EQ(upload({f, "libraryId=9999", "pathId=" + p}).status, 403);
    EXPECT_EQ(spool_files(), 0u);
    // The administrator reaches the other library, whose allowed formats exclude EPUB.
    const auto refused = upload({f, "libraryId=" + std::to_string(other_library), "pathId=" + std::to_string(other_path)}, s->admin);
    // The library was created with PDF before CBX, and the text lists them as "CBX, PDF": the
    // formats are named in sorted order, not in the order they were given.
    EXPECT_EQ(refused.body["message"], "Format EPUB is not allowed in library \"Other\" (allowed: CBX, PDF)");
    // A leading plus sign is part of a valid number: with library 1 the field is "+1" and is read
    // as 1. A multipart value is not URL-decoded, so the plus does not turn into a blank.
    const auto plus = upload({f, "libraryId=+" + lib, "pathId=" + p});
    EXPECT_EQ(plus.status, 204) << plus.text;
    // The reader sends no ids and is still told about the permission, so that check comes ahead of
    // "Missing libraryId".
    EXPECT_EQ(upload({f}, s->reader).body["message"], "Upload permission required");
    // The one book comes from the upload with the plus sign; the refused requests added none.
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book"), 1);
    EXPECT_EQ(spool_files(), 0u);
}

// Every route that takes a client's name for a stored object (the list the checks are declared
// with) refuses each name the store cannot hold as one object with 400 and its text, before
// anything is written: no row, no object, no spool file. The bookdrop goes on working after.
TEST_P(UploadApi, NamesTheStoreCannotHoldAreRefusedBeforeAnythingIsWritten) {
    // A route with "{bookId}" in its path needs a real book, or it could answer that the book is
    // missing instead of refusing the name.
    ASSERT_EQ(upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + file.string()}).status,
              204);
    const auto book = std::to_string(s->scalar("SELECT id FROM book"));
    // The two broken names differ in kind: 0xE9 is a Latin-1 letter standing alone, while 0xE2
    // 0x82 opens a three-byte sequence whose third byte is the dot. In these literals the dot also
    // ends the hex escape; a letter from a to f or a digit there would be read as part of it.
    const struct {
        const char* why;
        std::string name;
        std::string text;
    } names[] = {
        {"empty", "", "Invalid filename: the name is empty"},
        {"blank", "   ", "Invalid filename: the name is empty"},
        {"dot", ".", "Invalid filename: \".\" and \"..\" name no file"},
        {"dot dot", "..", "Invalid filename: \".\" and \"..\" name no file"},
        {"not UTF-8", "caf\xE9.epub", "Invalid filename: the name is not valid UTF-8"},
        {"cut UTF-8", "\xE2\x82.epub", "Invalid filename: the name is not valid UTF-8"},
    };
    // Gathers the keys of books, bookdrop and fonts, the places a named upload can write to. A
    // route that stores under another prefix needs that prefix added here, or a stray object of
    // its own would not be seen.
    const auto objects = [&] {
        auto keys = s->book_objects();
        for (const char* prefix : {"bookdrop/", "fonts/"}) {
            auto listing = s->app.state().blob->list_prefix(prefix);
            while (auto item = s->app.runtime().block_on(listing.next())) keys.push_back(item->location);
        }
        // What "bookdrop/" with an empty name became: an object where the folder goes.
        if (s->app.runtime().block_on(s->app.state().blob->exists("bookdrop"))) keys.emplace_back("bookdrop");
        // Sorted so that the comparison before and after rests on which keys exist and not on the
        // order the store lists them in.
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    // One sum over the four tables is enough, as refused requests must add no row to any of them.
    const auto rows = [&] {
        return s->scalar("SELECT (SELECT COUNT(*) FROM book) + (SELECT COUNT(*) FROM book_file) + "
                         "(SELECT COUNT(*) FROM bookdrop_file) + (SELECT COUNT(*) FROM custom_font)");
    };
    // Both snapshots are taken after the first upload, so its book and object belong to the
    // expected state.
    const auto before_objects = objects();
    const auto before_rows = rows();
    // The routes come from the server's own list, so a route added there is tested here without a
    // change, provided the form below holds the fields it asks for.
    for (const auto& route : api::upload::named_object_routes) {
        std::string target(route.path);
        // 8 is the length of "{bookId}". For book 1 a path with "/{bookId}/" in it becomes one
        // with "/1/".
        if (const auto at = target.find("{bookId}"); at != std::string::npos) target.replace(at, 8, book);
        for (const auto& n : names) {
            SCOPED_TRACE(target + ", " + n.why);
            // One form serves every route, with ids and isBook filled in, and the administrator
            // sends it. That leaves the name as the one thing to refuse. The name is quoted so
            // that curl keeps the blank one as it is.
            const auto a = s->form(target, s->admin,
                                   {"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path),
                                    "isBook=true", std::string(route.field) + "=@" + file.string() + ";filename=\"" + n.name + "\""});
            EXPECT_EQ(a.status, 400) << a.text;
            EXPECT_EQ(a.body["message"], n.text) << a.text;
            EXPECT_EQ(spool_files(), 0u);
        }
    }
    EXPECT_EQ(objects(), before_objects) << "an object was written";
    EXPECT_EQ(rows(), before_rows) << "a row was written";
    // A valid drop afterwards shows that the refused names left nothing in the bookdrop that
    // blocks the next file. Its key is the prefix plus the name sent.
    const auto drop = s->form("/api/v1/files/upload/bookdrop", s->manager, {"file=@" + file.string()});
    EXPECT_EQ(drop.status, 200) << "the bookdrop takes the next file: " << drop.text;
    EXPECT_EQ(s->text("SELECT object_key FROM bookdrop_file"), "bookdrop/Saltglass.epub");
}

TEST_P(UploadApi, FileOverTheLimitIsCutOffWith413) {
    // Written straight into the table while the application is running, so the limit has to take
    // effect without a restart.
    s->app.exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'max_file_upload_size_in_mb', '1')");
    const auto big = s->app.dir() / "big.epub";
    // 1 MB is counted as 1 << 20 = 1,048,576 bytes, and the file has one byte more. The stream is
    // a temporary, closed at the end of the statement, so the file is complete when curl reads it.
    std::ofstream(big, std::ios::binary) << std::string((1 << 20) + 1, 'x');
    const auto a = upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + big.string()});
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body["message"], "File size exceeds maximum allowed size of 1 MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)");
    EXPECT_EQ(spool_files(), 0u);
    // The bookdrop route is held to the same limit, and must leave neither a spool file nor a row
    // to review.
    const auto drop = s->form("/api/v1/files/upload/bookdrop", s->manager, {"file=@" + big.string()});
    EXPECT_EQ(drop.status, 413);
    EXPECT_EQ(spool_files(), 0u);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file"), 0);
}

// Only the server makes version keys: a drop whose name has the shape of a version of another
// waiting file's is recorded under its own name, and each of the two finalizes into its own book.
TEST_P(UploadApi, ADropNamedLikeAVersionOfAnotherIsAFileOfItsOwn) {
    const auto other = s->app.dir() / "other.epub";
    fs::copy_file(kBooks / "pandoc3.epub", other);
    // The name carries ".v" and 32 hex digits between "Same" and the extension, beside a waiting
    // "Same.epub". A server that read versions out of names would take it for a version of that
    // file.
    const std::string shaped = "Same.v0123456789abcdef0123456789abcdef.epub";
    ASSERT_EQ(s->form("/api/v1/files/upload/bookdrop", s->admin, {"file=@" + file.string() + ";filename=Same.epub"}).status, 200);
    ASSERT_EQ(s->form("/api/v1/files/upload/bookdrop", s->manager, {"file=@" + other.string() + ";filename=" + shaped}).status,
              200);
    // A null version key is shown as "-", so both objects must be recorded under their full names
    // with no version. The inner query sorts by key, which puts "Same.epub" ahead of "Same.v0...".
    EXPECT_EQ(s->text("SELECT group_concat(object_key || '=' || coalesce(version_key, '-'), ' ') FROM "
                      "(SELECT * FROM stored_object WHERE object_key LIKE 'bookdrop/%' ORDER BY object_key)"),
              "bookdrop/Same.epub=- bookdrop/" + shaped + "=-");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM retired_object"), 0) << "neither drop replaced the other";
    // Both files go into one finalize request and to the same path, so the two similar names meet
    // there as well.
    nlohmann::json files = nlohmann::json::array();
    for (const auto id : {s->scalar("SELECT id FROM bookdrop_file WHERE file_name = 'Same.epub'"),
                          s->scalar("SELECT id FROM bookdrop_file WHERE file_name = '" + shaped + "'")}) {
        files.push_back({{"fileId", id}, {"libraryId", library}, {"pathId", path}});
    }
    const auto done = s->call("POST", "/api/v1/bookdrop/imports/finalize", s->admin, nlohmann::json({{"files", files}}).dump());
    ASSERT_EQ(done.status, 200) << done.text;
    for (const auto& result : done.body["results"]) EXPECT_EQ(result["message"], "Imported successfully") << done.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file WHERE file_size_bytes IN (" +
                        std::to_string(fs::file_size(kBooks / "calibre2.epub")) + ", " +
                        std::to_string(fs::file_size(kBooks / "pandoc3.epub")) + ")"),
              2);
}

TEST_P(UploadApi, BookdropUploadNeverReplacesAWaitingFile) {
    // The eight backslashes of the source are four in the field's text, as the name is quoted once
    // more for curl. The slash and the run of backslashes each end as one underscore:
    // "a_b_c.epub". The unknown field "note" is passed over.
    const auto first = s->form("/api/v1/files/upload/bookdrop", s->manager, {"note=x", "file=@" + file.string() + ";filename=\"a/b\\\\\\\\c.epub\""});
    ASSERT_EQ(first.status, 200) << first.text;
    EXPECT_TRUE(first.text.empty());
    EXPECT_EQ(s->text("SELECT object_key FROM bookdrop_file"), "bookdrop/a_b_c.epub");
    // The review starts from what the file says, not from the name it was sent under.
    EXPECT_EQ(s->text("SELECT original_metadata FROM bookdrop_file"),
              R"({"authors":["Ada Byrne","Tomás Ó Briain"],"format":"EPUB","isbn13":"9780306406157","language":"fr",)"
              R"("publishedDate":"2019-03-15T00:00:00+00:00","publisher":"Harbour Press","seriesName":"Coastal Tales",)"
              R"("seriesNumber":2.5,"title":"The Lighthouse Keeper"})");

    const auto other = s->app.dir() / "other.epub";
    fs::copy_file(kBooks / "pandoc3.epub", other);
    // Sent under the name the first drop ended with after its separators were replaced, so the two
    // collide on the stored key and not on the name as sent.
    const auto second = s->form("/api/v1/files/upload/bookdrop", s->manager, {"file=@" + other.string() + ";filename=a_b_c.epub"});
    ASSERT_EQ(second.status, 200) << second.text;
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file"), 2);
    // The highest id is the later drop. Its key may take whatever form the server picks, as long
    // as it is not the first one's.
    const auto key = s->text("SELECT object_key FROM bookdrop_file ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(key);
    EXPECT_NE(*key, "bookdrop/a_b_c.epub");
    const auto& blob = *s->app.state().blob;
    std::ifstream in(kBooks / "calibre2.epub", std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    // Compared with == inside EXPECT_TRUE, so that a failure does not print the bytes of a whole
    // book.
    EXPECT_TRUE(s->app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(blob, "bookdrop/a_b_c.epub", std::uint64_t{1} << 32)) == original) << "first drop replaced";
    EXPECT_TRUE(s->app.runtime().block_on(blob.exists(*key)));

    // A form without a file part is accepted here and adds no row, as the count below shows,
    // whereas the upload into a library answers 400 "Missing file field".
    EXPECT_EQ(s->form("/api/v1/files/upload/bookdrop", s->manager, {"note=x"}).status, 200);
    const auto empty = s->app.dir() / "empty.epub";
    std::ofstream(empty).close();
    EXPECT_EQ(s->form("/api/v1/files/upload/bookdrop", s->manager, {"file=@" + empty.string()}).body["message"],
              "Uploaded file is empty");
    // This route words its refusal differently from the library upload, which says "Upload
    // permission required".
    EXPECT_EQ(s->form("/api/v1/files/upload/bookdrop", s->reader, {"file=@" + file.string()}).body["message"],
              "No permission to upload");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM bookdrop_file"), 2);
    EXPECT_EQ(spool_files(), 0u);
}

// The checks build on one another: the row counts of 2, and the 100 near the end, include the rows
// left by the steps before. A step added in between that stores a file shifts them.
TEST_P(UploadApi, FurtherFileOfABook) {
    ASSERT_EQ(upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + file.string()}).status, 204);
    const auto book = s->scalar("SELECT id FROM book");
    const auto url = "/api/v1/books/" + std::to_string(book) + "/files";
    const auto notes = s->app.dir() / "notes";
    std::ofstream(notes) << "some notes";
    // Pins the lenient reading of the form: blanks around the name are trimmed, "True" is taken
    // with a capital, and an empty description is accepted.
    const auto added = s->form(url, s->manager, {"file=@" + notes.string() + ";filename= notes ", "isBook=True", "description="});
    ASSERT_EQ(added.status, 200) << added.text;
    EXPECT_EQ(added.body["fileName"], "notes");
    // No bookType was sent and the name has no extension; the answer gives EPUB, the type of the
    // file the book already has.
    EXPECT_EQ(added.body["bookType"], "EPUB");
    // Sizes are rounded up to whole KB: "some notes" is 10 bytes and is reported as 1, not 0.
    EXPECT_EQ(added.body["fileSizeKb"], 1);
    // Exactly id, fileName, bookType and fileSizeKb. A field added to the answer, such as the
    // object key, fails here.
    EXPECT_EQ(added.body.size(), 4u);
    const auto key = s->text("SELECT object_key FROM book_file WHERE id = " + std::to_string(added.body["id"].get<std::int64_t>()));
    EXPECT_EQ(s->app.runtime().block_on(folioark::core::blob::Unrecorded::get_bytes(*s->app.state().blob, *key, std::uint64_t{1} << 32)), "some notes");

    EXPECT_EQ(s->form(url, s->manager, {"file=@" + notes.string()}).body["message"], "Missing isBook field");
    EXPECT_EQ(s->form(url, s->manager, {"file=@" + file.string(), "isBook=true"}).body["message"].get<std::string>().rfind(
                  "Duplicate file detected", 0),
              0u);
    // The type is put in upper case before it is looked up, which is why "docx" comes back as
    // "DOCX".
    EXPECT_EQ(s->form(url, s->manager, {"file=@" + notes.string(), "isBook=false", "bookType=docx"}).body["message"],
              "Unsupported book type: DOCX");
    // Sent by the administrator, who may reach every library, so that the answer is about the book
    // and not about access.
    EXPECT_EQ(s->form("/api/v1/books/999/files", s->admin, {"file=@" + notes.string(), "isBook=false"}).body["message"],
              "Book not found");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file"), 2);
    // A file's description goes into every record of its book: it is a text of a record's bounds.
    const auto description = s->app.dir() / "description";
    // 65,537 is one byte over the bound of 65,536. The "<" in the field makes curl send the file's
    // content as a plain text value, where "@" would make it a file part.
    std::ofstream(description, std::ios::binary) << std::string(65'537, 'd');
    const auto long_one = s->form(url, s->manager, {"file=@" + notes.string(), "isBook=false", "description=<" + description.string()});
    EXPECT_EQ(long_one.status, 400);
    EXPECT_EQ(long_one.body["message"], "Description must be at most 65536 bytes");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file"), 2);
    std::ofstream(description, std::ios::binary | std::ios::trunc) << std::string(65'536, 'd');
    // Exactly at the bound is accepted. The payload equals that of the first notes file, yet with
    // isBook=false it is not refused as a duplicate.
    const auto at_bound = s->form(url, s->manager, {"file=@" + notes.string(), "isBook=false", "description=<" + description.string()});
    EXPECT_EQ(at_bound.status, 200) << at_bound.text;
    EXPECT_EQ(s->scalar("SELECT MAX(LENGTH(description)) FROM book_file"), 65'536);

    // A book holds at most 100 files, each listed in every record of it: the next is refused,
    // its payload not stored.
    s->app.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) "
                            "SELECT {}, 'extra-' || i, '', 0, 'EPUB' FROM n",
                            book));
    // Three files exist by now: the EPUB, the first notes and the one with the long description.
    // The recursion runs from 4 to 100 and adds 97, and 3 + 97 = 100. If an earlier step stores
    // one more or one fewer, its start has to follow.
    ASSERT_EQ(s->scalar("SELECT COUNT(*) FROM book_file"), 100);
    // The added rows have no objects, so the store is compared with its own count from before the
    // request and not with the number of rows.
    const auto objects = s->book_objects().size();
    const auto one_more = s->form(url, s->manager, {"file=@" + notes.string(), "isBook=false"});
    EXPECT_EQ(one_more.status, 409) << one_more.text;
    EXPECT_EQ(one_more.body["message"], "A book holds at most 100 files");
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book_file"), 100);
    EXPECT_EQ(s->book_objects().size(), objects);
    EXPECT_EQ(spool_files(), 0u);
}

// A file held in a library the uploader cannot see is neither named to him nor in his way:
// his copy becomes a book of his own library. Within one library the duplicate stands.
TEST_P(UploadApi, DuplicatesCountWithinTheTargetLibraryOnly) {
    // The manager is given no assignment to this library, so its content is hidden from him; the
    // administrator does the uploads into it.
    auto hers = s->call("POST", "/api/v1/libraries", s->admin, R"({"name":"Alice","paths":[{"path":"/alice"}]})");
    ASSERT_EQ(hers.status, 201) << hers.text;
    const std::int64_t her_library = hers.body["id"], her_path = hers.body["paths"][0]["id"];
    ASSERT_EQ(upload({"libraryId=" + std::to_string(her_library), "pathId=" + std::to_string(her_path), "file=@" + file.string()}, s->admin).status, 204);
    const auto her_file = s->scalar("SELECT id FROM book_file");

    const auto mine = upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + file.string()});
    ASSERT_EQ(mine.status, 204) << mine.text;
    EXPECT_EQ(mine.text.find(std::to_string(her_file)), std::string::npos);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book WHERE library_id = " + std::to_string(library)), 1);
    EXPECT_EQ(s->scalar("SELECT COUNT(*) FROM book WHERE library_id = " + std::to_string(her_library)), 1);
    const auto my_book = s->scalar("SELECT id FROM book WHERE library_id = " + std::to_string(library));
    const auto my_file = s->scalar("SELECT id FROM book_file WHERE book_id = " + std::to_string(my_book));
    const auto again = upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + file.string()});
    EXPECT_EQ(again.status, 400);
    // Two rows now hold this content, and the text must name the one in the target library,
    // `my_file`, not the older `her_file`.
    EXPECT_EQ(again.body["message"], "Duplicate file detected (matches file ID " + std::to_string(my_file) + ")");

    // The further file of a book: the same rule, in the book's library.
    const auto pdf = s->app.dir() / "Alone.pdf";
    fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures2/pdf/direct_info.pdf", pdf);
    // The PDF is stored in her library first, so that the 200 below shows the further-file route
    // also ignores a match in another library.
    ASSERT_EQ(upload({"libraryId=" + std::to_string(her_library), "pathId=" + std::to_string(her_path), "file=@" + pdf.string()}, s->admin).status, 204);
    const auto url = "/api/v1/books/" + std::to_string(my_book) + "/files";
    const auto added = s->form(url, s->manager, {"file=@" + pdf.string(), "isBook=true", "bookType=PDF"});
    EXPECT_EQ(added.status, 200) << added.text;
    // The same request again: the match is now inside the book's own library, so it is refused.
    const auto twice = s->form(url, s->manager, {"file=@" + pdf.string(), "isBook=true", "bookType=PDF"});
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body["message"].get<std::string>().rfind("Duplicate file detected", 0), 0u) << twice.text;
    EXPECT_EQ(spool_files(), 0u);
}

TEST_P(UploadApi, MoveRequiresAPathOfTheTargetLibrary) {
    ASSERT_EQ(upload({"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path), "file=@" + file.string()}).status, 204);
    const auto book = s->scalar("SELECT id FROM book");
    const auto key = s->text("SELECT object_key FROM book_file");
    // Names the book in both lists of the request and leaves the target library and path free, so
    // that a mismatched pair can be sent as easily as a matching one.
    const auto move = [&](std::int64_t lib, std::int64_t p) {
        return s->call("POST", "/api/v1/files/move", s->admin,
                       nlohmann::json({{"bookIds", {book}},
                                       {"moves", {{{"bookId", book}, {"targetLibraryId", lib}, {"targetLibraryPathId", p}}}}})
                           .dump());
    };
    // The path exists but belongs to "Main". The request is refused and the book keeps its
    // library, so nothing is half moved.
    const auto refused = move(other_library, path);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(s->scalar("SELECT library_id FROM book"), library);

    // The pattern has no folder part, which is why the file's sub path is expected to be empty
    // after the move.
    s->app.exec("UPDATE library SET file_naming_pattern = '{title}' WHERE id = " + std::to_string(other_library));
    const auto moved = move(other_library, other_path);
    EXPECT_EQ(moved.status, 200) << moved.text;
    EXPECT_EQ(s->scalar("SELECT library_id FROM book"), other_library);
    EXPECT_EQ(s->scalar("SELECT library_path_id FROM book"), other_path);
    EXPECT_EQ(s->text("SELECT file_sub_path FROM book_file"), "");
    // The key is the one from before the move: moving a book changes its rows and leaves its
    // payload where it is in the store.
    EXPECT_EQ(s->text("SELECT object_key FROM book_file"), key);
    // A move without its target library and path is refused as an invalid body, with 422 and not
    // the 400 of a mismatched pair.
    EXPECT_EQ(s->call("POST", "/api/v1/files/move", s->admin, R"({"bookIds":[1],"moves":[{"bookId":1}]})").status, 422);
    // The lists are empty, so there is nothing to move, and the reader is still refused: the
    // permission does not depend on the content of the request.
    EXPECT_EQ(s->call("POST", "/api/v1/files/move", s->reader, R"({"bookIds":[],"moves":[]})").body["message"],
              "No permission to move files");
}

INSTANTIATE_TEST_SUITE_P(Backends, UploadApi, ::testing::Values(Backend::Local, Backend::S3),
                         [](const auto& info) { return info.param == Backend::Local ? "Local" : "S3"; });

}  // namespace
}  // namespace folioark::api::testing
