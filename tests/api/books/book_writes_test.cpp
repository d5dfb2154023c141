// The books write routes over real HTTP (curl) against the assembled application on a migrated
// catalogue and a local object store: who may do what, deletion with files moved between
// books, the progress reset, the ISBN check, duplicate groups, shelves, read status, ratings
// and physical books with covers from a loopback image host (Python's http.server); and the
// book events those routes and the move send.

#include "core/blob/named_objects.hpp"
#include "../router/app_fixture.hpp"

#include "../libraries/api_client.hpp"
#include "core/blob/blob_store.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/http_client/child_process.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "stomp/broker.hpp"
#include "stomp/events.hpp"
#include "stomp/frame.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
namespace repo = core::repository;
using core::models::enums::ReadStatus;
using Json = nlohmann::ordered_json;

// What one HTTP call gave back. The text is kept beside the parsed body so that tests can compare
// the exact bytes, including key order, and print the answer when a check fails.
struct WriteAnswer {
    int status = 0;
    std::string text;
    Json body;
    // Looking up a key in an array or in unparsed text would throw, so an answer that is no object
    // simply has an empty message.
    std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

// A loopback image host shared by the suite (tests/support/image_server.py).
struct ImageHost {
    // Declared before the server, so the child process object is destroyed first and the directory
    // it serves from last.
    TempDir files;
    std::optional<folioark::testing::ChildProcess> server;
    std::string base;
    // Empty when the host is up. Tests must look at this before they use base, which stays empty
    // after a failure.
    std::string failure;

    ImageHost() {
        const auto made = run_process({fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert",
                                       "-size", "300x450", "gradient:red-blue", (files.path() / "cover.jpg").string()});
        // Recorded instead of thrown: the object lives in a function static, and each test that
        // needs it can name the cause itself.
        if (made.exit_code != 0) {
            failure = "ImageMagick failed: " + made.err;
            return;
        }
        server.emplace(std::vector<std::string>{
            "python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", files.path().string()});
        const auto line = server->wait_for_line("LISTENING");
        base = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    }
    // The paths asked so far.
    std::string requests() const { return curl({base + "/requests"}).out; }
};

// Built on first use and shared by the tests that follow in this process, so what requests()
// returns builds up across tests.
ImageHost& image_host() {
    static ImageHost host;
    return host;
}

// The strict policy with one exception, the address of the image host. Other private addresses
// stay refused, which the redirect case of the cover test depends on.
std::shared_ptr<const service::remote_fetch::UrlPolicy> loopback_policy() {
    return std::make_shared<service::remote_fetch::UrlPolicy>(
        service::remote_fetch::UrlPolicy::strict_except({boost::asio::ip::make_address("127.0.0.1")}));
}

WriteAnswer call(AppFixture& app, const std::string& method, const std::string& path, const std::string& token,
            std::optional<std::string> body = std::nullopt) {
    // The -w option makes curl print the status on a line of its own after the body, so an answer
    // of [] arrives as "[]", a line break and "200".
    std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url(path)};
    // An empty token sends no Authorization header at all, which is how the tests make an
    // anonymous call.
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (body) {
        // Through a file: a long ISBN list is beyond what one command-line argument may hold.
        const auto file = app.dir() / "request-body.json";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before curl reads it. Every call of one application writes to the same name, so
        // calls with a body must not overlap.
        std::ofstream(file, std::ios::binary) << *body;
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
    }
    const auto out = curl(args).out;
    // Splitting at the last line break leaves breaks inside the body untouched.
    const auto nl = out.rfind('\n');
    WriteAnswer a;
    // Without a connection curl reports 000, so the status becomes 0 and meets none of the
    // expected codes.
    a.status = std::stoi(out.substr(nl + 1));
    a.text = out.substr(0, nl);
    // With exceptions switched off, text that is not JSON, such as a downloaded payload, gives a
    // discarded value. The caller can still compare the text.
    if (!a.text.empty()) a.body = Json::parse(a.text, nullptr, false);
    return a;
}

// Joins ids with commas and without brackets: {3, 5} becomes "3,5" and an empty list an empty
// text. Callers add the brackets of a JSON array around it.
std::string id_list(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (const auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// GoogleTest builds a new fixture for each test, so every test has its own application and rows.
// Five users cover the access rules: an administrator, three users of library 1 with different
// rights, and an outsider who is assigned to library 2 only.
class BookWrites : public ::testing::Test {
protected:
    // The callback replaces the download address policy in the application state, so covers may be
    // fetched from the loopback image host.
    BookWrites()
        : app("*", 4000, true, stomp::handler::HandlerSettings{}, std::nullopt,
              [](AppState& state) { state.remote_url_policy = loopback_policy(); }) {}

    void SetUp() override {
        // Library 3 gets no path below, which makes it the case of a library that cannot take a
        // physical book.
        app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book'), (3, 'Empty', 'book')");
        // Library 1's first path has the lower id though it is listed second.
        app.exec("INSERT INTO library_path (id, library_id, path) VALUES (5, 1, '/one-b'), (1, 1, '/one'), (2, 2, '/two')");
        admin_id = app.add_user("admin", {"permission_admin"});
        deleter_id = app.add_user("deleter", {"permission_delete_book", "permission_manipulate_library", "permission_download"});
        member_id = app.add_user("member", {});
        // The outsider may delete books and manage libraries, so a refusal on library 1 comes from
        // the missing library assignment and not from a missing right.
        outsider_id = app.add_user("outsider", {"permission_delete_book", "permission_manipulate_library"});
        bulk_id = app.add_user("bulk", {"permission_bulk_reset_koreader_read_progress",
                                        "permission_bulk_reset_folioark_read_progress"});
        admin = app.token_for(admin_id, "admin");
        deleter = app.token_for(deleter_id, "deleter");
        member = app.token_for(member_id, "member");
        outsider = app.token_for(outsider_id, "outsider");
        bulk = app.token_for(bulk_id, "bulk");
        // The administrator has no row in this mapping; the expected 200 answers show that the
        // role alone opens every library.
        for (const auto user : {deleter_id, member_id, bulk_id}) {
            app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(user) + ", 1)");
        }
        app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(outsider_id) + ", 2)");
    }

    // Runs the function on the application's database writer and waits for the result, so a lambda
    // may capture locals by reference and hand back an id it created.
    template <class F>
    auto write(F fn) {
        return app.runtime().block_on(app.db().write(std::move(fn)));
    }
    // Reads one value straight from the database, past the routes, so a check does not rely on
    // what an answer claims. T must be an optional where the column may be NULL.
    template <class T>
    T scalar(const std::string& sql) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) { return c.fetch_one<T>(sql); }));
    }

    // The library number is used as the path id too. That works for libraries 1 and 2, whose paths
    // 1 and 2 carry the same numbers, but not for library 3. A missing ISBN is stored as NULL,
    // which is different from an empty text.
    std::int64_t add_book(std::int64_t library, const std::string& title, std::optional<std::string> isbn13 = {},
                          std::optional<std::string> isbn10 = {}) {
        return write([&](core::db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, library);
            // Read before the metadata insert, which could change the last row id of this
            // connection.
            const std::int64_t id = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title, isbn_13, isbn_10) VALUES (?, ?, ?, ?)", id, title, isbn13,
                      isbn10);
            return id;
        });
    }
    // Goes through the repository instead of a plain insert because the row needs an object key,
    // which key_of reads back.
    std::int64_t add_file(std::int64_t book, const std::string& name, const std::string& type) {
        return write([&](core::db::Connection& c) {
            return repo::book_file::create(c, {.book_id = book, .file_name = name, .file_sub_path = "", .book_type = type}).id;
        });
    }
    std::string key_of(std::int64_t file) {
        return scalar<std::string>("SELECT object_key FROM book_file WHERE id = " + std::to_string(file));
    }
    // Stores a payload under a key without going through an upload route, so a test can also place
    // objects that no row names.
    void put(const std::string& key, const std::string& bytes) {
        app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*app.state().blob, key, bytes));
    }
    // Asks the object store itself, so a payload left behind by a deletion shows up even when its
    // row is gone.
    bool stored(const std::string& key) {
        return app.runtime().block_on(core::blob::testing::holds_named(*app.state().blob, key));
    }

    // This member hides the free function of the same name inside the class, so the qualified call
    // is needed; without it the member would be looked up instead.
    WriteAnswer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        return testing::call(app, method, path, token, std::move(body));
    }

    AppFixture app;
    std::int64_t admin_id = 0, deleter_id = 0, member_id = 0, outsider_id = 0, bulk_id = 0;
    std::string admin, deleter, member, outsider, bulk;
};

