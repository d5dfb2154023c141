/*
 * Checks the Hardcover progress sync from its parsing and page arithmetic up to whole pushes over
 * HTTP. The plain tests call the helpers directly; the fixture tests store settings and a book in
 * a fresh database, script an answer per GraphQL operation, push a percentage, then look at which
 * operations went out, with which variables, and what was logged. Routes and recorded requests
 * live in one server shared by the tests and last until it is cleared, so scenarios that must not
 * see each other's traffic clear it in between. The last test replaces that server with a silent
 * socket to keep pushes open while their places are counted.
 */
#include "service/hardcover_sync/hardcover_sync.hpp"

#include "core/db/db_test_support.hpp"
#include "platform/runtime/places.hpp"
#include "metadata/support/fixture.hpp"
#include "support/condition.hpp"
#include "support/fresh_catalogue.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace folioark::service::hardcover_sync {
namespace {

namespace db = core::db;
using core::db::testing::run;
using metadata::testing::FixtureServer;
using metadata::testing::LogCapture;
using Json = nlohmann::json;

// The id decides whether a read entry is made: it has to be a JSON integer that fits a signed
// 64-bit value. 5.0 is a float, "7" a string, and 9223372036854775808 is one past the largest such
// value, so all three are refused, as is an entry that is not an object.
TEST(HardcoverSyncParts, ReadingEntries) {
    struct Case {
        const char* entry;
        bool made;
        std::function<void(const HardcoverUserBookRead&)> check;
    };
    const Case cases[] = {
        {R"({"id": 5.0})", false, nullptr},
        {R"({"id": "7"})", false, nullptr},
        {R"({"id": 9223372036854775808})", false, nullptr},
        {R"([1])", false, nullptr},
        {R"({"id": 7, "started_at": 3, "finished_at": "2024-01-02", "progress": 5, "progress_pages": -3, "edition_id": 1.5})",
         true,
         [](const auto& r) {
             // With a good id, an optional field of the wrong type is left empty instead of
             // costing the whole entry: the number 3 is no start date and 1.5 is no edition id. A
             // negative page count is an integer and is kept as it stands.
             EXPECT_EQ(r.id, 7);
             EXPECT_FALSE(r.started_at);
             EXPECT_EQ(r.finished_at, "2024-01-02");
             EXPECT_EQ(r.progress_pages, -3);
             EXPECT_FALSE(r.edition_id);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto read = parse_user_book_read(Json::parse(c.entry));
        // An assertion that ends the test, because the refused cases carry an empty check, and
        // calling an empty std::function throws.
        ASSERT_EQ(read.has_value(), c.made);
        if (read) c.check(*read);
    }
    // Bad entries in the list of reads are skipped one by one: of the four here, null and the one
    // with a string id drop out and ids 1 and 2 remain. The user_book itself, like a read, is not
    // made without an id.
    const auto book = parse_user_book(Json::parse(R"({"id": 4, "status_id": 2, "user_book_reads": [{"id": 1}, null, {"id": "x"}, {"id": 2}]})"));
    ASSERT_TRUE(book);
    EXPECT_EQ(book->reads.size(), 2u);
    EXPECT_FALSE(parse_user_book(Json::parse(R"({"status_id": 2})")));
}

TEST(HardcoverSyncParts, PagesFromPercent) {
    // The result is rounded to the nearest page and held between 0 and the total: 33.3 % of 300 is
    // 99.9, so 100; 0.1 % is 0.3, so 0; half of 3 is 1.5, so 2. Percentages outside 0 to 100 end
    // at the nearer bound, and NaN gives 0.
    const std::tuple<std::int64_t, double, std::int64_t> cases[] = {
        {300, 33.3, 100}, {300, 0.1, 0}, {300, 150.0, 300}, {300, -5.0, 0}, {3, 50.0, 2}, {300, std::nan(""), 0},
    };
    for (const auto& [total, percent, pages] : cases) EXPECT_EQ(progress_pages(total, percent), pages) << percent;
    // The finishing bound of 99 is inclusive. NaN has to come out as not finished, or a broken
    // percentage would close a book.
    EXPECT_TRUE(is_finished(99.0));
    EXPECT_FALSE(is_finished(98.99));
    EXPECT_FALSE(is_finished(std::nan("")));
}

class HardcoverPush : public ::testing::Test {
protected:
    // Clearing comes first because the server still holds the routes and requests of the test
    // before. Rows go in parents first, user and library before path, book and metadata. User 1
    // ends up with sync on and a plain token; user 2 has no settings until a test stores them.
    void SetUp() override {
        server_.clear();
        run(database.run_migrations());
        run(database.write([](db::Connection& c) {
            c.execute("INSERT INTO users (id, username, password_hash, name) VALUES (1, 'reader', 'x', 'Reader'), "
                      "(2, 'other', 'x', 'Other')");
            c.execute("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book')");
            c.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b')");
            c.execute("INSERT INTO book (id, library_id, library_path_id) VALUES (10, 1, 1)");
            c.execute("INSERT INTO book_metadata (book_id, title, hardcover_book_id, isbn_13) VALUES (10, 'T', '12345', '9780306406157')");
        }));
        setting("hardcoverSyncEnabled", "true");
        setting("hardcoverApiKey", token);
    }
    // Inserts or overwrites, so a test can change the same setting repeatedly between pushes.
    void setting(const std::string& key, const std::string& value, std::int64_t user = 1) {
        run(database.write([=](db::Connection& c) {
            c.execute("INSERT INTO user_settings (user_id, setting_key, setting_value) VALUES (?, ?, ?) "
                      "ON CONFLICT(user_id, setting_key) DO UPDATE SET setting_value = excluded.setting_value",
                      user, key, value);
        }));
    }
    // A "~" argument is stored as SQL NULL. That leaves the empty string and blanks free to be
    // stored as real values, which the lookup tests need to tell apart from a missing id.
    void metadata(const std::string& hardcover_id, const std::string& isbn13) {
        run(database.write([=](db::Connection& c) {
            c.execute("UPDATE book_metadata SET hardcover_book_id = NULLIF(?, '~'), isbn_13 = NULLIF(?, '~') WHERE book_id = 10",
                      hardcover_id, isbn13);
        }));
    }
    // The opening parenthesis is part of the match: without it the route for InsertUserBook would
    // also catch InsertUserBookRead, whose name begins the same way, and likewise for the two
    // updates.
    void answer(const std::string& operation, const Json& body, int status = 200) {
        server_.route({{"method", "POST"}, {"path", "/v1/graphql"}, {"body_contains", operation + "("},
                       {"status", status}, {"body", body.dump()}, {"content_type", "application/json"}});
    }
    // The operation names sent, in order, with each request's variables.
    std::vector<std::pair<std::string, Json>> sent() {
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& r : server_.requests()) {
            const auto body = Json::parse(r.at("body").get<std::string>());
            const std::string query = body.at("query");
            // The name lies between the first space and the first parenthesis, so a text beginning
            // "query GetUserBookAndReads(" yields GetUserBookAndReads.
            const auto start = query.find(' ') + 1;
            out.emplace_back(query.substr(start, query.find('(') - start), body.at("variables"));
            // Checked here so that each test reading the requests back, by names() as well, also
            // proves that the plain token was sent.
            EXPECT_EQ(metadata::testing::header_of(r, "authorization"), "Bearer " + token);
        }
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& [name, vars] : sent()) out.push_back(name);
        return out;
    }
    // Uses the variant that lets a SyncFailure reach the caller, for user 1 and book 10. Tests of
    // the logging variant call sync_progress_best_effort themselves.
    void push(double percent) { run(sync_progress(database, server_.base() + "/v1/graphql", 1, 10, percent)); }

    const std::string token = "hc-secret-token";
    db::testing::TempDir dir;
    // Has to stay below dir: members are built in order of declaration and destroyed in reverse,
    // so the directory exists before the database file is opened and outlasts it.
    db::Database database = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    static FixtureServer server_;
};
FixtureServer HardcoverPush::server_;

// One book of 300 pages with one edition, 77. The additional pair of braces around an object is
// what makes it a JSON array of one element.
const Json resolved_by_id = {{"data", {{"books", {{{"id", 12345}, {"pages", 300}, {"editions", {{{"id", 77}, {"pages", 300}}}}}}}}}};

// An empty status or edition is written as an explicit JSON null, not left out. The id is fixed at
// 500, which the write checks below rely on.
Json user_book(std::optional<int> status, std::optional<int> edition, Json reads) {
    Json ub = {{"id", 500}, {"user_book_reads", std::move(reads)}};
    ub["status_id"] = status ? Json(*status) : Json(nullptr);
    ub["edition_id"] = edition ? Json(*edition) : Json(nullptr);
    return ub;
}

TEST_F(HardcoverPush, UserBookAndReadDecisions) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // Read 9 appears in no lookup, only in this answer to UpdateUserBook. An UpdateUserBookRead
    // after that update therefore shows that the push went on with the user_book the service
    // returned, not with the one it had looked up.
    const Json returned = {{"data", {{"update_user_book", {{"id", 500}, {"user_book", user_book(2, 77, Json::array({{{"id", 9}}}))}}}}}};
    struct Case {
        const char* what;
        Json found;  // the user_book of the lookup, or null
        double percent;
        std::vector<std::string> operations;
    };
    // The book resolves to edition 77 in all cases. Status 3 stands for read and 2 for reading: at
    // 99.5 % a read book needs no write, while at 50 % it is put back to reading first. With
    // status and edition already right, the user_book is left alone and the choice is between
    // updating the read of edition 77 and inserting a new one.
    const Case cases[] = {
        {"no user_book", nullptr, 50.0,
         {"GetBookWithEditions", "GetUserBookAndReads", "InsertUserBook", "InsertUserBookRead"}},
        {"read and finished", user_book(3, 77, Json::array()), 99.5, {"GetBookWithEditions", "GetUserBookAndReads"}},
        {"read, back to reading", user_book(3, 77, Json::array()), 50.0,
         {"GetBookWithEditions", "GetUserBookAndReads", "UpdateUserBook", "UpdateUserBookRead"}},
        {"same edition, matching read", user_book(2, 77, Json::array({{{"id", 1}, {"edition_id", 5}}, {{"id", 2}, {"edition_id", 77}}})),
         33.3, {"GetBookWithEditions", "GetUserBookAndReads", "UpdateUserBookRead"}},
        {"same edition, read of another edition", user_book(2, 77, Json::array({{{"id", 2}, {"edition_id", 5}}})), 33.3,
         {"GetBookWithEditions", "GetUserBookAndReads", "InsertUserBookRead"}},
        {"same edition, no reads", user_book(2, 77, Json::array()), 33.3,
         {"GetBookWithEditions", "GetUserBookAndReads", "InsertUserBookRead"}},
        {"other edition", user_book(2, 5, Json::array()), 33.3,
         {"GetBookWithEditions", "GetUserBookAndReads", "UpdateUserBook", "UpdateUserBookRead"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear();
        answer("GetBookWithEditions", resolved_by_id);
        answer("GetUserBookAndReads",
               {{"data", {{"me", {{{"user_books", c.found.is_null() ? Json::array() : Json::array({c.found})}}}}}}});
        // The new entry comes back with no reads, which is why an insert of the read follows. A
        // null error counts as none.
        answer("InsertUserBook", {{"data", {{"insert_user_book", {{"user_book", user_book(2, 77, Json::array())}, {"error", nullptr}}}}}});
        answer("UpdateUserBook", returned);
        answer("InsertUserBookRead", {{"data", {{"insert_user_book_read", {{"user_book_read", {{"id", 3}}}}}}}});
        answer("UpdateUserBookRead", {{"data", {{"update_user_book_read", {{"id", 9}}}}}});
        LogCapture logs("folioark_api::hardcover_sync");
        push(c.percent);
        EXPECT_EQ(names(), c.operations);
        EXPECT_EQ(logs.all().find(token), std::string::npos) << logs.all();
    }

    // The variables of the writes: 300 pages at 33.3 % is page 100.
    const auto requests = sent();
    // These are the requests of the last case, "other edition", since the server was cleared when
    // it began. The book has no ISBN-10 stored, and it goes out as an empty string, not as null.
    EXPECT_EQ(requests[0].second, (Json{{"bookId", 12345}, {"isbn10", ""}, {"isbn13", "9780306406157"}}));
    EXPECT_EQ(requests[2].second.at("userBookId"), 500);
    EXPECT_EQ(requests[2].second.at("userBookObject"), (Json{{"edition_id", 77}, {"status_id", 2}}));
    EXPECT_EQ(requests[3].second.at("userBookReadId"), 9);
    // Read 9 came back with neither edition nor start date, and both are sent as null.
    EXPECT_EQ(requests[3].second.at("userBookReadObject"),
              (Json{{"edition_id", nullptr}, {"started_at", nullptr}, {"progress_pages", 100}}));
}

// 99 % is just enough to finish: 297 of 300 pages, with a finish date equal to the start date. The
// date is checked by its length of ten characters and not by its value, so the test does not
// depend on the clock.
TEST_F(HardcoverPush, NewReadCarriesTodayAndFinish) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    answer("GetBookWithEditions", resolved_by_id);
    answer("GetUserBookAndReads", {{"data", {{"me", {{{"user_books", Json::array({user_book(2, 77, Json::array())})}}}}}}});
    // An error text of nothing but blanks does not make the push throw.
    answer("InsertUserBookRead", {{"data", {{"insert_user_book_read", {{"error", "  "}}}}}});
    push(99.0);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    const Json object = requests[2].second.at("userBookReadObject");
    EXPECT_EQ(object.at("progress_pages"), 297);
    EXPECT_EQ(object.at("edition_id"), 77);
    EXPECT_EQ(object.at("started_at").get<std::string>().size(), 10u);
    EXPECT_EQ(object.at("finished_at"), object.at("started_at"));
}

TEST_F(HardcoverPush, ResolvingTheBook) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // With no editions listed and no default ebook edition, the choice falls to the physical one,
    // 8. That edition has no page count, so the book's own 250 pages are used.
    answer("GetBookWithEditions", {{"data", {{"books", {{{"id", 12345}, {"pages", 250}, {"editions", Json::array()},
                                                          {"default_ebook_edition", nullptr},
                                                          {"default_physical_edition", {{"id", 8}}}}}}}}});
    // Answered although no ISBN lookup is expected here: if the push made one, it would appear in
    // names().
    answer("GetBooksByIsbn", {{"data", {{"books", {{{"id", 4}, {"pages", 0}, {"editions", {{{"id", 6}}}}}}}}}});
    // An empty "me" list means no user_book was found, so an insert is tried. Its refusal is
    // logged as a warning and ends the push before any read is written.
    answer("GetUserBookAndReads", {{"data", {{"me", Json::array()}}}});
    answer("InsertUserBook", {{"data", {{"insert_user_book", {{"error", "not allowed"}}}}}});

