// The shelves, magic shelves and content restrictions routes over real HTTP (curl) against the
// assembled application: owner-only writes, public shelves, the preview with another user's
// private shelf, and restrictions affecting what a listing shows.

#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>
#include <functional>

namespace folioark::api::testing {
namespace {

using nlohmann::json;

// Drives the running application through curl and checks both its answers and the rows it leaves
// in the database. SetUp seeds three users, two libraries and four books; a test then acts as one
// of the users by handing that user's token to call(), or to bulk(), preview() and create_shelf(),
// which go through it. State that a test needs without going through a route is written with sql()
// and read with scalar(). The tests count on the seeded dates, tags, file types and library
// grants, so a change to the seed moves expected numbers far below it.
class ShelvesApi : public ::testing::Test {
protected:
    // The order matters: a token is made from the id that add_user returned, and book() inserts
    // rows that refer to the libraries and library paths written just before it.
    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        reader_id = app.add_user("reader", {});
        other_id = app.add_user("other", {});
        admin = app.token_for(admin_id, "admin");
        reader = app.token_for(reader_id, "reader");
        other = app.token_for(other_id, "other");
        sql(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Hidden', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a'), (2, 2, '/b');");
        // Both ordinary users get library 1 alone. The administrator gets no row here and still
        // sees both libraries through the permission, which is why the same filter counts three
        // books for the reader and four for the administrator.
        sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader_id) + ", 1), (" +
                 std::to_string(other_id) + ", 1)");
        // The added dates rise by a day per book, so newest first reads gone, emma, dune for the
        // reader. Emma is the one PDF and the one book without the tag Sand; Secret is the one in
        // library 2. The pair limit test also takes these four to hold ids 1 to 4.
        dune = book("Dune", 1, "2024-01-01 10:00:00", "EPUB", "Sand");
        emma = book("Emma", 1, "2024-01-02 10:00:00", "PDF", "Romance");
        gone = book("Gone", 1, "2024-01-03 10:00:00", "EPUB", "Sand");
        secret = book("Secret", 2, "2024-01-04 10:00:00", "EPUB", "Sand");
    }

    // Writes a book with its metadata, one file and one tag, and returns its id. The library
    // number is used as the library path id too, which holds because SetUp gives both rows the
    // same number. The texts are pasted into the SQL, so they must not contain a single quote.
    std::int64_t book(const std::string& title, int library, const std::string& added, const std::string& type,
                      const std::string& tag) {
        sql("INSERT INTO book (library_id, library_path_id, added_on) VALUES (" + std::to_string(library) + ", " +
                 std::to_string(library) + ", '" + added + "')");
        // The largest id is the row just inserted, as long as nothing else adds books between the
        // two statements.
        const auto id = scalar("SELECT MAX(id) FROM book");
        const auto b = std::to_string(id);
        // A tag that an earlier book brought in is kept by OR IGNORE, and the SELECT by name then
        // links to that row. Dune, Gone and Secret therefore share one tag instead of owning
        // three.
        sql("INSERT INTO book_metadata (book_id, title) VALUES (" + b + ", '" + title + "');"
                 "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, file_size_kb) VALUES (" +
                 b + ", '" + title + "." + type + "', '', 1, '" + type + "', 10);"
                 "INSERT OR IGNORE INTO tag (name) VALUES ('" + tag + "');"
                 "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT " + b + ", id FROM tag WHERE name = '" +
                 tag + "'");
        return id;
    }
    // Runs the read on the application's runtime and blocks the test until the value is there.
    // That wait is also what makes it sound for the lambda to hold the statement by reference.
    std::int64_t scalar(const std::string& statement) {
        return app.runtime().block_on(
            app.db().read([&](core::db::Connection& c) { return c.fetch_one<std::int64_t>(statement); }));
    }
    void sql(const std::string& script) { app.script(script); }

    // The answer is kept both ways: body for looking up fields, text for exact comparisons that
    // also pin key order and nulls. After an empty answer, such as a 204, body stays null.
    struct Answer {
        int status = 0;
        json body;
        std::string text;
    };
    // An empty token sends no Authorization header at all, which is how a test plays an anonymous
    // caller. Without a body neither data nor a content type is sent.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        // The -w format makes curl print a newline and the status code after the body. An answer
        // of [] with status 200 comes back as "[]", a newline and "200", and the split below is
        // made at the last newline, so newlines inside the body do no harm.
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // With exceptions switched off, text that is not JSON gives a discarded value instead of
        // throwing, so the test can still report the status and the raw text.
        if (!a.text.empty()) a.body = json::parse(a.text, nullptr, false);
        return a;
    }
    // EXPECT is used because the fatal ASSERT macros work only in functions returning void, and
    // this one has to return the id.
    std::int64_t create_shelf(const std::string& token, const std::string& name, bool is_public = false) {
        const auto a = call("POST", "/api/v1/shelves", token, json{{"name", name}, {"isPublic", is_public}}.dump());
        EXPECT_EQ(a.status, 201) << a.text;
        return a.body["id"].get<std::int64_t>();
    }
    // Both lists are sent even when empty, so a call with an empty add list is a valid request
    // that changes nothing; some tests use it just to read the count in the answer.
    Answer bulk(const std::string& token, std::int64_t shelf, const json& add, const json& remove = json::array()) {
        return call("POST", "/api/v1/shelves/" + std::to_string(shelf) + "/books/bulk", token,
                    json{{"add", add}, {"remove", remove}}.dump());
    }
    // The filter travels as a string holding JSON, not as a nested object, so it is encoded twice:
    // once by filter.dump() and once with the body. Without a sample the key is left out and the
    // server's own default applies.
    Answer preview(const std::string& token, const json& filter, std::optional<int> sample = std::nullopt) {
        json body{{"filterJson", filter.dump()}};
        if (sample) body["sampleSize"] = *sample;
        return call("POST", "/api/magic-shelves/preview", token, body.dump());
    }
    // Every book with a title: a filter that compiles to no condition selects nothing in a listing.
    static json everything() { return rule("title", "is_not_empty", nullptr); }
    // Wraps one condition in a group joined by "and". json::array keeps "rules" a list even though
    // it has a single entry.
    static json rule(const std::string& field, const std::string& op, const json& value) {
        return json{{"type", "group"}, {"join", "and"},
                    {"rules", json::array({json{{"field", field}, {"operator", op}, {"value", value}}})}};
    }

    // The test framework builds a new fixture object for each test, so the application and what a
    // test stores in it are not carried over to the next one.
    AppFixture app;
    // Filled by SetUp. The ids go into paths, SQL and expected values, while the strings below are
    // the bearer tokens of the same three users.
    std::int64_t admin_id = 0, reader_id = 0, other_id = 0;
    std::string admin, reader, other;
    std::int64_t dune = 0, emma = 0, gone = 0, secret = 0;
};