// Every write route for each kind of caller, each call on a fresh book of library 1.
TEST_F(BookWrites, AccessMatrixOverTheWriteRoutes) {
    const std::string not_yours = "One or more books are not in a library assigned to you";
    // One route with its expected status for each caller. Path and body are functions because the
    // book id is known only when the call is made. The member text is compared only where the
    // member is refused, the outsider text in every row.
    struct Row {
        std::string name, method;
        std::function<std::string(std::int64_t)> path, body;
        int admin, deleter, member, outsider;
        std::string member_text, outsider_text;
    };
    // Both helpers return lambdas that outlive the call, so the texts are captured by value; a
    // reference to a parameter would dangle.
    const auto books_path = [](std::string rest) { return [rest](std::int64_t) { return "/api/v1/books" + rest; }; };
    const auto ids_body = [](std::string before, std::string after) {
        return [before, after](std::int64_t b) { return before + std::to_string(b) + after; };
    };
    // The first row shows two different refusals: the member has the library but not the right to
    // delete, while the outsider has the right but not the library, and each gets its own message.
    const std::vector<Row> rows{
        {"delete", "DELETE", [](std::int64_t b) { return "/api/v1/books?ids=" + std::to_string(b); }, {}, 200, 200, 403,
         403, "No permission to delete books", not_yours},
        {"physical flag", "PATCH", [](std::int64_t b) { return "/api/v1/books/" + std::to_string(b) + "/physical?physical=true"; },
         {}, 200, 200, 200, 403, "", "No access to this library"},
        {"create physical", "POST", books_path("/physical"), [](std::int64_t) { return std::string(R"({"libraryId":1})"); },
         200, 200, 403, 403, "No permission to create books", "No access to this library"},
        {"shelves", "POST", books_path("/shelves"), ids_body(R"({"bookIds":[)", "]}"), 200, 200, 200, 403, "", not_yours},
        {"status", "POST", books_path("/status"), ids_body(R"({"bookIds":[)", R"(],"status":"READ"})"), 200, 200, 200, 403,
         "", not_yours},
        {"rating", "PUT", books_path("/personal-rating"), ids_body(R"({"bookIds":[)", R"(],"rating":5})"), 200, 200, 200,
         403, "", not_yours},
        {"rating reset", "POST", books_path("/reset-personal-rating"), ids_body("[", "]"), 200, 200, 200, 403, "",
         not_yours},
        {"progress reset", "POST", books_path("/reset-progress?type=KOBO"), ids_body("[", "]"), 200, 200, 200, 403, "",
         not_yours},
        {"isbn check", "POST", books_path("/isbn-check"), [](std::int64_t) { return std::string(R"({"isbns":["1"],"libraryId":1})"); },
         200, 200, 200, 403, "", "No access to this library"},
        {"duplicates", "POST", books_path("/duplicates"),
         [](std::int64_t) { return std::string(R"({"libraryId":1,"matchByIsbn":true})"); }, 200, 200, 200, 403, "",
         "No access to this library"},
    };
    const std::vector<std::pair<std::string, std::string>> callers{
        {"admin", admin}, {"deleter", deleter}, {"member", member}, {"outsider", outsider}};
    for (const auto& row : rows) {
        // The order must be that of the callers list above, since both are read with the same
        // index.
        const int expected[] = {row.admin, row.deleter, row.member, row.outsider};
        for (std::size_t i = 0; i < callers.size(); ++i) {
            // A new book for each call, because the delete row removes its target and a later
            // caller would otherwise meet a missing book instead of the access rule.
            const auto book = add_book(1, "Target");
            // A row without a body holds an empty std::function, which tests as false, so the
            // request is sent without one.
            const auto body = row.body ? std::optional<std::string>(row.body(book)) : std::nullopt;
            const auto answer = call(row.method, row.path(book), callers[i].second, body);
            EXPECT_EQ(answer.status, expected[i]) << row.name << " as " << callers[i].first << ": " << answer.text;
            // Index 2 is the member and index 3 the outsider.
            if (i == 2 && expected[i] == 403) {
                EXPECT_EQ(answer.message(), row.member_text) << row.name;
            }
            if (i == 3) {
                EXPECT_EQ(answer.message(), row.outsider_text) << row.name;
            }
        }
        const auto book = add_book(1, "Target");
        // The anonymous call. A route must answer 401 before it looks at rights or libraries.
        EXPECT_EQ(call(row.method, row.path(book), "", row.body ? std::optional<std::string>(row.body(book)) : std::nullopt)
                      .status,
                  401)
            << row.name;
    }
}

// A file detached into another book keeps the key it was stored under, inside the first
// book's folder; deleting the first book must leave that payload to its new book.
TEST_F(BookWrites, DeletionRemovesOnlyTheBooksOwnObjects) {
    const auto first = add_book(1, "First");
    const auto kept_file = add_file(first, "First.epub", "EPUB");
    const auto moved_file = add_file(first, "Other.pdf", "PDF");
    // The keys are read before the deletion, since the row of the first file is gone afterwards.
    const auto kept_key = key_of(kept_file);
    const auto moved_key = key_of(moved_file);
    put(kept_key, "epub payload");
    put(moved_key, "pdf payload");
    // Sidecar and cover have no row in this test; deletion has to derive their keys from the ids
    // of the book and the file.
    const std::string sidecar = "sidecars/" + std::to_string(first) + "/" + std::to_string(kept_file) + ".metadata.json";
    const std::string cover = "covers/" + std::to_string(first) + ".jpg";
    // Lies in the folder of the first book but belongs to no row. It tells a deletion that works
    // from rows apart from one that clears the whole folder.
    const std::string stray = "books/" + std::to_string(first) + "/stray.bin";
    put(sidecar, "{}");
    put(cover, "jpeg");
    put(stray, "no row names this");

    const auto detached = call("POST", "/api/v1/books/" + std::to_string(first) + "/files/" + std::to_string(moved_file) +
                                           "/detach", deleter, "{}");
    ASSERT_EQ(detached.status, 200) << detached.text;
    const auto second = detached.body["newBook"]["id"].get<std::int64_t>();
    // The rest depends on this: only while the moved file keeps its key in the folder of the first
    // book can deleting that book endanger the payload.
    ASSERT_EQ(key_of(moved_file), moved_key);

    const auto deleted = call("DELETE", "/api/v1/books?ids=" + std::to_string(first), deleter);
    ASSERT_EQ(deleted.status, 200) << deleted.text;
    EXPECT_EQ(deleted.body, Json::parse(R"({"deleted":[)" + std::to_string(first) + R"(],"failedFileDeletions":[]})"));

    // Downloading through the new book shows that both the row and the payload survived, which a
    // look into the store alone would not.
    const auto download = call("GET", "/api/v1/books/" + std::to_string(second) + "/files/" + std::to_string(moved_file) +
                                          "/download", deleter);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.text, "pdf payload");
    EXPECT_FALSE(stored(kept_key));
    EXPECT_FALSE(stored(sidecar));
    EXPECT_FALSE(stored(cover));
    EXPECT_TRUE(stored(stray)) << "objects no row names are the orphan collection's";
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book WHERE id = " + std::to_string(first)), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_file WHERE id = " + std::to_string(kept_file)), 0);
    // Exactly one audit entry is expected, and it lists the ids that were deleted.
    EXPECT_EQ(scalar<std::string>("SELECT description FROM audit_log WHERE action = 'BOOK_DELETED'"),
              "Deleted 1 book(s): [" + std::to_string(first) + "]");
}