    LogCapture logs("folioark_api::hardcover_sync");
    push(50.0);  // by id, physical edition, the book's 250 pages
    EXPECT_EQ(names(), (std::vector<std::string>{"GetBookWithEditions", "GetUserBookAndReads", "InsertUserBook"}));
    EXPECT_EQ(sent()[2].second.at("object"), (Json{{"book_id", 12345}, {"edition_id", 8}, {"status_id", 2}}));
    EXPECT_NE(logs.all().find("INFO Hardcover progress calculation user_id=1 progress_percent=50 total_pages=250 progress_pages=125"),
              std::string::npos)
        << logs.all();
    EXPECT_NE(logs.all().find("WARN Error inserting user_book error=not allowed"), std::string::npos);
    EXPECT_NE(logs.all().find("WARN Hardcover sync failed: could not get or create user_book entry"), std::string::npos);

    server_.clear();
    // The clear above removed the routes too, so the ISBN answer is set again. The log capture
    // goes on across the remaining pushes of this test.
    answer("GetBooksByIsbn", {{"data", {{"books", {{{"id", 4}, {"pages", 0}, {"editions", {{{"id", 6}}}}}}}}}});
    metadata(" 12345", "9780306406157");
    push(50.0);
    EXPECT_TRUE(names().empty()) << "an id with a space stops the push without the ISBNs";
    EXPECT_NE(logs.all().find("WARN Invalid Hardcover book ID format hardcover_book_id= 12345"), std::string::npos);