// --- magic shelves ------------------------------------------------------------------------------

TEST_F(ShelvesApi, MagicShelfLifecycleAndOwnerRules) {
    // The filter is sent as a string here and as an object in the requests further down; the route
    // takes both. The answer gives it back as text in either case, so it is compared with a
    // string.
    auto created = call("POST", "/api/magic-shelves", reader,
                        R"({"name":"a","filterJson":"{\"rules\":[]}","publicShelf":false})");
    ASSERT_EQ(created.status, 201) << created.text;
    EXPECT_EQ(created.body["filterJson"], R"({"rules":[]})");
    EXPECT_EQ(created.body["userId"], reader_id);
    EXPECT_TRUE(created.body["icon"].is_null());
    const auto id = std::to_string(created.body["id"].get<std::int64_t>());
    // Shelf "b" sets the public flag under one name and "A" under the other, and both must end up
    // public. The third names no flag and must be private.
    ASSERT_EQ(call("POST", "/api/magic-shelves", other, R"({"name":"b","filterJson":{},"isPublic":true})").status, 201);
    ASSERT_EQ(call("POST", "/api/magic-shelves", other, R"({"name":"A","filterJson":{},"publicShelf":true})").status, 201);
    ASSERT_EQ(call("POST", "/api/magic-shelves", other, R"({"name":"hidden","filterJson":{}})").status, 201);
    const auto list = call("GET", "/api/magic-shelves", reader);
    ASSERT_EQ(list.status, 200);
    // The reader gets the own shelf plus the two public ones, without "hidden". "A" comes before
    // "a" although it was created later, which fits an order by byte value: 65, 97, 98.
    ASSERT_EQ(list.body.size(), 3u);
    EXPECT_EQ(list.body[0]["name"], "A");
    EXPECT_EQ(list.body[1]["name"], "a");
    EXPECT_EQ(list.body[2]["name"], "b");
    // The flag is answered under both names, whichever one the request used.
    EXPECT_EQ(list.body[0]["isPublic"], true);
    EXPECT_EQ(list.body[0]["publicShelf"], true);

    const auto hidden = std::to_string(scalar("SELECT id FROM magic_shelf WHERE name = 'hidden'"));
    const auto public_b = std::to_string(scalar("SELECT id FROM magic_shelf WHERE name = 'b'"));
    EXPECT_EQ(call("GET", "/api/magic-shelves/" + hidden, reader).status, 403);
    // The administrator permission opens no private magic shelf: the owner alone may read it.
    EXPECT_EQ(call("GET", "/api/magic-shelves/" + hidden, admin).body["message"], "No access to this magic shelf");
    EXPECT_EQ(call("GET", "/api/magic-shelves/" + public_b, reader).status, 200);
    // An id that is not a number is a bad request, not a shelf that was not found.
    EXPECT_EQ(call("GET", "/api/magic-shelves/abc", reader).status, 400);

    // One route serves both writes: a body with an id updates that shelf, a body without one
    // creates a new shelf.
    const auto update = [&](const std::string& token, const std::string& body) {
        return call("POST", "/api/magic-shelves", token, body);
    };
    // Zero counts as a given id, so this is an update of a missing shelf and must not turn into a
    // creation.
    EXPECT_EQ(update(reader, R"({"id":0,"name":"x","filterJson":{}})").body["message"], "Magic shelf 0 not found");
    EXPECT_EQ(update(reader, R"({"id":0,"name":"x","filterJson":[1]})").status, 400);
    // Being public lets others read the shelf but not change it, and the next check holds the
    // administrator to the same rule.
    EXPECT_EQ(update(reader, R"({"id":)" + public_b + R"(,"name":"x","filterJson":{}})").body["message"],
              "You are not authorized to update this shelf");
    EXPECT_EQ(update(admin, R"({"id":)" + public_b + R"(,"name":"x","filterJson":{}})").status, 403);
    // Made public by its owner, the shelf is then closed to non-administrators' updates.
    auto made_public = update(reader, R"({"id":)" + id + R"(,"name":"a","icon":"pi","filterJson":{},"isPublic":true})");
    ASSERT_EQ(made_public.status, 200) << made_public.text;
    EXPECT_EQ(made_public.body["icon"], "pi");
    // This body names no public flag, so it would make the shelf private again. What decides is
    // the state already stored, which is public, and so even the owner is refused.
    EXPECT_EQ(update(reader, R"({"id":)" + id + R"(,"name":"a","filterJson":{}})").body["message"],
              "You are not authorized to update a public shelf");
    // Both names of the public flag at once: refused before anything is stored.
    EXPECT_EQ(update(reader, R"({"name":"z","filterJson":{},"isPublic":true,"publicShelf":true})").status, 422);
    EXPECT_EQ(update(reader, R"({"name":"z","filterJson":null})").body["message"], "Filter JSON must be a rule group object");
    // A filter given as a string is parsed in turn, and a lone brace fails there. The parser's own
    // words follow the prefix, so just the prefix is compared.
    EXPECT_TRUE(update(reader, R"({"name":"z","filterJson":"{"})").body["message"].get<std::string>().starts_with(
        "Invalid filter JSON: "));
    EXPECT_EQ(update(reader, R"({"name":"a","filterJson":{}})").status, 409);  // the owner's name is taken
    // The three refused bodies above were all named "z", so a single row here would mean that one
    // was stored before its check.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM magic_shelf WHERE name = 'z'"), 0);

    EXPECT_EQ(call("DELETE", "/api/magic-shelves/" + public_b, reader).body["message"],
              "Only the owner can delete this magic shelf");
    const auto deleted = call("DELETE", "/api/magic-shelves/" + id, reader);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body["message"], "Magic shelf deleted");
    EXPECT_FALSE(deleted.body.contains("data"));
    // The first delete removed the row, so a second one is answered as for an unknown shelf, not
    // with another success.
    EXPECT_EQ(call("DELETE", "/api/magic-shelves/" + id, reader).body["message"], "Magic shelf not found");
}