TEST_F(BookWrites, DeletionReadsIdsLeniently) {
    const auto a = add_book(1, "A");
    const auto b = add_book(1, "B");
    const auto gone = add_book(1, "Soft-deleted");
    // Soft deletion sets a flag and keeps the row, so the later count can tell whether the route
    // touched it.
    app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
    struct Case {
        std::string why, ids;
        std::vector<std::int64_t> deleted;
    };
    const auto s = [](std::int64_t id) { return std::to_string(id); };
    // The first list decodes to " b ", "abc", "", "+a", "-1", b again, an unknown id and the
    // soft-deleted one. Blanks and the plus sign are accepted, the rest is passed over without an
    // error, and the answer holds a and b once each in ascending order although b was sent first.
    const std::vector<Case> cases{
        {"blanks, junk, empty pieces, a plus sign, repeats, unknown and soft-deleted ids",
         "%20" + s(b) + "%20,abc,,%2B" + s(a) + ",-1," + s(b) + ",999999," + s(gone), {a, b}},
        {"nothing parsable", "abc,,", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        const auto r = call("DELETE", "/api/v1/books?ids=" + c.ids, admin);
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.text;
        EXPECT_EQ(r.body["deleted"].get<std::vector<std::int64_t>>(), c.deleted) << c.why;
    }
    // A missing parameter is an error, while the empty one above is a valid request that deletes
    // nothing.
    EXPECT_EQ(call("DELETE", "/api/v1/books", admin).status, 400) << "ids is required";
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book WHERE id = " + s(gone)), 1) << "soft-deleted rows stay";
    // The inner query puts the entries in the order they were written. Requests that deleted
    // nothing still leave an entry, while the refused one without ids leaves none.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(description, '|') FROM (SELECT description FROM audit_log "
                                  "WHERE action = 'BOOK_DELETED' ORDER BY id)"),
              "Deleted 2 book(s): [" + s(a) + ", " + s(b) + "]|Deleted 0 book(s): []|Deleted 0 book(s): []");
}

TEST_F(BookWrites, ProgressResetBoundsTheListForEveryType) {
    // 501 books, one more than a request may name, all in library 1 where the bulk user has
    // access.
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
             "INSERT INTO book (library_id, library_path_id) SELECT 1, 1 FROM n");
    const auto all = app.runtime().block_on(
        app.db().read([](core::db::Connection& c) { return c.fetch_all<std::int64_t>("SELECT id FROM book ORDER BY id"); }));
    // The slices below count on 501 ids; with fewer, begin() + count would run past the end.
    ASSERT_EQ(all.size(), 501u);
    for (const std::string type : {"KOREADER", "KOBO", "FOLIOARK"}) {
        // Both sides of each bound: 0 and 1 at the lower end, 500 and 501 at the upper.
        for (const std::size_t count : {0u, 1u, 500u, 501u}) {
            const std::vector<std::int64_t> ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
            // The bulk user holds both bulk rights, so a failure here can only come from the
            // length of the list, not from permissions.
            const auto r = call("POST", "/api/v1/books/reset-progress?type=" + type, bulk, "[" + id_list(ids) + "]");
            const bool fits = count >= 1 && count <= 500;
            EXPECT_EQ(r.status, fits ? 200 : 400) << type << " with " << count;
            // These books have no progress, yet each named id gets an entry in the answer.
            if (fits) EXPECT_EQ(r.body.size(), count) << type;
            else EXPECT_EQ(r.message(), "Book IDs list must contain 1-500 entries") << type << " with " << count;
        }
    }
    // The count is checked before the type and the access.
    EXPECT_EQ(call("POST", "/api/v1/books/reset-progress?type=nonsense", bulk, "[]").message(),
              "Book IDs list must contain 1-500 entries");
    // A list of valid length, so that the missing type is what gets refused.
    EXPECT_EQ(call("POST", "/api/v1/books/reset-progress", bulk, "[1]").status, 400) << "type is required";
}

TEST_F(BookWrites, ProgressResetClearsOnlyItsKindForTheCaller) {
    const auto a = add_book(1, "A");
    const auto b = add_book(1, "B");
    const auto untouched = add_book(1, "No progress");
    const auto file = add_file(a, "A.epub", "EPUB");
    // Two users get the same progress on both books, so whatever differs afterwards shows which
    // rows a reset reached. The reading position by file exists for the file of book a only.
    write([&](core::db::Connection& c) {
        for (const auto user : {member_id, bulk_id}) {
            for (const auto book : {a, b}) {
                // Creates the progress row that the UPDATE then fills; an UPDATE alone would
                // change nothing.
                repo::user_book_progress::set_read_status(c, user, book, ReadStatus::Read);
                c.execute("UPDATE user_book_progress SET date_finished = '2024-01-01T00:00:00+00:00', "
                          "koreader_progress = 'p', koreader_progress_percent = 40, kobo_progress_percent = 30, "
                          "kobo_location = 'loc' WHERE user_id = ? AND book_id = ?",
                          user, book);
            }
            repo::user_book_file_progress::upsert(c, user, file, std::string("cfi"), std::string("ch1"), 40.0);
        }
    });
    const auto path = [](std::string type) { return "/api/v1/books/reset-progress?type=" + type; };
    const std::string two = "[" + id_list({a, b}) + "]";
    const std::string one = "[" + std::to_string(a) + "]";

    struct Case {
        std::string why, type, body;
        int status;
        std::string message;
    };
    // The member has neither bulk right. A book in library 2 sent together with an unknown type
    // gives 403 and not 400, which shows that access is checked first.
    const std::vector<Case> refused{
        {"two books need the KOReader bulk right", "KOREADER", two, 403, "No permission for bulk reset"},
        {"two books need the own-reader bulk right", "FOLIOARK", two, 403, "No permission for bulk reset"},
        {"types are upper case", "koreader", one, 400, "Unknown reset type: koreader"},
        {"access before the type", "nonsense", "[" + std::to_string(add_book(2, "Elsewhere")) + "]", 403,
         "One or more books are not in a library assigned to you"},
    };
    for (const auto& c : refused) {
        const auto r = call("POST", path(c.type), member, c.body);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.text;
        EXPECT_EQ(r.message(), c.message) << c.why;
    }
    // The rows written above all have a KOReader position, so a count of zero means that none of
    // the refused requests cleared anything.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_progress WHERE koreader_progress IS NULL"), 0);

    // A single book needs no bulk right.
    const auto koreader = call("POST", path("KOREADER"), member, one);
    ASSERT_EQ(koreader.status, 200) << koreader.text;
    EXPECT_EQ(koreader.body[0]["readStatus"], "READ") << "the read status stays";
    // Two books pass here although the member has no bulk right: for more than one book the right
    // is asked for with KOREADER and FOLIOARK, not with KOBO.
    const auto kobo = call("POST", path("KOBO"), member, two);
    ASSERT_EQ(kobo.status, 200) << kobo.text;

    const auto own = call("POST", path("FOLIOARK"), member, "[" + id_list({a, untouched}) + "]");
    ASSERT_EQ(own.status, 403) << "two books without the right: " << own.text;
    const auto reset = call("POST", path("FOLIOARK"), member, one);
    ASSERT_EQ(reset.status, 200) << reset.text;
    EXPECT_TRUE(reset.body[0]["readStatus"].is_null());
    EXPECT_TRUE(reset.body[0]["dateFinished"].is_null());
    // The reset clears the status and the finishing date but stamps the time of the change, so
    // this field is a text and not null.
    EXPECT_TRUE(reset.body[0]["readStatusModifiedTime"].is_string());

    // A book without a progress row is answered with nulls. The whole text is compared, which also
    // fixes the order of the keys.
    const auto none = call("POST", path("KOBO"), member, "[" + std::to_string(untouched) + "]");
    EXPECT_EQ(none.text, R"([{"bookId":)" + std::to_string(untouched) +
                             R"(,"readStatus":null,"readStatusModifiedTime":null,"dateFinished":null}])");

    // The cast to text lets one helper read both text and number columns, and the optional lets a
    // cleared column come back as nullopt.
    const auto row = [&](std::int64_t user, std::int64_t book, const std::string& column) {
        return scalar<std::optional<std::string>>("SELECT CAST(" + column + " AS TEXT) FROM user_book_progress WHERE user_id = " +
                                                  std::to_string(user) + " AND book_id = " + std::to_string(book));
    };
    // The member reset KOREADER for a only, KOBO for a and b, and FOLIOARK for a only, so each
    // column must be empty for exactly those books.
    EXPECT_EQ(row(member_id, a, "koreader_progress"), std::nullopt);
    EXPECT_EQ(row(member_id, b, "koreader_progress"), "p") << "only the named book";
    EXPECT_EQ(row(member_id, a, "kobo_location"), std::nullopt);
    EXPECT_EQ(row(member_id, b, "kobo_location"), std::nullopt);
    EXPECT_EQ(row(member_id, a, "read_status"), std::nullopt);
    EXPECT_EQ(row(member_id, b, "read_status"), "READ");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_file_progress WHERE user_id = " + std::to_string(member_id)), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_progress WHERE book_id = " + std::to_string(untouched)), 0)
        << "no row is created";
    for (const auto book : {a, b}) {
        EXPECT_EQ(row(bulk_id, book, "koreader_progress"), "p") << "another user's progress stays";
        EXPECT_EQ(row(bulk_id, book, "read_status"), "READ");
    }
    // The one file position of the other user is still there, so the removal goes by user and not
    // just by file.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_file_progress WHERE user_id = " + std::to_string(bulk_id)), 1);
    // The bulk right lets two books through.
    EXPECT_EQ(call("POST", path("FOLIOARK"), bulk, two).status, 200);
}