    // A stored id of blanks alone counts as no id, so the ISBNs are tried, unlike the malformed id
    // before it. No clear is needed in between, because that push sent nothing.
    metadata("  ", "9780306406157");
    push(50.0);
    EXPECT_EQ(names(), (std::vector<std::string>{"GetBooksByIsbn"})) << "zero pages: nothing more is sent";
    EXPECT_EQ(sent()[0].second, (Json{{"isbn10", ""}, {"isbn13", "9780306406157"}}));
    EXPECT_NE(logs.all().find("WARN Hardcover sync failed: no page count information"), std::string::npos);

    server_.clear();
    // With neither an id nor an ISBN there is nothing to look the book up by, and no request is
    // made.
    metadata("~", "~");
    push(50.0);
    EXPECT_TRUE(names().empty());
}

// The token rests sealed: the push opens it with the server's key and sends the plain token;
// without the key, or under another key, nothing is sent and the token appears in no log line.
TEST_F(HardcoverPush, ASealedTokenIsOpenedForThePushOnly) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // An empty list of books ends the push after its first request, which is all that is needed to
    // see the token sent.
    answer("GetBookWithEditions", {{"data", {{"books", Json::array()}}}});
    const auto box = secrets::SecretBox::from_key(std::string(32, 'a'));
    const std::string sealed = box->seal(token);
    ASSERT_EQ(sealed.rfind("enc:v1:", 0), 0u);
    setting("hardcoverApiKey", sealed);

    run(sync_progress(database, server_.base() + "/v1/graphql", 1, 10, 50.0, box));
    EXPECT_EQ(names(), (std::vector<std::string>{"GetBookWithEditions"}));  // sent() checks the Bearer token

    server_.clear();
    LogCapture logs("folioark_api::hardcover_sync");
    // Here no box is given, and in the next call one with another key. Both use the best-effort
    // variant, so the failure to open the token ends in the log and not in an exception.
    run(sync_progress_best_effort(database, server_.base() + "/v1/graphql", 1, 10, 50.0));
    run(sync_progress_best_effort(database, server_.base() + "/v1/graphql", 1, 10, 50.0,
                                  secrets::SecretBox::from_key(std::string(32, 'b'))));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(logs.all().find(token), std::string::npos) << logs.all();
    EXPECT_NE(logs.all().find("Hardcover sync failed"), std::string::npos) << logs.all();
}