// The count covers all matches while sampleIds holds just the first of them, so a small sample
// must not lower the count.
TEST_F(ShelvesApi, PreviewCountsTheCallersBooksNewestFirst) {
    // An empty filter object has no condition and matches nothing, rather than everything.
    // Comparing the text pins the exact form of the empty answer.
    EXPECT_EQ(preview(reader, json::object()).text, R"({"count":0,"sampleIds":[]})");
    auto all = preview(reader, everything());
    ASSERT_EQ(all.status, 200) << all.text;
    EXPECT_EQ(all.body["count"], 3);  // "Secret" lies in a library the reader is not given
    EXPECT_EQ(all.body["sampleIds"], json::array({gone, emma, dune}));
    EXPECT_EQ(preview(admin, everything()).body["count"], 4);
    // The value is lower case and the tag is "Sand", so matching ignores case. Dune and Gone
    // match, Secret does not count for the reader, and a sample of one keeps Gone, the newer of
    // the two.
    auto sand = preview(reader, rule("tags", "equals", "sand"), 1);
    EXPECT_EQ(sand.body["count"], 2);
    EXPECT_EQ(sand.body["sampleIds"], json::array({gone}));
    // A negative sample size is taken as zero and gives an empty list, not an error.
    EXPECT_EQ(preview(reader, rule("tags", "equals", "sand"), -5).body["sampleIds"], json::array());
    EXPECT_EQ(preview(reader, rule("title", "equals", "nothing")).text, R"({"count":0,"sampleIds":[]})");
    // Hostile values stay values.
    EXPECT_EQ(preview(reader, rule("title", "equals", "' OR 1=1 --")).body["count"], 0);
    // Bounds: a relative window beyond the representable dates, and groups nested too deep.
    EXPECT_EQ(preview(reader, rule("addedOn", "within_last", 1e300)).body["message"], "Relative date window out of range: 1e300");
    json deep = rule("title", "equals", "Dune");
    // The rule is already a group of its own, so thirty more around it make 31 levels, which must
    // be refused instead of being followed down.
    for (int i = 0; i < 30; ++i) deep = json{{"type", "group"}, {"rules", json::array({deep})}};
    EXPECT_EQ(preview(reader, deep).status, 400);
}

TEST_F(ShelvesApi, PreviewSampleIsCappedAndTiesGoByAscendingId) {
    // Adds 120 books to library 1 that share one date, so the date cannot order them. They need
    // titles because everything() selects books by a non-empty title. With the reader's three
    // seeded books the count becomes 123.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
        "INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2025-01-01 00:00:00' FROM n;"
        "INSERT INTO book_metadata (book_id, title) SELECT id, 'Bulk ' || id FROM book WHERE added_on = '2025-01-01 00:00:00'");
    const auto first = scalar("SELECT MIN(id) FROM book WHERE added_on = '2025-01-01 00:00:00'");
    const auto big = preview(reader, everything(), 500);
    EXPECT_EQ(big.body["count"], 123);
    // The 500 asked for is cut to 100, while the count stays at the full number of matches.
    ASSERT_EQ(big.body["sampleIds"].size(), 100u);
    // The bulk books are newer than the seeded ones and fill the whole sample. Being tied on date
    // they come by rising id, so the sample runs from the first id to the first plus 99.
    EXPECT_EQ(big.body["sampleIds"][0], first);
    EXPECT_EQ(big.body["sampleIds"][99], first + 99);
    // With no sample size in the request the default is 20.
    EXPECT_EQ(preview(reader, everything()).body["sampleIds"].size(), 20u);
}

TEST_F(ShelvesApi, MagicShelfUpdateReplacesEveryColumnAndStoredTextsAreUnwrapped) {
    const auto created = call("POST", "/api/magic-shelves", reader,
                              R"({"name":"n","icon":"i","iconType":"t","filterJson":{"rules":[]},"isPublic":false})");
    ASSERT_EQ(created.status, 201);
    const auto id = std::to_string(created.body["id"].get<std::int64_t>());
    const auto updated = call("POST", "/api/magic-shelves", reader, R"({"id":)" + id + R"(,"name":"m","filterJson":{}})");
    ASSERT_EQ(updated.status, 200) << updated.text;
    // The update named neither icon nor icon type, and both become null: a field left out is
    // cleared, not kept. A client has to send the whole shelf each time. The creation time is the
    // exception and survives.
    EXPECT_TRUE(updated.body["icon"].is_null());
    EXPECT_TRUE(updated.body["iconType"].is_null());
    EXPECT_EQ(updated.body["name"], "m");
    EXPECT_EQ(updated.body["createdAt"], created.body["createdAt"]);
    // A row holding its filter as an encoded string literal is answered as the plain text.
    sql("UPDATE magic_shelf SET filter_json = '\"{\\\"rules\\\":[]}\"' WHERE id = " + id);
    // The stored text is a JSON string with its quotes and backslashes, and one layer of that
    // encoding has to come off before it is answered.
    EXPECT_EQ(call("GET", "/api/magic-shelves/" + id, reader).body["filterJson"], R"({"rules":[]})");
}

TEST_F(ShelvesApi, PreviewDoesNotRevealAnotherUsersPrivateShelf) {
    const auto private_shelf = create_shelf(other, "Private");
    ASSERT_EQ(bulk(other, private_shelf, json::array({dune, emma})).status, 200);
    const auto filter = rule("shelf", "equals", private_shelf);
    EXPECT_EQ(preview(other, filter).body["count"], 2);
    const auto seen = preview(reader, filter);
    // The answer is the same as for a shelf without books. Any other count would tell the reader
    // how many visible books lie on a shelf that is closed to them.
    EXPECT_EQ(seen.body["count"], 0);
    EXPECT_EQ(seen.body["sampleIds"], json::array());
    // Excluding the hidden shelf excludes nothing either.
    EXPECT_EQ(preview(reader, rule("shelf", "not_equals", private_shelf)).body["count"], 3);
    // Once public, the shelf's books count for everyone.
    ASSERT_EQ(call("PUT", "/api/v1/shelves/" + std::to_string(private_shelf), other, R"({"name":"Private","isPublic":true})")
                  .status,
              200);
    // Dune and Emma are on the shelf and both lie in the reader's library, so the same filter that
    // gave zero now gives two.
    EXPECT_EQ(preview(reader, filter).body["count"], 2);
}

// --- shelves --------------------------------------------------------------------------------------