TEST_F(BookWrites, IsbnCheckNormalisesTheGivenTexts) {
    // Stored with a hyphen and found by its plain digits: hyphens are dropped on the stored side
    // as well as in the request.
    const auto dune = add_book(1, "Dune", "978-0441013593", "044101359X");
    const auto copy = add_book(1, "Dune again", "9780441013593");
    // The stored tab is the counterpart: blanks are cleaned from the given text, but this stored
    // one stays and keeps the book from matching.
    add_book(1, "Tabbed", "978\t1234567890");
    const auto gone = add_book(1, "Gone", "9799999999999");
    app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
    const auto other = add_book(2, "Other library", "9785555555555");

    using Matches = std::set<std::pair<std::string, std::int64_t>>;
    struct Case {
        std::string why;
        std::vector<std::string> isbns;
        std::string token;
        Matches expected;
    };
    // The answer carries the normalised form of the text that was asked for, not the stored one,
    // so both books appear under 9780441013593.
    const Matches both_dunes{{"9780441013593", dune}, {"9780441013593", copy}};
    // Without a libraryId the search covers the books the caller can see: the book in library 2 is
    // found for the administrator and silently left out for the member.
    const std::vector<Case> cases{
        {"hyphens in the given text", {"978-0-441-01359-3"}, admin, both_dunes},
        {"spaces and a no-break space", {" 978 0441\u00a0013593 "}, admin, both_dunes},
        {"lower-case check character", {"044101359x"}, admin, {{"044101359X", dune}}},
        {"both forms of one book", {"9780441013593", "0-441-01359-X"}, admin,
         {{"9780441013593", dune}, {"9780441013593", copy}, {"044101359X", dune}}},
        {"no conversion between ISBN-10 and ISBN-13", {"0441013593", "978044101359X"}, admin, {}},
        {"a stored tab is not normalised", {"9781234567890"}, admin, {}},
        {"soft-deleted books", {"9799999999999"}, admin, {}},
        {"blank texts", {"", " - "}, admin, {}},
        {"other library for the administrator", {"9785555555555"}, admin, {{"9785555555555", other}}},
        {"other library for a member", {"9785555555555"}, member, {}},
        {"repeats asked once", {"9780441013593", "978-0441013593"}, member, both_dunes},
    };
    for (const auto& c : cases) {
        const auto r = call("POST", "/api/v1/books/isbn-check", c.token, Json{{"isbns", c.isbns}}.dump());
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.text;
        Matches got;
        for (const auto& m : r.body["existing"]) got.emplace(m["isbn"].get<std::string>(), m["bookId"].get<std::int64_t>());
        EXPECT_EQ(got, c.expected) << c.why;
        // The set folds equal pairs together, so equal sizes show that the answer repeats none.
        EXPECT_EQ(r.body["existing"].size(), got.size()) << c.why;
    }

    // The limit counts the texts as sent. Ten thousand copies of one number pass and find two
    // books; one more text is refused although only two different ones are left.
    std::vector<std::string> many(10000, "978-0441013593");
    const auto limit = call("POST", "/api/v1/books/isbn-check", member, Json{{"isbns", many}}.dump());
    EXPECT_EQ(limit.status, 200);
    EXPECT_EQ(limit.body["existing"].size(), 2u);
    many.push_back("1");
    const auto over = call("POST", "/api/v1/books/isbn-check", member, Json{{"isbns", many}}.dump());
    EXPECT_EQ(over.status, 400);
    EXPECT_NE(over.text.find("Too long a list: isbns: more than 10000 items in a list"), std::string::npos) << over.text;
    // Naming a library without access is refused, unlike the unrestricted search above, which only
    // leaves its books out.
    EXPECT_EQ(call("POST", "/api/v1/books/isbn-check", member, R"({"isbns":["9780441013593"],"libraryId":2})").status, 403);
    // The list is required; without it the body does not validate.
    EXPECT_EQ(call("POST", "/api/v1/books/isbn-check", member, R"({"libraryId":1})").status, 422);
}

TEST_F(BookWrites, DuplicatesGroupEqualIsbn13TextsAmongVisibleBooks) {
    // Only these three share an ISBN-13 text. The books below are near misses that must not form a
    // group: a hyphen against none, a soft-deleted partner, two empty texts, and two equal ISBN-10
    // numbers.
    const auto d1 = add_book(1, "One", "9781111111111");
    const auto d2 = add_book(1, "Two", "9781111111111");
    const auto d3 = add_book(2, "Three", "9781111111111");
    add_book(1, "Hyphenated", "978-2222222222");
    add_book(1, "Plain", "9782222222222");
    const auto gone = add_book(1, "Gone", "9783333333333");
    add_book(1, "Alive", "9783333333333");
    app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
    add_book(1, "Empty a", "");
    add_book(1, "Empty b", "");
    add_book(1, "Ten a", std::nullopt, "1111111111");
    add_book(1, "Ten b", std::nullopt, "1111111111");

    // Reduces each group to its suggested target and its book ids, so that a whole answer can be
    // compared in one line.
    const auto groups = [&](const std::string& token, const std::string& body) {
        const auto r = call("POST", "/api/v1/books/duplicates", token, body);
        EXPECT_EQ(r.status, 200) << body << ": " << r.text;
        std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> out;
        for (const auto& g : r.body) {
            EXPECT_EQ(g["matchReason"], "ISBN");
            std::vector<std::int64_t> ids;
            for (const auto& b : g["books"]) ids.push_back(b["id"].get<std::int64_t>());
            out.emplace_back(g["suggestedTargetBookId"].get<std::int64_t>(), ids);
        }
        return out;
    };
    using Groups = std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>;
    EXPECT_EQ(groups(admin, "{}"), Groups{}) << "no rule asked for";
    EXPECT_EQ(groups(admin, R"({"matchByIsbn":false,"matchByTitleAuthor":true})"), Groups{});
    EXPECT_EQ(groups(admin, R"({"matchByIsbn":true})"), (Groups{{d1, {d1, d2, d3}}}));
    // An explicit null means the same as leaving the library out.
    EXPECT_EQ(groups(admin, R"({"matchByIsbn":true,"libraryId":null})"), (Groups{{d1, {d1, d2, d3}}}));
    // The array gives the fields by position, the library first and the ISBN rule second, so only
    // the two books of library 1 are grouped.
    EXPECT_EQ(groups(admin, R"([1,true])"), (Groups{{d1, {d1, d2}}})) << "the array form";
    EXPECT_EQ(groups(admin, R"({"matchByIsbn":true,"libraryId":1})"), (Groups{{d1, {d1, d2}}}));
    EXPECT_EQ(groups(admin, R"({"matchByIsbn":true,"libraryId":2})"), Groups{});
    // For an administrator an unknown library gives an empty list, not an error.
    EXPECT_EQ(groups(admin, R"({"matchByIsbn":true,"libraryId":99})"), Groups{});
    // Visibility is applied before grouping: the member does not learn of the third book in
    // library 2.
    EXPECT_EQ(groups(member, R"({"matchByIsbn":true})"), (Groups{{d1, {d1, d2}}}));
    EXPECT_EQ(groups(outsider, R"({"matchByIsbn":true})"), Groups{}) << "one visible book is no group";
    // Asking for a library by name turns the silent restriction into a refusal.
    EXPECT_EQ(call("POST", "/api/v1/books/duplicates", member, R"({"libraryId":2})").message(), "No access to this library");
}