TEST_F(HardcoverPush, SettingsGateAndFailures) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    // The setting is compared exactly with "true": other capitals, a leading space or "1" leave
    // the sync off.
    for (const char* value : {"True", " true", "1", "TRUE"}) {
        setting("hardcoverSyncEnabled", value);
        push(50.0);
    }
    setting("hardcoverSyncEnabled", "true");
    setting("hardcoverApiKey", "");
    push(50.0);
    setting("hardcoverApiKey", token, 2);
    EXPECT_TRUE(server_.requests().empty()) << "off, or no token of this user's own";

    setting("hardcoverApiKey", token);
    // A GraphQL error arrives with HTTP status 200, so the body has to be looked at. The message
    // of the error becomes the text of the exception; the next case has an error without a
    // message, which must still fail the push.
    answer("GetBookWithEditions", {{"errors", {{{"message", "bad token"}}}}, {"data", nullptr}});
    try {
        push(50.0);
        ADD_FAILURE() << "expected a failure";
    } catch (const SyncFailure& e) {
        EXPECT_STREQ(e.what(), "Hardcover GraphQL error: bad token");
    }
    server_.clear();
    answer("GetBookWithEditions", {{"errors", {{{"code", 1}}}}});
    EXPECT_THROW(push(50.0), SyncFailure);
    server_.clear();
    answer("GetBookWithEditions", {{"message", "who are you"}}, 401);
    LogCapture logs("folioark_api::hardcover_sync");
    // The same kind of failure through the best-effort variant: nothing is thrown, and the warning
    // names user, book and status.
    run(sync_progress_best_effort(database, server_.base() + "/v1/graphql", 1, 10, 50.0));
    EXPECT_NE(logs.all().find("WARN Hardcover sync failed (non-fatal) user_id=1 book_id=10 error=Hardcover API returned status 401 Unauthorized"),
              std::string::npos)
        << logs.all();

    // An answer nested far past any real one is refused by the reader, not walked.
    server_.clear();
    // No body_contains here, so the route answers whichever operation is sent.
    server_.route({{"method", "POST"}, {"path", "/v1/graphql"}, {"status", 200},
                   {"body", std::string(300000, '[') + std::string(300000, ']')}, {"content_type", "application/json"}});
    try {
        push(50.0);
        ADD_FAILURE() << "expected a failure";
    } catch (const SyncFailure& e) {
        EXPECT_STREQ(e.what(), "Failed to parse Hardcover response: arrays and objects nest more than 128 levels deep");
    }

    // Put into a header as it stands, this value would end the Authorization line and begin a
    // second header.
    setting("hardcoverApiKey", "tok\nX-Other: 1");
    run(sync_progress_best_effort(database, server_.base() + "/v1/graphql", 1, 10, 50.0));
    // The one request counted is that of the deeply nested answer above, as the server was not
    // cleared since.
    EXPECT_EQ(server_.requests().size(), 1u) << "a token with a line break never forms a request";
    EXPECT_NE(logs.all().find("error=Hardcover API request failed: "), std::string::npos);
    EXPECT_EQ(logs.all().find(token), std::string::npos);
    EXPECT_EQ(logs.all().find("X-Other"), std::string::npos);
}