TEST_F(ShelvesApi, ShelfCreateUpdateDeleteAndAudit) {
    // An icon of nothing but spaces counts as not given and becomes the default, whereas the
    // spaces around the name are kept as sent.
    auto created = call("POST", "/api/v1/shelves", reader, R"({"name":" Later ","icon":"   "})");
    ASSERT_EQ(created.status, 201) << created.text;
    // The comparison starts at the name because the generated id stands before it. From there on
    // it fixes the key order and that missing values are written as null instead of being dropped.
    EXPECT_EQ(created.text.substr(created.text.find("\"name\"")),
              R"("name":" Later ","sort":null,"icon":"pi-bookmark","iconType":null,"publicShelf":false,"bookCount":0})");
    const auto id = std::to_string(created.body["id"].get<std::int64_t>());
    // An explicit null for the flag is refused, unlike a flag that is left out, which means
    // private.
    EXPECT_EQ(call("POST", "/api/v1/shelves", reader, R"({"name":"x","isPublic":null})").status, 422);
    EXPECT_EQ(call("POST", "/api/v1/shelves", reader, R"({"name":" Later "})").status, 409);

    EXPECT_EQ(call("PUT", "/api/v1/shelves/" + id, other, R"({"name":"Mine"})").body["message"],
              "Only the owner can update this shelf");
    EXPECT_EQ(call("PUT", "/api/v1/shelves/999", reader, R"({"name":"Mine"})").body["message"], "Shelf not found");
    // Shelf 999 does not exist here either, yet the missing name is reported: the body is checked
    // before the shelf is looked up.
    EXPECT_EQ(call("PUT", "/api/v1/shelves/999", reader, R"({"nom":"Mine"})").status, 422);
    // The key " icon" starts with a space, so it is not the icon field, and the request passes all
    // the same. The icon type keeps its surrounding spaces.
    auto updated = call("PUT", "/api/v1/shelves/" + id, reader, R"({"name":"Now"," icon":"x","publicShelf":true,"iconType":" T "})");
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.body["publicShelf"], true);
    EXPECT_EQ(updated.body["iconType"], " T ");
    // The sort is stored as one text, field and direction with a comma between them. Each part is
    // trimmed, so this value must be answered as field "title" and direction "desc". The other
    // user may read it because the update just made the shelf public.
    sql("UPDATE shelf SET sort = ' title , desc ' WHERE id = " + id);
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + id, other).body["sort"], (json{{"field", "title"}, {"direction", "desc"}}));
    EXPECT_EQ(call("DELETE", "/api/v1/shelves/" + id, other).body["message"], "Only the owner can delete this shelf");
    EXPECT_EQ(call("DELETE", "/api/v1/shelves/" + id, admin).status, 403);
    EXPECT_EQ(call("DELETE", "/api/v1/shelves/" + id, reader).body["message"], "Shelf deleted");
    EXPECT_EQ(call("DELETE", "/api/v1/shelves/" + id, reader).body["message"], "Shelf not found");
    // One row each for the creation, the update and the delete that succeeded. The first text has
    // two spaces after the colon, one of them from the shelf's own name. A refused delete logged
    // under the same text would bring the count above three.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'Shelf' AND description IN ('Created shelf:  Later ', "
                     "'Updated shelf: Now', 'Deleted shelf: Now')"),
              3);
}

TEST_F(ShelvesApi, PublicAndPrivateShelvesForOtherUsers) {
    const auto mine = create_shelf(reader, "Mine");
    const auto shared = create_shelf(other, "Shared", true);
    const auto closed = create_shelf(other, "Closed");
    ASSERT_EQ(bulk(other, shared, json::array({dune, emma})).status, 200);
    const auto list = call("GET", "/api/v1/shelves", reader);
    // The reader is shown the own shelf and the other user's public one. "Closed" must be missing
    // from the list, not merely refused when it is opened.
    ASSERT_EQ(list.body.size(), 2u);
    EXPECT_EQ(list.body[0]["name"], "Mine");
    EXPECT_EQ(list.body[1]["name"], "Shared");
    EXPECT_EQ(list.body[1]["bookCount"], 2);
    EXPECT_EQ(list.body[1]["userId"], other_id);
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + std::to_string(closed), reader).body["message"], "No access to this shelf");
    // As with magic shelves, the administrator permission does not open another user's private
    // shelf.
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + std::to_string(closed), admin).status, 403);
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + std::to_string(shared), reader).status, 200);
    // A public shelf is open for reading but its contents stay in the owner's hands, against the
    // administrator as well.
    EXPECT_EQ(bulk(reader, shared, json::array({gone})).body["message"], "Only the owner can manage books on this shelf");
    EXPECT_EQ(bulk(admin, shared, json::array({gone})).status, 403);
    EXPECT_EQ(bulk(reader, mine, json::array()).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/shelves/abc", reader).status, 400);
    EXPECT_EQ(call("GET", "/api/v1/shelves", "").status, 401);
}