TEST_F(BookWrites, ShelfAssignmentKeepsToOwnShelvesAndTheKoboRule) {
    const auto epub = add_book(1, "Epub book");
    add_file(epub, "a.epub", "EPUB");
    const auto pdf = add_book(1, "Pdf book");
    add_file(pdf, "a.pdf", "PDF");
    // A book without files has no EPUB to offer, so the Kobo rule has to turn it away as well.
    const auto bare = add_book(1, "No files");
    std::int64_t mine = 0, kobo = 0, theirs = 0;
    write([&](core::db::Connection& c) {
        mine = repo::shelf::create(c, member_id, "Mine", "book", std::nullopt, false).id;
        // The surrounding blanks and capitals are deliberate: the shelf must still be recognised
        // as the Kobo shelf.
        kobo = repo::shelf::create(c, member_id, " KOBO ", "book", std::nullopt, false).id;
        theirs = repo::shelf::create(c, admin_id, "Public", "book", std::nullopt, true).id;
    });
    const auto body = [](std::vector<std::int64_t> books, std::vector<std::int64_t> add, std::vector<std::int64_t> remove) {
        return Json{{"bookIds", books}, {"shelvesToAssign", add}, {"shelvesToUnassign", remove}}.dump();
    };
    struct Case {
        std::string why, token, body;
        int status;
        std::string message;
    };
    // In the last case pdf is sent twice but named once in the message, and the title of the
    // suitable EPUB book is left out. The case before it has a fault in both lists, and the answer
    // is the one for the shelves to assign.
    const std::vector<Case> cases{
        {"a shelf of someone else, public or not", member, body({epub}, {theirs}, {}), 403, "Shelf belongs to another user"},
        {"also for an administrator", admin, body({epub}, {mine}, {}), 403, "Shelf belongs to another user"},
        {"unknown shelf", member, body({epub}, {}, {424242}), 404, "Shelf not found: 424242"},
        {"assign list checked first", member, body({epub}, {theirs}, {424242}), 403, "Shelf belongs to another user"},
        {"the Kobo shelf takes EPUB only", member, body({epub, pdf, bare, pdf}, {mine, kobo}, {}), 400,
         "Only EPUB books (and CBX comics when CBX to EPUB conversion is enabled) can be added to the Kobo shelf. "
         "Not Kobo-compatible: \"Pdf book\", \"No files\""},
    };
    for (const auto& c : cases) {
        const auto r = call("POST", "/api/v1/books/shelves", c.token, c.body);
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.text;
        EXPECT_EQ(r.message(), c.message) << c.why;
    }
    // The last refused request also named an ordinary shelf that could have taken the books, so an
    // empty table shows that the checks run before the first write.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book_shelf_mapping"), 0) << "refusals write nothing";

    const auto put_on = call("POST", "/api/v1/books/shelves", member, body({epub, pdf, epub}, {mine, kobo}, {}));
    EXPECT_EQ(put_on.status, 400) << "one incompatible book stops the request";
    // The Kobo rule applies to the assign list only, so a PDF may stand beside the Kobo shelf in
    // the other list.
    const auto ok = call("POST", "/api/v1/books/shelves", member, body({epub, pdf, epub}, {mine}, {kobo}));
    ASSERT_EQ(ok.status, 200) << "taking off the Kobo shelf is not checked: " << ok.text;
    ASSERT_EQ(ok.body.size(), 2u) << "a repeated book is answered once: " << ok.text;
    EXPECT_EQ(ok.body[0]["id"], epub);
    EXPECT_EQ(ok.body[1]["id"], pdf);
    EXPECT_EQ(ok.body[0]["shelves"][0]["name"], "Mine");
    // The book is on "Mine" already. Assigning runs before taking off, so "Mine", which is in both
    // lists, ends up removed and only the Kobo shelf is left.
    const auto both = call("POST", "/api/v1/books/shelves", member, body({epub}, {kobo, mine}, {mine}));
    ASSERT_EQ(both.status, 200) << both.text;
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(shelf_id) FROM book_shelf_mapping WHERE book_id = " +
                                  std::to_string(epub)),
              std::to_string(kobo))
        << "a shelf in both lists ends without the book";
    ASSERT_EQ(both.body.size(), 1u) << "its shelves changed: " << both.text;
    EXPECT_EQ(both.body[0]["shelves"].size(), 1u);
    // Nothing to change: the shelf it is taken off while put on is one it is not on, and the
    // other it is already on.
    const auto again = call("POST", "/api/v1/books/shelves", member, body({epub, epub}, {kobo, mine}, {mine}));
    ASSERT_EQ(again.status, 200) << again.text;
    // Only books whose shelves really changed are answered, so a request without effect succeeds
    // with an empty list.
    EXPECT_TRUE(again.body.empty()) << again.text;
    // The book list is required; leaving it out is a validation error and not an empty request.
    EXPECT_EQ(call("POST", "/api/v1/books/shelves", member, R"({"shelvesToAssign":[]})").status, 422);
}

// A table the answer needs that cannot be read (a failing disk, a damaged file) fails the
// request: a partial list must not be reported as success.
TEST_F(BookWrites, ADatabaseFailureWhileAnsweringFailsTheRequest) {
    const auto one = add_book(1, "One", "9781111111111");
    const auto two = add_book(1, "Two", "9781111111111");
    std::int64_t mine = 0;
    write([&](core::db::Connection& c) { mine = repo::shelf::create(c, member_id, "Mine", "book", std::nullopt, false).id; });
    const auto assign = Json{{"bookIds", {one, two}}, {"shelvesToAssign", {mine}}}.dump();
    const auto take_off = Json{{"bookIds", {one, two}}, {"shelvesToUnassign", {mine}}}.dump();
    // Both requests have to work first, otherwise the failures below could have another cause than
    // the missing table. The assignment also puts the books on the shelf, so that taking them off
    // is a real change that needs an answer.
    ASSERT_EQ(call("POST", "/api/v1/books/duplicates", admin, R"({"matchByIsbn":true})").body[0]["books"].size(), 2u);
    ASSERT_EQ(call("POST", "/api/v1/books/shelves", member, assign).body.size(), 2u);

    // With the table renamed, reading the moods fails with an SQL error, while the tables for
    // books, shelves and access stay readable.
    app.exec("ALTER TABLE book_metadata_mood_mapping RENAME TO mood_mapping_unreadable");
    const auto duplicates = call("POST", "/api/v1/books/duplicates", admin, R"({"matchByIsbn":true})");
    EXPECT_EQ(duplicates.status, 500) << duplicates.text;
    const auto taken_off = call("POST", "/api/v1/books/shelves", member, take_off);
    EXPECT_EQ(taken_off.status, 500) << taken_off.text;
    // The name goes back so that the last request shows the application still works after the
    // failures. Only its status is checked, which leaves open whether the failed request had
    // already taken the books off.
    app.exec("ALTER TABLE mood_mapping_unreadable RENAME TO book_metadata_mood_mapping");
    EXPECT_EQ(call("POST", "/api/v1/books/shelves", member, assign).status, 200);
}