// A service that takes the connection and never answers holds each push for its whole limit:
// one user's device reporting many books at once holds the user's share of the pushes (a row of
// the places table), the next of that user's is dropped, and another user's progress is still
// taken, until the users together hold the whole and the next user's is dropped too.
TEST_F(HardcoverPush, OneUsersPushesHoldTheirShareAndTheOthersStillGo) {
    // The bounds are taken from the table and not written out, so the test follows a change of the
    // row. It needs the whole to be a multiple of the share: with a whole of 8 and a share of 2,
    // for example, four users fill it exactly and a fifth finds no place.
    const auto& row = runtime::place_row(runtime::Place::HardcoverPushes);
    ASSERT_EQ(push_places().rules().places, row.whole);
    ASSERT_EQ(push_places().rules().caller_places, row.share);
    ASSERT_EQ(row.queue, 0u) << "a push past the bounds never waits";
    const auto share = static_cast<std::int64_t>(row.share);
    const auto users = static_cast<std::int64_t>(row.whole / row.share);
    ASSERT_EQ(row.whole % row.share, 0u);
    run(database.write([share, users](db::Connection& c) {
        // One book more than the share, so that the last one, 11 + share, is the push that goes
        // past it.
        for (std::int64_t id = 11; id <= 11 + share; ++id) {
            c.execute("INSERT INTO book (id, library_id, library_path_id) VALUES (?, 1, 1)", id);
            c.execute("INSERT INTO book_metadata (book_id, title, hardcover_book_id) VALUES (?, 'T', '12345')", id);
        }
        // Users 1 and 2 exist already. The last one added, users + 1, holds nothing until the
        // whole is full.
        for (std::int64_t id = 3; id <= users + 1; ++id) {
            c.execute("INSERT INTO users (id, username, password_hash, name) VALUES (?, ?, 'x', 'R')", id,
                      "reader" + std::to_string(id));
        }
    }));
    for (std::int64_t user = 2; user <= users + 1; ++user) {
        setting("hardcoverSyncEnabled", "true", user);
        setting("hardcoverApiKey", token, user);
    }
    // Connections wait in the backlog of a socket that never accepts them; closing it resets them.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Room for twice the whole, so that no push is held up by a full backlog.
    ASSERT_EQ(::listen(silent, 2 * static_cast<int>(row.whole)), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/graphql";
    // True means the progress was taken, as a new push or folded into one under way; false means
    // it was dropped. The call returns while the push is still outstanding, which lets the counts
    // below be read.
    const auto push_of = [&](std::int64_t user, std::int64_t book) {
        return run(push_progress(database, endpoint, user, book, 40.0));
    };
    const std::int64_t past = 11 + share;

    LogCapture logs("folioark_api::hardcover_sync");
    // The books have to differ, since a second progress for the same book joins the running push
    // and takes no further place.
    for (std::int64_t book = 11; book < past; ++book) EXPECT_TRUE(push_of(1, book)) << book;
    EXPECT_EQ(outstanding_pushes(), row.share);
    EXPECT_FALSE(push_of(1, past)) << "past the user's share";
    EXPECT_NE(logs.all().find("Hardcover sync skipped: too many of the user's pushes outstanding user_id=1 book_id=" +
                              std::to_string(past) + " outstanding=" + std::to_string(share)),
              std::string::npos)
        << logs.all();
    EXPECT_TRUE(push_of(1, 11)) << "a newer progress of a book under way is folded into its push";
    EXPECT_TRUE(push_of(2, 10)) << "another user's progress is taken";
    // Only user 2's push was added; the folded one for book 11 left the count as it was.
    EXPECT_EQ(outstanding_pushes(), row.share + 1);

    // The other users fill the whole between them; then a user holding none is dropped too.
    for (std::int64_t user = 2; user <= users; ++user) {
        // User 2 already holds a place for book 10 and so gets one book fewer. Each user then
        // holds exactly one share, and together they reach the whole.
        for (std::int64_t book = 11; book < past - (user == 2 ? 1 : 0); ++book) EXPECT_TRUE(push_of(user, book)) << user << " " << book;
    }
    EXPECT_EQ(outstanding_pushes(), row.whole);
    EXPECT_EQ(push_places().counts().running, row.whole);
    EXPECT_FALSE(push_of(users + 1, 11)) << "past the whole";
    EXPECT_NE(logs.all().find("Hardcover sync skipped: too many pushes outstanding user_id=" + std::to_string(users + 1) +
                              " book_id=11 outstanding=" + std::to_string(row.whole)),
              std::string::npos)
        << logs.all();
    EXPECT_TRUE(push_of(users, 11)) << "a newer progress is folded in whatever the whole holds";

    ::close(silent);
    EXPECT_TRUE(folioark::testing::comes_to_hold([] { return outstanding_pushes() == 0; }));
    EXPECT_EQ(push_places().counts().running, 0u) << "every push gave its place back";
    EXPECT_TRUE(push_of(1, past)) << "the share is free again once the pushes end";
    // Waits for this last push as well, so that none is still under way when the fixture and its
    // database are taken down.
    EXPECT_TRUE(folioark::testing::comes_to_hold([] { return outstanding_pushes() == 0; }));
}

}  // namespace
}  // namespace folioark::service::hardcover_sync