TEST_F(ShelvesApi, ShelfBooksShowWhatTheCallerMaySee) {
    const auto shelf = create_shelf(other, "Open", true);
    const auto s = std::to_string(shelf);
    // The owner lends the shelf a book of a library only an administrator sees, and a book
    // without a metadata row.
    sql("INSERT INTO book (library_id, library_path_id, added_on) VALUES (1, 1, '2024-02-01 00:00:00')");
    const auto bare = scalar("SELECT MAX(id) FROM book");
    // Secret is mapped by SQL because the bulk route would refuse it to this owner. Dune gets a
    // second EPUB and a cover file that is marked as no book but typed PDF, to show which files
    // count. The progress row belongs to the reader alone.
    sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (" + std::to_string(secret) + ", " + s + "), (" +
        std::to_string(bare) + ", " + s + ");"
        "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) VALUES (" + std::to_string(dune) +
        ", 'second.epub', '', 1, 'EPUB'), (" + std::to_string(dune) + ", 'cover.jpg', '', 0, 'PDF');"
        "INSERT INTO user_book_progress (user_id, book_id, read_status, personal_rating) VALUES (" +
        std::to_string(reader_id) + ", " + std::to_string(dune) + ", 'READ', 4)");
    ASSERT_EQ(bulk(other, shelf, json::array({dune, emma, gone})).status, 200);
    // The book is marked deleted after it was put on the shelf, so its mapping row remains and the
    // routes have to leave it out themselves.
    sql("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(gone));
    // Every answer about the shelf counts the same books: those its caller may see (not the
    // book of the library the owner lacks), on the list, the shelf, its update and its bulk.
    json listed;
    for (const auto& row : call("GET", "/api/v1/shelves", other).body)
        if (row["id"] == shelf) listed = row["bookCount"];
    const auto counted = call("GET", "/api/v1/shelves/" + s, other).body["bookCount"];
    EXPECT_EQ(listed, counted);
    // The plain join finds four undeleted books: Secret, the bare one, Dune and Emma. The owner
    // cannot see Secret, so the answered count must be smaller.
    EXPECT_LT(counted.get<std::int64_t>(), scalar("SELECT COUNT(*) FROM book_shelf_mapping m JOIN book b ON b.id = m.book_id "
                                                  "WHERE COALESCE(b.deleted, 0) = 0 AND m.shelf_id = " + s));
    EXPECT_EQ(call("PUT", "/api/v1/shelves/" + s, other, R"({"name":"Open","isPublic":true})").body["bookCount"], counted);
    // The empty bulk changes nothing and serves to read the count from that route's answer.
    EXPECT_EQ(bulk(other, shelf, json::array()).body["bookCount"], counted);

    const auto seen = call("GET", "/api/v1/shelves/" + s + "/books", reader);
    ASSERT_EQ(seen.status, 200) << seen.text;
    ASSERT_EQ(seen.body.size(), 3u);  // dune, emma, the bare book; not "Gone" (deleted) nor "Secret"
    EXPECT_EQ(seen.body[0]["id"], dune);
    EXPECT_EQ(seen.body[0]["readStatus"], "READ");
    EXPECT_EQ(seen.body[0]["personalRating"], 4);
    // Two files of the same type are listed twice, not merged. The cover's PDF is left out because
    // the file is not marked as a book.
    EXPECT_EQ(seen.body[0]["fileTypes"], json::array({"EPUB", "EPUB"}));
    // Emma has no progress row for the reader, so the keys are absent rather than null.
    EXPECT_FALSE(seen.body[1].contains("readStatus"));
    EXPECT_FALSE(seen.body[1].contains("lastReadTime"));
    EXPECT_EQ(seen.body[2]["id"], bare);
    // Without a metadata row the title becomes an empty string and the metadata object is still
    // there, with its two cover dates as null.
    EXPECT_EQ(seen.body[2]["title"], "");
    EXPECT_EQ(seen.body[2]["metadata"], (json{{"coverUpdatedOn", nullptr}, {"audiobookCoverUpdatedOn", nullptr}}));
    // The owner's progress never shows to another reader.
    EXPECT_FALSE(call("GET", "/api/v1/shelves/" + s + "/books", other).body[0].contains("readStatus"));
    // The administrator gets Dune, Emma, the bare book and Secret; the deleted one stays out for
    // this caller too.
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + s + "/books", admin).body.size(), 4u);
    // A restriction hides a book here as everywhere.
    ASSERT_EQ(call("POST", "/api/v1/users/" + std::to_string(reader_id) + "/content-restrictions", admin,
                   R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Romance"})")
                  .status,
              201);
    // Excluding Romance takes Emma away and leaves Dune and the bare book, which has no tag to
    // match.
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + s + "/books", reader).body.size(), 2u);
    const auto closed = create_shelf(other, "Closed");
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + std::to_string(closed) + "/books", reader).body["message"],
              "No access to this shelf");
    EXPECT_EQ(call("GET", "/api/v1/shelves/999/books", reader).body["message"], "Shelf not found");
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + std::to_string(closed) + "/books", other).text, "[]");
}

TEST_F(ShelvesApi, BulkMembership) {
    const auto shelf = create_shelf(reader, "Pile");
    const auto s = std::to_string(shelf);
    // The numbers in the answer count ids as sent, not rows changed: Dune given twice makes
    // "added" 3 for two new rows, and 777 counts as removed although it was not on the shelf.
    auto added = bulk(reader, shelf, json::array({dune, dune, emma}), json::array({777}));
    ASSERT_EQ(added.status, 200) << added.text;
    EXPECT_EQ(added.text, R"({"shelfId":)" + s + R"(,"bookCount":2,"added":3,"removed":1})");
    // An id in both lists ends up off the shelf, so the count stays at two.
    EXPECT_EQ(bulk(reader, shelf, json::array({gone}), json::array({gone})).body["bookCount"], 2);
    // Limits first, even for an unknown shelf.
    EXPECT_EQ(bulk(reader, 999, json(std::vector<int>(300, 1)), json(std::vector<int>(201, 1))).body["message"],
              "Maximum 500 book IDs per request (combined add + remove)");
    // With no ids the request is within the limit, so the answer now comes from the lookup of the
    // shelf.
    EXPECT_EQ(bulk(reader, 999, json::array()).body["message"], "Shelf not found");
    // Books the owner may not see are refused, and nothing of the request is applied.
    const auto hidden = bulk(reader, shelf, json::array({gone, secret}), json::array({dune}));
    EXPECT_EQ(hidden.status, 403);
    // Dune and Emma are still there: the refusal over Secret also stopped the removal of Dune and
    // the adding of Gone.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = " + s), 2);
    // The two requests that succeeded are logged, the refused ones are not.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'SHELF_BOOKS_BULK'"), 2);
    sql("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(dune));
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + s, reader).body["bookCount"], 1);

    // An administrator sees every library, so unknown ids reach the shelf itself: they are
    // named in a 404 and nothing is added (the mapping once failed its reference with a 500).
    const auto own = create_shelf(admin, "Admin pile");
    const auto unknown = bulk(admin, own, json::array({emma, 424243, 424242, 424242}));
    EXPECT_EQ(unknown.status, 404) << unknown.text;
    // The ids were sent as 424243, 424242, 424242. The message names each one once and in rising
    // order.
    EXPECT_EQ(unknown.body["message"], "Books not found: 424242, 424243");
    // Emma exists and was in the same request, but an unknown id beside it keeps it off the shelf
    // as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = " + std::to_string(own)), 0);
    // The same rule on the route that assigns shelves to books.
    const auto assigned = call("POST", "/api/v1/books/shelves", admin,
                               json{{"bookIds", {emma, 424242}}, {"shelvesToAssign", {own}}}.dump());
    EXPECT_EQ(assigned.status, 404) << assigned.text;
    EXPECT_EQ(assigned.body["message"], "Books not found: 424242");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = " + std::to_string(own)), 0);
}