TEST_F(BookWrites, ReadStatusAndRatingsAreTheCallersOwn) {
    const auto a = add_book(1, "A");
    const auto finished = add_book(1, "Finished");
    // The one book that is already read gets an old finishing date, to see whether marking it as
    // read again overwrites it.
    write([&](core::db::Connection& c) {
        repo::user_book_progress::set_read_status(c, member_id, finished, ReadStatus::Read);
        c.execute("UPDATE user_book_progress SET date_finished = '2020-01-01T00:00:00+00:00' WHERE book_id = ?", finished);
    });
    // Book a is named twice and answered twice: this route keeps repeats, unlike the shelf route.
    const auto ids = "[" + id_list({a, finished, a}) + "]";
    const auto read = call("POST", "/api/v1/books/status", member, R"({"bookIds":)" + ids + R"(,"status":"READ"})");
    ASSERT_EQ(read.status, 200) << read.text;
    ASSERT_EQ(read.body.size(), 3u);
    const auto now = read.body[0]["readStatusModifiedTime"].get<std::string>();
    // The last six characters are the offset, so the times are written in UTC with an explicit
    // zero offset.
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
    EXPECT_EQ(read.body[1]["dateFinished"], now) << "the answer shows this request's time";
    const auto finished_on = [&](std::int64_t book) {
        return scalar<std::string>("SELECT date_finished FROM user_book_progress WHERE user_id = " + std::to_string(member_id) +
                                   " AND book_id = " + std::to_string(book));
    };
    // The answer and the row differ here: the answer gives the time of the request, while the
    // database keeps the date from 2020.
    EXPECT_EQ(finished_on(finished), "2020-01-01T00:00:00+00:00") << "a stored finishing date stays";
    EXPECT_EQ(finished_on(a), now);

    const auto reading = call("POST", "/api/v1/books/status", member,
                              R"({"bookIds":[)" + std::to_string(a) + R"(],"status":"READING"})");
    // Going back to READING shows no finishing date in the answer, yet the stored date stays in
    // the row.
    EXPECT_TRUE(reading.body[0]["dateFinished"].is_null());
    EXPECT_EQ(finished_on(a), now);
    const auto bad = call("POST", "/api/v1/books/status", member, R"({"bookIds":[)" + std::to_string(a) + R"(],"status":"read"})");
    EXPECT_EQ(bad.status, 400);
    // The lower-case status was refused before writing, so the row still holds the earlier one.
    EXPECT_EQ(scalar<std::string>("SELECT read_status FROM user_book_progress WHERE book_id = " + std::to_string(a)), "READING");

    struct Rating {
        std::string body;
        int status;
    };
    // Out of 10, two per star: anything else is refused before a row is written.
    for (const auto& c : std::vector<Rating>{{"1", 200}, {"10", 200}, {"0", 400}, {"-3", 400}, {"11", 400},
                                             {"2147483647", 400}, {"2147483648", 422}, {"4.5", 422}}) {
        // Two kinds of refusal: a whole number outside 1 to 10 gives 400, even 2147483647, the
        // largest 32-bit value, while 2147483648 and 4.5 do not fit the integer field and give
        // 422.
        const auto r = call("PUT", "/api/v1/books/personal-rating", member,
                            R"({"bookIds":[)" + std::to_string(finished) + R"(],"rating":)" + c.body + "}");
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.text;
        if (c.status == 200) {
            // Comparing the dumped value also checks the type, since a rating sent back as text
            // would carry quotes.
            EXPECT_EQ(r.body[0]["personalRating"].dump(), c.body);
        }
    }
    // The array form gives the list of books first and the rating second. Book a has no rating
    // yet.
    const auto fresh = call("PUT", "/api/v1/books/personal-rating", member, "[[" + std::to_string(a) + "], 7]");
    EXPECT_EQ(fresh.status, 200) << "the array form: " << fresh.text;
    const auto cleared = call("POST", "/api/v1/books/reset-personal-rating", member, "[" + id_list({a, finished}) + "]");
    EXPECT_EQ(cleared.text, R"([{"bookId":)" + std::to_string(a) + R"(,"personalRating":null},{"bookId":)" +
                                std::to_string(finished) + R"(,"personalRating":null}])");
    // Resetting empties the column for both books.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_progress WHERE personal_rating IS NOT NULL"), 0);
    // An empty list is accepted and answered with an empty list, unlike the progress reset, which
    // demands at least one book.
    EXPECT_EQ(call("PUT", "/api/v1/books/personal-rating", member, R"({"bookIds":[],"rating":1})").text, "[]");
}

TEST_F(BookWrites, PhysicalBooksFromTheirFormAndTheFlag) {
    const auto create = [&](const Json& body) { return call("POST", "/api/v1/books/physical", admin, body.dump()); };
    const auto bare = create({{"libraryId", 1}});
    ASSERT_EQ(bare.status, 200) << bare.text;
    EXPECT_EQ(bare.body["title"], "Untitled");
    EXPECT_EQ(bare.body["isPhysical"], true);
    EXPECT_EQ(bare.body["libraryName"], "One");
    // Library 1 has the paths 5 and 1, stored in that order; the book gets path 1, so the lowest
    // id decides and not the order of insertion.
    EXPECT_EQ(scalar<std::int64_t>("SELECT library_path_id FROM book WHERE id = " + bare.body["id"].dump()), 1);

    // A title of blanks counts as missing, and the trimmed ISBN takes its place. The ten digits
    // still go into the ISBN-13 field.
    const auto isbn_only = create({{"libraryId", 1}, {"title", "   "}, {"isbn", " 0441013593 "}});
    EXPECT_EQ(isbn_only.body["title"], "0441013593");
    EXPECT_EQ(isbn_only.body["metadata"]["isbn13"], "0441013593") << "whatever its length";

    // The fields are cleaned differently: the title keeps its blanks, author names are trimmed and
    // empty ones dropped, a repeated category is stored once, and an empty publisher stays an
    // empty text instead of null.
    const auto full = create({{"libraryId", 1}, {"title", "  Ancillary  "}, {"authors", {"", "  Ann Leckie "}},
                              {"categories", {"SF", "SF"}}, {"pageCount", 386}, {"publisher", ""}});
    ASSERT_EQ(full.status, 200) << full.text;
    EXPECT_EQ(full.body["title"], "  Ancillary  ");
    EXPECT_EQ(full.body["authors"].size(), 1u);
    EXPECT_EQ(full.body["authors"][0]["name"], "Ann Leckie");
    EXPECT_EQ(full.body["categories"].size(), 1u);
    EXPECT_EQ(full.body["metadata"]["pageCount"], 386);
    EXPECT_EQ(full.body["metadata"]["publisher"], "");

    // Taken after the successful creations, so any row left by a refused one changes the count.
    const auto before = scalar<std::int64_t>("SELECT COUNT(*) FROM book");
    const auto no_path = create({{"libraryId", 3}});
    EXPECT_EQ(no_path.status, 400);
    EXPECT_EQ(no_path.message(), "Library has no paths configured");
    // An unknown library gets the same message as one without paths.
    EXPECT_EQ(create({{"libraryId", 99}}).message(), "Library has no paths configured");
    // Text that is no number is refused, in contrast to the numeric text accepted further down.
    EXPECT_EQ(create({{"libraryId", 1}, {"pageCount", "many"}}).status, 422);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM book"), before) << "refusals leave no rows";
    // Page counts are read leniently: a numeric text counts, a count past the range is held to it.
    EXPECT_EQ(create({{"libraryId", 1}, {"pageCount", " 312 "}}).body["metadata"]["pageCount"], 312);
    // One above the largest 32-bit integer is stored as that largest value, 2147483647.
    EXPECT_EQ(create({{"libraryId", 1}, {"pageCount", 2147483648LL}}).body["metadata"]["pageCount"], 2147483647);

    // The flag on any book, files or not.
    const auto book = add_book(1, "With files");
    add_file(book, "x.epub", "EPUB");
    const auto flag = [&](std::int64_t id, const std::string& query, const std::string& token) {
        return call("PATCH", "/api/v1/books/" + std::to_string(id) + "/physical" + query, token);
    };
    const auto set = flag(book, "?physical=true", member);
    EXPECT_EQ(set.status, 200);
    // Success has an empty body, so there is nothing to parse and the state has to be read from
    // the database.
    EXPECT_EQ(set.text, "");
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_physical FROM book WHERE id = " + std::to_string(book)), 1);
    // The parameter has no default, and "yes" is not accepted as a truth value.
    EXPECT_EQ(flag(book, "", member).status, 400);
    EXPECT_EQ(flag(book, "?physical=yes", member).status, 400);
    EXPECT_EQ(flag(book, "?physical=false", member).status, 200);
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_physical FROM book WHERE id = " + std::to_string(book)), 0);
    app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(book));
    // The administrator gets the id in the message and the member a plain one. Both show that a
    // soft-deleted book counts as missing here.
    EXPECT_EQ(flag(book, "?physical=true", admin).message(), "Book " + std::to_string(book) + " not found");
    EXPECT_EQ(flag(book, "?physical=true", member).message(), "Book not found");
}

// The cover of a new physical book comes through the download address policy; a refused or
// failed download leaves the book without a cover and the creation succeeds.
TEST_F(BookWrites, PhysicalBookCoversFromALoopbackHost) {
    auto& host = image_host();
    // After a failed start the base address is empty, so the addresses built below would lead
    // nowhere.
    if (!host.failure.empty()) FOLIOARK_PEER_MISSING(host.failure);
    // Sets the upload limit to 1 MB, which the 2000000 bytes of the second case exceed.
    app.exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'max_file_upload_size_in_mb', '1')");
    struct Case {
        std::string why, url;
        bool cover;
        std::string warning;
    };
    // The redirect begins at the permitted loopback address and leads to one the policy does not
    // except, so checking the first address alone would not be enough.
    const std::vector<Case> cases{
        {"a picture", host.base + "/file/cover.jpg", true, ""},
        {"a picture larger than the upload limit", host.base + "/big/2000000", false,
         "Failed to download cover for new physical book"},
        {"a redirect into a private network", host.base + "/redirect?to=http://10.1.2.3/cover.jpg", false,
         "Failed to download cover for new physical book"},
        {"an empty address asks nothing", "", false, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a warning from an earlier case cannot satisfy a later one.
        LogCapture logs;
        const auto r = call("POST", "/api/v1/books/physical", deleter,
                            Json{{"libraryId", 1}, {"title", c.why}, {"thumbnailUrl", c.url}}.dump());
        ASSERT_EQ(r.status, 200) << c.why << ": " << r.text;
        EXPECT_EQ(r.body["bookCoverHash"].is_string(), c.cover) << c.why;
        const auto id = r.body["id"].get<std::int64_t>();
        // The hash in the answer and the object in the store have to agree: both exist or neither
        // does.
        EXPECT_EQ(stored("covers/" + std::to_string(id) + ".jpg"), c.cover) << c.why;
        const auto events = logs.events();
        const bool warned = std::any_of(events.begin(), events.end(), [&](const CapturedEvent& e) {
            // The warning must carry the id of this book. The field is counted first because at()
            // throws when the key is missing.
            return e.level == log::Level::Warn && e.message == c.warning && e.fields.count("book_id") &&
                   e.fields.at("book_id") == std::to_string(id);
        });
        EXPECT_EQ(warned, !c.warning.empty()) << c.why;
    }
}

TEST(BookWritesStrictPolicy, LoopbackCoverAddressIsRefusedWithoutARequest) {
    auto& host = image_host();
    if (!host.failure.empty()) FOLIOARK_PEER_MISSING(host.failure);
    // Built without the callback that BookWrites passes, so the application keeps its own download
    // policy and loopback is not excepted.
    AppFixture app("*", 4000, true);
    app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book')");
    app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one')");
    const auto admin = app.token_for(app.add_user("admin", {"permission_admin"}), "admin");
    // The query text appears in no other request of these tests, so the list kept by the shared
    // host can be searched for it even after other tests have fetched the same picture.
    const std::string marker = "/file/cover.jpg?strict-policy-probe";
    const auto r = call(app, "POST", "/api/v1/books/physical", admin,
                        Json{{"libraryId", 1}, {"thumbnailUrl", host.base + marker}}.dump());
    ASSERT_EQ(r.status, 200) << r.text;
    // The refused cover does not stop the creation: the book exists and only its cover hash is
    // null.
    EXPECT_TRUE(r.body["bookCoverHash"].is_null());
    EXPECT_EQ(host.requests().find("strict-policy-probe"), std::string::npos) << "the host was never asked";
}

}  // namespace
}  // namespace folioark::api::testing

// The book events of the write routes, heard through the application's own broker by sessions
// of three users: an administrator, a user of library A and a user of library B. Each route is
// called over real HTTP; the test checks who hears what, on which destination, with which body.

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

// One message as a client receives it. An absent destination is kept as an empty text, so it shows
// up as a mismatch in a comparison.
struct Heard {
    std::string destination;
    nlohmann::json body;
};

// Registers sessions for three users directly with the broker and collects what arrives for each.
// The routes are called over HTTP, and heard() then compares the audiences of one action. Tests
// call it once after creating their data, to throw away what is waiting before the action under
// test.
class BookEvents : public ::testing::Test {
protected:
    void SetUp() override {
        alpha_id = s.app.add_user("alpha", {});
        beta_id = s.app.add_user("beta", {"permission_manipulate_library"});
        alpha = s.app.token_for(alpha_id, "alpha");
        beta = s.app.token_for(beta_id, "beta");
        // Library A has no naming pattern and two paths, 1 and 3; library B has a pattern of its
        // own. The move test needs both: a move that renames by pattern and one that stays within
        // a library.
        s.app.script("INSERT INTO library (id, name, icon, file_naming_pattern) VALUES (1, 'A', 'book', NULL), "
                     "(2, 'B', 'star', '{authors}/{title}');"
                     "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a'), (2, 2, '/b'), (3, 1, '/a2');"
                     "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" +
                     std::to_string(alpha_id) + ", 1), (" + std::to_string(beta_id) + ", 2);");
        for (const std::string user : {"admin", "alpha", "beta"}) {
            // The administrator is not created in this fixture, so the id is looked up by name for
            // all three users alike.
            const auto id = s.app.runtime().block_on(s.app.db().read([&](core::db::Connection& c) {
                return c.fetch_one<std::int64_t>("SELECT id FROM users WHERE username = ?", user);
            }));
            // The user name serves as the session id too, which gives each user exactly one
            // session.
            auto rx = s.app.runtime().block_on(s.app.broker().register_session(user, id, user));
            int n = 0;
            for (const auto destination : {stomp::events::kBookAdd, stomp::events::kBookUpdate, stomp::events::kBooksRemove,
                                           stomp::events::kBookMetadataBatchUpdate}) {
                s.app.runtime().block_on(
                    s.app.broker().subscribe(user, "s" + std::to_string(n++), "/user" + std::string(destination)));
            }
            queues.emplace(user, std::move(*rx));
        }
    }

    // What each user heard since the last call, after the route has answered.
    std::map<std::string, std::vector<Heard>> heard() {
        // The messages may arrive after the HTTP answer, so they get a moment. Without the wait an
        // expected message could be missed, or turn up in the next call.
        std::this_thread::sleep_for(200ms);
        std::map<std::string, std::vector<Heard>> out;
        for (auto& [user, queue] : queues) {
            // Creates the entry even for a user who heard nothing, so each of the three has a
            // list, possibly empty.
            auto& list = out[user];
            // Empties the queue without blocking, so the next call begins with what came later.
            while (auto text = queue.try_receive()) {
                // std::get throws when the text did not parse into a frame, which fails the test
                // instead of skipping the message. A frame without a body becomes a JSON null.
                const auto frame = std::get<stomp::frame::StompFrame>(stomp::frame::parse(*text));
                const auto* destination = frame.header("destination");
                list.push_back({destination ? *destination : "", nlohmann::json::parse(frame.body.value_or("null"))});
            }
        }
        return out;
    }

    // Keeps the order of arrival, so comparing the result checks the sequence of the messages as
    // well as their kinds.
    static std::vector<std::string> destinations(const std::vector<Heard>& list) {
        std::vector<std::string> out;
        for (const auto& h : list) out.push_back(h.destination);
        return out;
    }

    // Declared before the queues, so the receivers are destroyed before the application whose
    // broker feeds them.
    ServedApp s;
    std::int64_t alpha_id = 0, beta_id = 0;
    std::string alpha, beta;
    std::map<std::string, runtime::Receiver<std::string>> queues;
};