// Each book named is paired with each shelf named, and each pair is a row: the pairs are
// bounded (50,000), whatever the length of either list, and a request past them changes nothing.
TEST_F(ShelvesApi, ShelfAssignmentIsBoundedByItsPairs) {
    const auto r = std::to_string(reader_id);
    // Seeds 1000 books and 51 shelves for the reader, the numbers the sums below are built on. The
    // titles go to books that have no metadata row yet, which spares the four from SetUp.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2024-02-01 10:00:00' FROM n;"
        "INSERT INTO book_metadata (book_id, title) SELECT id, 'Many ' || id FROM book WHERE id NOT IN "
        "(SELECT book_id FROM book_metadata);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51) "
        "INSERT INTO shelf (user_id, name, icon) SELECT " + r + ", 'Pile ' || i, 'book' FROM n;");
    json books = json::array(), shelves = json::array();
    // Ids up to 4 belong to the books from SetUp, so the condition leaves exactly the thousand
    // seeded here, in rising order.
    for (const auto id : app.runtime().block_on(app.db().read([](core::db::Connection& c) {
             return c.fetch_all<std::int64_t>("SELECT id FROM book WHERE library_id = 1 AND id > 4 ORDER BY id");
         }))) {
        books.push_back(id);
    }
    ASSERT_EQ(books.size(), 1000u);
    for (const auto id : app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
             return c.fetch_all<std::int64_t>("SELECT id FROM shelf WHERE user_id = ? ORDER BY id", reader_id);
         }))) {
        shelves.push_back(id);
    }
    ASSERT_EQ(shelves.size(), 51u);
    // Copies the first fifty shelves into a new array. Times 1000 books that is 50,000 pairs,
    // exactly the bound, which must still be accepted.
    const json fifty(shelves.begin(), shelves.begin() + 50);

    const auto at_bound = call("POST", "/api/v1/books/shelves", reader,
                               json{{"bookIds", books}, {"shelvesToAssign", fifty}}.dump());
    ASSERT_EQ(at_bound.status, 200) << at_bound.text.substr(0, 300);
    EXPECT_EQ(at_bound.body.size(), 1000u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping"), 50'000);

    // One pair more, the removals counted as well: refused, and no shelf changes.
    const auto past = call("POST", "/api/v1/books/shelves", reader,
                           json{{"bookIds", books},
                                {"shelvesToAssign", json(shelves.begin() + 25, shelves.end())},
                                {"shelvesToUnassign", json(shelves.begin(), shelves.begin() + 25)}}
                               .dump());
    // The request assigns 26 shelves and unassigns 25. Together that is 51 shelves times 1000
    // books, or 51,000 pairs.
    EXPECT_EQ(past.status, 400) << past.text.substr(0, 300);
    EXPECT_EQ(past.body["message"],
              "A shelf assignment pairs at most 50000 books and shelves; this one pairs 51000: send the books in parts");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping"), 50'000);
    // The last shelf was the one in the request that held no books yet, so a partly applied
    // request would show here.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = " + shelves.back().dump()), 0);

    // The answer holds what the request changed: of the thousand books named, put again on a
    // shelf they are all on and taken off one only three of them are on, the three.
    const std::vector<std::int64_t> three{books[7].get<std::int64_t>(), books[500].get<std::int64_t>(),
                                          books[999].get<std::int64_t>()};
    // Puts three books on the last shelf directly, so that the next request has exactly three
    // mappings to take away.
    for (const auto id : three) {
        sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (" + std::to_string(id) + ", " +
            shelves.back().dump() + ")");
    }
    const auto few = call("POST", "/api/v1/books/shelves", reader,
                          json{{"bookIds", books}, {"shelvesToAssign", {shelves[0]}}, {"shelvesToUnassign", {shelves.back()}}}
                              .dump());
    ASSERT_EQ(few.status, 200) << few.text.substr(0, 300);
    std::vector<std::int64_t> answered;
    for (const auto& book : few.body) {
        answered.push_back(book["id"].get<std::int64_t>());
        // The first fifty shelves held these books already and the last one has just been taken
        // off, so fifty remain for each.
        EXPECT_EQ(book["shelves"].size(), 50u) << "each as it is afterwards";
    }
    EXPECT_EQ(answered, three);
    // The three extra rows are gone again, and assigning books to a shelf they were on has added
    // no duplicates.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping"), 50'000);

    // Few pairs written but many answered: the thousand books on all 51 shelves, then put on a
    // 52nd, would answer 52,000 pairs. Refused, and the new shelf stays empty.
    sql("INSERT OR IGNORE INTO book_shelf_mapping (book_id, shelf_id) SELECT b.id, s.id FROM book b, shelf s "
        "WHERE b.library_id = 1 AND b.id > 4 AND s.user_id = " + r + ";"
        "INSERT INTO shelf (user_id, name, icon) VALUES (" + r + ", 'Pile 52', 'book')");
    // The 50,000 existing pairs are skipped by OR IGNORE and the 51st shelf adds its thousand. The
    // 52nd shelf is inserted afterwards and so starts empty.
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping"), 51'000);
    const auto last = scalar("SELECT MAX(id) FROM shelf WHERE user_id = " + r);
    // It is refused before the writer is asked for: another process holding the catalogue's
    // write lock throughout changes nothing of the answer.
    sqlite3* holder = nullptr;
    // Opens the database file through a connection of the test's own, outside the application's,
    // so that its lock competes with the application's writer.
    ASSERT_EQ(sqlite3_open((app.dir() / "folioark.db").string().c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without anything being written. Readers
    // can go on, but a route that asked for the writer would have to wait or fail.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto answer_past = call("POST", "/api/v1/books/shelves", reader,
                                  json{{"bookIds", books}, {"shelvesToAssign", {last}}}.dump());
    // The lock is given up before the expectations run, so a failing one cannot leave it held.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(answer_past.status, 400) << answer_past.text.substr(0, 300);
    EXPECT_EQ(answer_past.body["message"],
              "A shelf assignment answers at most 50000 books and shelves; this one would answer more: send the books "
              "in parts");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = " + std::to_string(last)), 0);
}

TEST_F(ShelvesApi, KoboShelfTakesOnlyCompatibleBooks) {
    // The name has spaces and capitals around it on purpose: the shelf still counts as the Kobo
    // shelf.
    const auto kobo = create_shelf(reader, " KOBO ");
    const auto refused = bulk(reader, kobo, json::array({dune, emma, emma}), json::array({gone}));
    EXPECT_EQ(refused.status, 400);
    // Emma is a PDF and was sent twice but is named once. Dune, an EPUB, is not blamed.
    EXPECT_EQ(refused.body["message"],
              "Only EPUB books (and CBX comics when CBX to EPUB conversion is enabled) can be added to the Kobo shelf. "
              "Not Kobo-compatible: \"Emma\"");
    // Dune would have been accepted on its own, so zero rows show that the whole request was
    // turned down.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_shelf_mapping"), 0);
    EXPECT_EQ(bulk(reader, kobo, json::array({dune})).status, 200);
    // Another user's public "Kobo" shelf is no Kobo shelf of the reader's.
    const auto shared = create_shelf(other, "Kobo", true);
    // For the user who owns it, this shelf is a Kobo shelf under the same rule, public or not.
    EXPECT_EQ(bulk(other, shared, json::array({emma})).status, 400);
    const auto plain = create_shelf(reader, "Plain");
    // The rule belongs to the shelf and not to its owner: the reader has a Kobo shelf and may
    // still put a PDF on another one.
    EXPECT_EQ(bulk(reader, plain, json::array({emma})).status, 200);
}

// --- content restrictions -----------------------------------------------------------------------

TEST_F(ShelvesApi, ContentRestrictionsAccessAndStorage) {
    const auto path = "/api/v1/users/" + std::to_string(reader_id) + "/content-restrictions";
    // Users may read their own restrictions. The next two checks show that they may neither read
    // another user's nor write their own.
    EXPECT_EQ(call("GET", path, reader).text, "[]");
    EXPECT_EQ(call("GET", "/api/v1/users/" + std::to_string(other_id) + "/content-restrictions", reader).body["message"],
              "Access denied");
    EXPECT_EQ(call("POST", path, reader, R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Sand"})").body["message"],
              "Admin permission required");
    // The reader lacks the permission, yet the missing value is what gets reported: the body is
    // checked before the rights.
    EXPECT_EQ(call("POST", path, reader, R"({"restrictionType":"TAG","mode":"EXCLUDE"})").status, 422);
    const auto added = call("POST", path, admin, R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Sand"})");
    ASSERT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(added.body["userId"], reader_id);
    EXPECT_EQ(added.body["restrictionType"], "TAG");
    EXPECT_FALSE(added.body["createdAt"].get<std::string>().empty());
    // The mode differs, but type and value are those of the rule just added, and one user can hold
    // that pair only once.
    EXPECT_EQ(call("POST", path, admin, R"({"restrictionType":"TAG","mode":"WHITELIST","value":"Sand"})").status, 409);
    // A user that does not exist is the caller's mistake, on either write.
    const auto nobody = call("POST", "/api/v1/users/9999/content-restrictions", admin,
                             R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"x"})");
    EXPECT_EQ(nobody.status, 404);
    EXPECT_EQ(nobody.body["message"], "User not found");
    const auto nobody_replaced = call("PUT", "/api/v1/users/9999/content-restrictions", admin,
                                      R"([{"restrictionType":"TAG","mode":"EXCLUDE","value":"x"}])");
    EXPECT_EQ(nobody_replaced.status, 404);
    EXPECT_EQ(nobody_replaced.body["message"], "User not found");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_content_restriction WHERE user_id = 9999"), 0);

    // Replaces the whole list. An entry may be an object or an array, whose values are then read
    // in the order type, mode, value.
    const auto replaced = call("PUT", path, admin,
                               R"([{"restrictionType":"GENRE","mode":"EXCLUDE","value":"b"},["tag","EXCLUDE","a"]])");
    ASSERT_EQ(replaced.status, 200) << replaced.text;
    ASSERT_EQ(replaced.body.size(), 2u);
    EXPECT_EQ(replaced.body[0]["restrictionType"], "GENRE");
    // The rules are stored in the order of the body, so their ids rise with it.
    EXPECT_LT(replaced.body[0]["id"], replaced.body[1]["id"]);
    // A body the table refuses part-way leaves the previous rules in place.
    EXPECT_EQ(call("PUT", path, admin, R"([["TAG","EXCLUDE","x"],["TAG","WHITELIST","x"]])").status, 500);
    // The second entry repeated the first one's type and value and failed. That both earlier rules
    // survive shows that clearing and inserting take effect together or not at all.
    EXPECT_EQ(call("GET", path, reader).body.size(), 2u);
    // A single rule outside a list is refused, even though the adding route takes such an object.
    EXPECT_EQ(call("PUT", path, admin, R"({"restrictionType":"TAG"})").status, 422);

    // Deleting by id ignores the user in the path.
    const auto first = std::to_string(replaced.body[0]["id"].get<std::int64_t>());
    EXPECT_EQ(call("DELETE", "/api/v1/users/" + std::to_string(other_id) + "/content-restrictions/" + first, admin).status,
              204);
    EXPECT_EQ(call("GET", path, admin).body.size(), 1u);
    // An unknown id answers like a successful delete, and so does clearing a list that is already
    // empty further down. Both can be repeated without an error.
    EXPECT_EQ(call("DELETE", "/api/v1/users/1/content-restrictions/424242", admin).status, 204);
    EXPECT_EQ(call("DELETE", path, reader).status, 403);
    EXPECT_EQ(call("DELETE", path, admin).status, 204);
    EXPECT_EQ(call("DELETE", path, admin).status, 204);
    EXPECT_EQ(call("PUT", path, admin, "[]").text, "[]");
    EXPECT_EQ(call("GET", "/api/v1/users/x/content-restrictions", admin).status, 400);
}