// Written out in full and not built from the constants used for subscribing, so a changed
// destination name is noticed here.
const std::string kAdd = "/user/queue/book-add";
const std::string kUpdate = "/user/queue/book-update";
const std::string kRemove = "/user/queue/books-remove";
const std::string kChanged = "/user/queue/book-metadata-batch-update";

TEST_F(BookEvents, MovingABookToAnotherLibraryRenamesItsFileAndTellsBothLibraries) {
    const auto book = s.add_book(1, 1, "Dune");
    s.app.script("INSERT INTO author (name) VALUES ('Frank Herbert');"
               "INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (" + std::to_string(book) + ", 1)");
    // Kept for comparison: a move changes the library, folder and name in the rows, while this key
    // has to stay.
    const auto key = s.text("SELECT object_key FROM book_file");
    (void)heard();
    const auto move = [&](std::int64_t library, std::int64_t path) {
        // The request names the book twice, in the list of ids and in the move that gives its
        // target library and path.
        return s.call("POST", "/api/v1/files/move", s.admin,
                      nlohmann::json({{"bookIds", {book}},
                                      {"moves", {{{"bookId", book}, {"targetLibraryId", library}, {"targetLibraryPathId", path}}}}})
                          .dump());
    };
    const auto moved = move(2, 2);
    ASSERT_EQ(moved.status, 200) << moved.text;
    EXPECT_EQ(s.scalar("SELECT library_id FROM book"), 2);
    // The pattern {authors}/{title} gives "Frank Herbert/Dune"; the part before the slash becomes
    // the sub path, and the last part gets the extension of the file.
    EXPECT_EQ(s.text("SELECT file_name FROM book_file"), "Dune.epub");
    EXPECT_EQ(s.text("SELECT file_sub_path FROM book_file"), "Frank Herbert");
    EXPECT_EQ(s.text("SELECT object_key FROM book_file"), key) << "the payload stays where it is";

    auto got = heard();
    // The old library's users hear of the removal alone, the new one's of the update and the add.
    EXPECT_EQ(destinations(got["alpha"]), (std::vector<std::string>{kRemove}));
    EXPECT_EQ(destinations(got["beta"]), (std::vector<std::string>{kUpdate, kAdd}));
    // The administrator sees both libraries and so receives all three messages, which shows their
    // order: update, removal, add.
    EXPECT_EQ(destinations(got["admin"]), (std::vector<std::string>{kUpdate, kRemove, kAdd}));
    ASSERT_EQ(got["beta"].size(), 2u);
    EXPECT_EQ(got["beta"][0].body["id"], book);
    EXPECT_EQ(got["beta"][0].body["libraryId"], 2);
    // The add message of a move holds the id alone; the update just before it carries the book
    // record.
    EXPECT_EQ(got["beta"][1].body, nlohmann::json({{"id", book}}));
    ASSERT_EQ(got["alpha"].size(), 1u);
    // Removal messages are arrays of ids, even for a single book.
    EXPECT_EQ(got["alpha"][0].body, nlohmann::json::array({book}));

    // Within one library (another path) only the update goes out. Library A has no pattern: the
    // default one names the file.
    ASSERT_EQ(move(1, 1).status, 200);
    (void)heard();
    // Path 3 is the second path of library A, so the library stays the same and nobody gains or
    // loses sight of the book.
    ASSERT_EQ(move(1, 3).status, 200);
    got = heard();
    EXPECT_EQ(destinations(got["alpha"]), (std::vector<std::string>{kUpdate}));
    EXPECT_TRUE(got["beta"].empty());
    EXPECT_EQ(destinations(got["admin"]), (std::vector<std::string>{kUpdate}));
    EXPECT_EQ(s.scalar("SELECT library_path_id FROM book"), 3);
    // The default pattern leads to the same folder and name as the pattern of library B did.
    EXPECT_EQ(s.text("SELECT file_sub_path || '/' || file_name FROM book_file"), "Frank Herbert/Dune.epub");
}

TEST_F(BookEvents, DeletionAndPhysicalCreationTellTheLibrarysUsers) {
    const auto a1 = s.add_book(1, 1, "One");
    const auto a2 = s.add_book(1, 1, "Two");
    const auto b1 = s.add_book(2, 2, "Three");
    (void)heard();
    // The ids are sent in falling order and across both libraries, to show that the messages are
    // split by library and sorted.
    const auto deleted = s.call("DELETE", "/api/v1/books?ids=" + std::to_string(b1) + "," + std::to_string(a2) + "," +
                                              std::to_string(a1),
                                s.admin);
    ASSERT_EQ(deleted.status, 200) << deleted.text;
    auto got = heard();
    ASSERT_EQ(destinations(got["alpha"]), (std::vector<std::string>{kRemove}));
    // Only the ids of library A, in ascending order; its user does not learn that a book of
    // library B was deleted.
    EXPECT_EQ(got["alpha"][0].body, nlohmann::json::array({a1, a2}));
    ASSERT_EQ(destinations(got["beta"]), (std::vector<std::string>{kRemove}));
    EXPECT_EQ(got["beta"][0].body, nlohmann::json::array({b1}));
    EXPECT_EQ(got["admin"].size(), 2u) << "one message per library";

    // The second user holds the right to manage libraries and is assigned to library B, so
    // creating a book there is allowed.
    const auto created = s.call("POST", "/api/v1/books/physical", beta, R"({"libraryId":2,"title":"Paper"})");
    ASSERT_EQ(created.status, 200) << created.text;
    got = heard();
    EXPECT_TRUE(got["alpha"].empty());
    for (const std::string user : {"beta", "admin"}) {
        ASSERT_EQ(destinations(got[user]), (std::vector<std::string>{kAdd})) << user;
        EXPECT_EQ(got[user][0].body["id"], created.body["id"]) << user;
        // Unlike the add message of a move, this one carries the record of the new book.
        EXPECT_EQ(got[user][0].body["title"], "Paper") << user;
        EXPECT_EQ(got[user][0].body["isPhysical"], true) << user;
    }
}

TEST_F(BookEvents, AStatusOrRatingChangeIsToldToTheActingUserAlone) {
    const auto book = s.add_book(1, 1, "Dune");
    (void)heard();
    const auto status =
        s.call("POST", "/api/v1/books/status", alpha, R"({"bookIds":[)" + std::to_string(book) + R"(],"status":"READING"})");
    ASSERT_EQ(status.status, 200) << status.text;
    auto got = heard();
    ASSERT_EQ(destinations(got["alpha"]), (std::vector<std::string>{kChanged}));
    // The message is a list of changed books, here with one entry.
    ASSERT_EQ(got["alpha"][0].body.size(), 1u);
    EXPECT_EQ(got["alpha"][0].body[0]["id"], book);
    EXPECT_EQ(got["alpha"][0].body[0]["readStatus"], "READING");
    // The administrator can see the book, but status and rating belong to one reader, so being
    // able to see it is not enough to be told.
    EXPECT_TRUE(got["admin"].empty());
    EXPECT_TRUE(got["beta"].empty());

    const auto rating =
        s.call("PUT", "/api/v1/books/personal-rating", alpha, R"({"bookIds":[)" + std::to_string(book) + R"(],"rating":4})");
    ASSERT_EQ(rating.status, 200) << rating.text;
    got = heard();
    ASSERT_EQ(destinations(got["alpha"]), (std::vector<std::string>{kChanged}));
    // A rating travels on the same destination as a status change; the field that is present tells
    // them apart.
    EXPECT_EQ(got["alpha"][0].body[0]["personalRating"], 4);
    EXPECT_TRUE(got["admin"].empty());

    // A book the caller may not see is changed for nobody's eyes: no message.
    const auto hidden = s.add_book(2, 2, "Elsewhere");
    const auto refused =
        s.call("POST", "/api/v1/books/status", alpha, R"({"bookIds":[)" + std::to_string(hidden) + R"(],"status":"READ"})");
    // Only the refusal itself matters here; the exact status is checked in the access matrix.
    EXPECT_NE(refused.status, 200);
    EXPECT_TRUE(heard()["alpha"].empty());
}

}  // namespace
}  // namespace folioark::api::testing