TEST_F(ShelvesApi, RestrictionsAffectListings) {
    const auto shelf = create_shelf(other, "Open", true);
    ASSERT_EQ(bulk(other, shelf, json::array({dune, emma, gone})).status, 200);
    EXPECT_EQ(preview(reader, everything()).body["count"], 3);
    const auto path = "/api/v1/users/" + std::to_string(reader_id) + "/content-restrictions";
    // The value is lower case while the tag is "Sand". It still hides Dune and Gone, leaving Emma
    // as the only book.
    ASSERT_EQ(call("POST", path, admin, R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"sand"})").status, 201);
    auto after = preview(reader, everything());
    EXPECT_EQ(after.body["count"], 1);
    EXPECT_EQ(after.body["sampleIds"], json::array({emma}));
    // The shelf holds three books and the reader may see one of them, so the restriction applies
    // on top of the shelf condition.
    EXPECT_EQ(preview(reader, rule("shelf", "equals", shelf)).body["count"], 1);
    // Adding a hidden book to one's own shelf is refused like any other unreachable book.
    const auto mine = create_shelf(reader, "Mine");
    EXPECT_EQ(bulk(reader, mine, json::array({dune})).status, 403);
    // The restriction is the reader's alone.
    EXPECT_EQ(preview(other, everything()).body["count"], 3);
    // The PUT also removes the exclusion from before. Had it stayed, it would hide the same books
    // this rule allows, and nothing would be left.
    ASSERT_EQ(call("PUT", path, admin, R"([{"restrictionType":"TAG","mode":"ALLOW_ONLY","value":"Sand"}])").status, 200);
    EXPECT_EQ(preview(reader, everything()).body["sampleIds"], json::array({gone, dune}));
    // A rule of a type the queries do not know restricts nothing.
    ASSERT_EQ(call("PUT", path, admin, R"([{"restrictionType":"tag","mode":"EXCLUDE","value":"Sand"}])").status, 200);
    // The type in lower case is stored without complaint but has no effect, whereas case does not
    // matter in a rule's value.
    EXPECT_EQ(preview(reader, everything()).body["count"], 3);
}

// --- limits on names ----------------------------------------------------------------------------

// A name is repeated in many answers (a public shelf's in every book record, to every user), so
// a long one is refused before anything is stored, on every route that takes one. The limit
// counts characters, not bytes.
TEST_F(ShelvesApi, NamesAndDescriptionsPastTheirLimitAreRefusedBeforeAnythingIsStored) {
    // Does the work of call() for long bodies and returns the status, the parsed body and the raw
    // text in that order.
    const auto send = [&](const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body) {
        // Through a file: a body this long is beyond what one command-line argument may hold.
        const auto file = app.dir() / "long-body.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // Curl, which runs next, therefore finds the whole body in the file.
        std::ofstream(file, std::ios::binary) << body;
        const auto out = curl({"-X", method, "-w", "\n%{http_code}", app.url(path), "-H", "Authorization: Bearer " + token,
                               "-H", "Content-Type: application/json", "--data-binary", "@" + file.string()})
                             .out;
        const auto nl = out.rfind('\n');
        return std::tuple{std::stoi(out.substr(nl + 1)), json::parse(out.substr(0, nl), nullptr, false), out.substr(0, nl)};
    };
    const auto shelf = create_shelf(reader, "Short");
    sql("INSERT INTO author (name) VALUES ('Someone')");
    const auto author = scalar("SELECT id FROM author WHERE name = 'Someone'");
    // 1000 characters in 1999 bytes, one name per case: a shelf's names are unique per owner.
    const auto at_limit = [](std::size_t i) {
        std::string name;
        for (int k = 0; k < 999; ++k) name += "\xC3\xA9";
        // The last letter comes from the case's index, so the new shelf's name ends in "a" and the
        // renamed one's in "b", and the two do not collide.
        return name + static_cast<char>('a' + i);
    };
    // One character past the limit in plain ASCII, so it has 1001 bytes as well and stays far
    // below the 4000 byte bound on a text that the huge name runs into.
    const std::string over = std::string(1001, 'x');
    const std::string huge = std::string(15 << 20, 'x');

    // One route that takes a name. The body function builds that route's request around a given
    // name, ok is the status expected for a name at the limit, and why labels a failure.
    struct Case {
        std::string why, method, path, token, field;
        std::function<json(const std::string&)> body;
        int ok;
        std::string message;
    };
    const std::string names = "must be at most 1000 characters";
    const std::vector<Case> cases{
        {"new shelf", "POST", "/api/v1/shelves", reader, "Shelf name",
         [](const std::string& v) { return json{{"name", v}, {"isPublic", true}}; }, 201, "Shelf name " + names},
        {"renamed shelf", "PUT", "/api/v1/shelves/" + std::to_string(shelf), reader, "Shelf name",
         [](const std::string& v) { return json{{"name", v}, {"isPublic", true}}; }, 200, "Shelf name " + names},
        {"magic shelf", "POST", "/api/magic-shelves", reader, "Magic shelf name",
         [](const std::string& v) { return json{{"name", v}, {"filterJson", json::object()}, {"isPublic", true}}; }, 201,
         "Magic shelf name " + names},
        {"author name", "PUT", "/api/v1/authors/" + std::to_string(author), admin, "Author name",
         [](const std::string& v) { return json{{"name", v}}; }, 200, "Author name " + names},
    };
    // Each route gets the two names that must fail before the one that must pass.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto [status, body, text] = send(c.method, c.path, c.token, c.body(over).dump());
        EXPECT_EQ(status, 400) << c.why;
        EXPECT_EQ(body.value("message", ""), c.message) << c.why;
        // Far past a name's room the body does not even read.
        const auto [huge_status, huge_body, huge_text] = send(c.method, c.path, c.token, c.body(huge).dump());
        EXPECT_EQ(huge_status, 400) << c.why;
        EXPECT_TRUE(huge_text.starts_with("Too long a text: name: more than 4000 bytes in a text")) << c.why << ": " << huge_text;
        const auto [ok_status, ok_body, ok_text] = send(c.method, c.path, c.token, c.body(at_limit(i)).dump());
        // This name has 1000 characters but 1999 bytes, so it would be refused if the limit
        // counted bytes.
        EXPECT_EQ(ok_status, c.ok) << c.why << ": " << ok_text.substr(0, 200);
    }
    // Descriptions have a limit of their own, counted in bytes: 65,536 pass and one more is
    // refused. The 4000 byte bound met by the names does not apply to this field.
    const std::string text_limit(64 * 1024, 'd');
    EXPECT_EQ(std::get<0>(send("PUT", "/api/v1/authors/" + std::to_string(author), admin,
                               json{{"description", text_limit}}.dump())),
              200);
    const auto [status, body, text] =
        send("PUT", "/api/v1/authors/" + std::to_string(author), admin, json{{"description", text_limit + "d"}}.dump());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body.value("message", ""), "Author description must be at most 65536 bytes");
    // SQLite's length() counts characters in a text, so the accepted names measure 1000 here and
    // not 1999.
    EXPECT_LE(scalar("SELECT MAX(length(name)) FROM shelf"), 1000);
    EXPECT_LE(scalar("SELECT MAX(length(name)) FROM magic_shelf"), 1000);
    EXPECT_LE(scalar("SELECT MAX(length(description)) FROM author"), 64 * 1024);
}

}  // namespace
}  // namespace folioark::api::testing
