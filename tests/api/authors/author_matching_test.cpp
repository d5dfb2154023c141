// Author matching against a loopback stand-in of the Audnexus author catalogue (one by ASIN,
// one by name, a streamed list), the catalogue search an editor picks from, and the web
// photo search against a stand-in of the image search site.

#include "core/blob/named_objects.hpp"
#include "../book_reviews/provider_app.hpp"

#include <chrono>
#include <thread>

namespace folioark::api::testing {
namespace {

using namespace provider_app;
using nlohmann::json;

class AuthorMatching : public ProviderApp {
protected:
    // The base may leave app unset, and seeding through it would then dereference null, hence the
    // early return. Otherwise author 1 has a description but no ASIN, 2 has an ASIN but no
    // description, 3 has no name, and 4 has only a name.
    void SetUp() override {
        ProviderApp::SetUp();
        if (!app) return;
        app->script(
            "INSERT INTO author (id, name, sort_name, description, asin) VALUES "
            "(1, 'Ann Author', 'Author, Ann', 'hand written', NULL), (2, 'Bo Writer', 'Writer, Bo', NULL, 'OLD'), "
            "(3, NULL, NULL, NULL, NULL), (4, 'Cy Nobody', 'Nobody, Cy', NULL, NULL);");
        // One picture, kept as base64 text, serves as the body of each image route a test
        // registers.
        png = png_base64(1000, 1500);
    }

    // A catalogue author as the service answers it; empty fields are left out.
    static json author(const std::string& asin, const std::string& name, const std::string& description = "",
                       const std::string& image = "") {
        // Starting from an explicit object matters when all fields are empty: the body is then {}
        // and not null, which the metadata search test uses as a detail without content.
        json a = json::object();
        if (!asin.empty()) a["asin"] = asin;
        if (!name.empty()) a["name"] = name;
        if (!description.empty()) a["description"] = description;
        if (!image.empty()) a["image"] = image;
        return a;
    }

    // Answers the lookup of one ASIN, which is part of the path. A status other than 200 plays a
    // catalogue whose detail call fails while its search still works.
    void detail(const std::string& asin, const json& body, int status = 200) {
        server().route({{"path", "/authors/" + asin}, {"status", status}, {"content_type", "application/json"}, {"body", body.dump()}});
    }
    // The route is keyed on the name alone, so it answers whatever region the server adds to the
    // query. Tests check the region afterwards from the recorded raw query.
    void search(const std::string& name, const json& body) {
        server().route({{"path", "/authors"}, {"query", {{"name", name}}}, {"content_type", "application/json"}, {"body", body.dump()}});
    }
    void image(const std::string& path) {
        server().route({{"path", path}, {"content_type", "image/png"}, {"body_base64", png}});
    }
    // Gives one digit per stored object, in the order of the suffix list: "1111" means both full
    // pictures and both thumbnails exist, "0000" means none do, and "1100" would mean the
    // thumbnails are missing.
    std::string photo_objects(std::int64_t id) {
        std::string found;
        for (const auto* suffix : {".jpg", ".webp", "_thumb.jpg", "_thumb.webp"}) {
            // The existence check is asynchronous, so it is run to its end on the application's
            // own runtime before the digit is added.
            const bool exists = app->runtime().block_on(
                core::blob::testing::holds_named(*app->state().blob, "authors/" + std::to_string(id) + suffix));
            found += exists ? "1" : "0";
        }
        return found;
    }

    std::string png;
};

// The description of author 1 is locked before the first match and unlocked before the second, so
// the same text survives for two different reasons: first the lock, then a catalogue record that
// brings no description.
TEST_F(AuthorMatching, MatchByAsinWritesOnlyWhatTheLocksAllow) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    image("/img/ann.png");
    detail("B0ANN", author("B0ANN", "Ann A.", "From the catalogue", server().base() + "/img/ann.png"));
    detail("B0BARE", author("B0BARE", "Bare"));
    app->exec("UPDATE author SET description_locked = 1 WHERE id = 1");

    EXPECT_EQ(call("POST", "/api/v1/authors/1/match", member, R"({"source":"AUDNEXUS","asin":"B0ANN"})").status, 403);
    const auto missing_source = call("POST", "/api/v1/authors/1/match", editor, R"({"asin":"B0ANN"})");
    EXPECT_EQ(missing_source.status, 422) << missing_source.text;
    EXPECT_NE(missing_source.text.find("missing field `source`"), std::string::npos) << missing_source.text;
    EXPECT_EQ(call("POST", "/api/v1/authors/99/match", editor, R"({"source":"x","asin":"B0ANN"})").status, 404);
    EXPECT_TRUE(requests_to("/authors/B0ANN").empty()) << "no catalogue request before the author is known";

    // The region of the body is not passed on, and the source is not consulted.
    const auto matched = call("POST", "/api/v1/authors/1/match", editor, R"({"source":"ANYTHING","asin":"B0ANN","region":"uk"})");
    ASSERT_EQ(matched.status, 200) << matched.text;
    // The name stays "Ann Author" although it is unlocked and the catalogue says "Ann A.", so a
    // match does not take over the name. The ASIN and the photo are new, and the description is
    // held by its lock.
    EXPECT_EQ(matched.text,
              R"({"id":1,"name":"Ann Author","description":"hand written","asin":"B0ANN","nameLocked":false,)"
              R"("descriptionLocked":true,"asinLocked":false,"photoLocked":false,"hasPhoto":true})");
    const auto asked = requests_to("/authors/B0ANN");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["raw_query"], "");
    EXPECT_EQ(photo_objects(1), "1111");

    // A record without description or image leaves both as they are.
    app->exec("UPDATE author SET description_locked = 0 WHERE id = 1");
    const auto bare = call("POST", "/api/v1/authors/1/match", editor, R"({"source":"AUDNEXUS","asin":"B0BARE"})");
    ASSERT_EQ(bare.status, 200) << bare.text;
    // Nothing locks the description any more, so this fails if a missing catalogue field is
    // written as null or as empty text.
    EXPECT_EQ(bare.body["description"], "hand written");
    EXPECT_EQ(bare.body["asin"], "B0BARE");
    // The photo is the one stored by the first match; B0BARE names no image.
    EXPECT_EQ(bare.body["hasPhoto"], true);

    const auto unknown = call("POST", "/api/v1/authors/2/match", editor, R"({"source":"AUDNEXUS","asin":"NOPE"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body["message"], "Author not found on provider");
    // A failed lookup must leave the row alone, so the seeded ASIN is still there.
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 2"), "OLD");
}

// A photo that cannot be fetched does not fail the match: the answer is still 200 and the ASIN is
// written, only hasPhoto stays false. Author 2 is used throughout, so each step starts from what
// the one before it stored.
TEST_F(AuthorMatching, PhotosFromTheCatalogueGoThroughTheGuardedFetch) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    server().route({{"path", "/img/page.png"}, {"status", 404}, {"body", "<html>not here</html>"}});
    const std::string port = server().base().substr(server().base().rfind(':') + 1);
    detail("B0HTML", author("B0HTML", "x", "d", server().base() + "/img/page.png"));
    // Another loopback address, inside the server's own network, where the stand-in listens
    // too and would serve the picture: never fetched.
    detail("B0INSIDE", author("B0INSIDE", "x", "d", "http://127.0.0.2:" + port + "/img/ann.png"));
    image("/img/ann.png");
    detail("B0LOCKED", author("B0LOCKED", "x", "d", server().base() + "/img/ann.png"));

    for (const auto* asin : {"B0HTML", "B0INSIDE"}) {
        const auto r = call("POST", "/api/v1/authors/2/match", editor, json{{"source", "AUDNEXUS"}, {"asin", asin}}.dump());
        ASSERT_EQ(r.status, 200) << asin << r.text;
        EXPECT_EQ(r.body["hasPhoto"], false) << asin;
        EXPECT_EQ(r.body["asin"], asin);
    }
    EXPECT_EQ(requests_to("/img/page.png").size(), 1u);
    // Counts by the local address a request came in on. The path could not tell the two apart,
    // because /img/ann.png is also asked for through the allowed address further down.
    const auto reached_inside = [&] {
        std::size_t n = 0;
        for (const auto& r : server().requests()) n += r.at("local") == "127.0.0.2" ? 1 : 0;
        return n;
    };
    EXPECT_EQ(reached_inside(), 0u);
    EXPECT_EQ(photo_objects(2), "0000");

    // The upload limit bounds the bytes while they arrive.
    app->exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'max_file_upload_size_in_mb', '0')");
    // With a limit of 0 MB any byte is too many. The picture is asked for once, as the count below
    // shows, yet nothing is stored, while the ASIN still becomes B0LOCKED.
    const auto too_big = call("POST", "/api/v1/authors/2/match", editor, R"({"source":"AUDNEXUS","asin":"B0LOCKED"})");
    ASSERT_EQ(too_big.status, 200) << too_big.text;
    EXPECT_EQ(too_big.body["hasPhoto"], false);
    EXPECT_EQ(requests_to("/img/ann.png").size(), 1u);
    EXPECT_EQ(photo_objects(2), "0000");

    // The photo is locked before the size limit is lifted, so from here on the lock is what keeps
    // the picture from being fetched.
    app->exec("UPDATE author SET photo_locked = 1, asin_locked = 1 WHERE id = 2");
    app->exec("DELETE FROM app_settings WHERE name = 'max_file_upload_size_in_mb'");
    const auto locked = call("POST", "/api/v1/authors/2/match", editor, R"({"source":"AUDNEXUS","asin":"B0HTML"})");
    ASSERT_EQ(locked.status, 200) << locked.text;
    // B0HTML was asked for, but the ASIN is locked at the value the previous match wrote.
    EXPECT_EQ(locked.body["asin"], "B0LOCKED");
    EXPECT_EQ(locked.body["description"], "d");
    // The single request dates from the loop above; a download now would make it two.
    EXPECT_EQ(requests_to("/img/page.png").size(), 1u) << "a locked photo is never downloaded";

    // The refused address does answer, so it was the guard that kept the fetch away.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.2:" + port + "/img/ann.png"}).out, "200");
    EXPECT_EQ(reached_inside(), 1u);
}

// A usable hit is the first one with an ASIN, not the one with the closest name: B0SECOND carries
// the author's exact name and still loses to B0FIRST.
TEST_F(AuthorMatching, QuickMatchTakesTheFirstUsableHit) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    // No ASIN, then a hit whose detail fails (the search entry stands in), then a repeat.
    search("Ann Author", json::array({author("", "No Asin"), author("B0FIRST", "First Hit", "search text"),
                                      author("B0FIRST", "Repeat"), author("B0SECOND", "Ann Author")}));
    detail("B0FIRST", json{{"error", true}}, 500);
    detail("B0SECOND", author("B0SECOND", "Ann Author", "exact name"));
    search("Bo Writer", json::array());

    const auto matched = call("POST", "/api/v1/authors/1/quick-match", editor);
    ASSERT_EQ(matched.status, 200) << matched.text;
    EXPECT_EQ(matched.body["asin"], "B0FIRST");
    // The detail of B0FIRST answers 500, so this text can only come from the search entry.
    EXPECT_EQ(matched.body["description"], "search text");
    EXPECT_EQ(requests_to("/authors/B0FIRST").size(), 1u) << "a repeated ASIN is fetched once";
    const auto searched = requests_to("/authors");
    ASSERT_EQ(searched.size(), 1u);
    // Without a region in the request the server asks for "us", and the space in the name travels
    // as a plus sign.
    EXPECT_EQ(searched[0]["raw_query"], "name=Ann+Author&region=us");

    // Clearing also empties the list of recorded requests, so the entry read by at(0) below
    // belongs to the next call and not to the first search.
    server().clear();
    search("Ann Author", json::array());
    EXPECT_EQ(call("POST", "/api/v1/authors/1/quick-match?region=", editor).status, 400);
    EXPECT_EQ(requests_to("/authors").at(0)["raw_query"], "name=Ann+Author&region=") << "an empty region is sent as it is";

    const auto none = call("POST", "/api/v1/authors/2/quick-match", editor);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body["message"], "No metadata found for author: Bo Writer");
    // Author 3 has a null name and so nothing to search by; the message differs from that of a
    // search without hits.
    const auto nameless = call("POST", "/api/v1/authors/3/quick-match", editor);
    EXPECT_EQ(nameless.status, 400);
    EXPECT_EQ(nameless.body["message"], "Author has no name");
    EXPECT_EQ(call("POST", "/api/v1/authors/1/quick-match", member).status, 403);
}

// A search fetches the detail of each hit, and the detail replaces the hit instead of being merged
// with it. B2 shows this: its detail is an empty object, so the name "Ann Two" from the search is
// gone from the answer.
TEST_F(AuthorMatching, MetadataSearchListsTheCatalogueWithoutWriting) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    search("Ann", json::array({author("B1", "Ann One", "bio", "http://img/1.jpg"), author("B2", "Ann Two")}));
    detail("B1", author("B1", "Ann One", "bio", "http://img/1.jpg"));
    detail("B2", author("", ""));

    const auto found = call("GET", "/api/v1/authors/1/search-metadata?q=Ann&region=uk", editor);
    ASSERT_EQ(found.status, 200) << found.text;
    // Empty asin and name are still written out, while an empty description or image address is
    // left out of the entry.
    EXPECT_EQ(found.text,
              R"([{"source":"AUDNEXUS","asin":"B1","name":"Ann One","description":"bio","imageUrl":"http://img/1.jpg"},)"
              R"({"source":"AUDNEXUS","asin":"","name":""}])");
    // On this path the region goes along with the detail lookups too, unlike the lookup by a given
    // ASIN below.
    for (const auto& r : server().requests()) EXPECT_NE(r["raw_query"].get<std::string>().find("region=uk"), std::string::npos) << r;

    server().clear();
    detail("B1", author("B1", "Ann One"));
    const auto by_asin = call("GET", "/api/v1/authors/1/search-metadata?q=Ann&asin=B1&region=uk", editor);
    EXPECT_EQ(by_asin.text, R"([{"source":"AUDNEXUS","asin":"B1","name":"Ann One"}])");
    ASSERT_EQ(server().requests().size(), 1u) << "the ASIN wins and carries no region";
    EXPECT_EQ(server().requests()[0]["raw_query"], "");
    EXPECT_EQ(call("GET", "/api/v1/authors/1/search-metadata?asin=GONE", editor).text, "[]");

    const auto neither = call("GET", "/api/v1/authors/1/search-metadata", editor);
    EXPECT_EQ(neither.status, 400);
    EXPECT_EQ(neither.body["message"], "At least one of 'q' or 'asin' must be provided");
    EXPECT_EQ(call("GET", "/api/v1/authors/999/search-metadata?q=x", editor).status, 404);
    // The call lacks both q and asin and still gets 403 rather than 400, so the permission is
    // checked before the parameters.
    EXPECT_EQ(call("GET", "/api/v1/authors/1/search-metadata", member).status, 403);
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 1"), std::nullopt);
}

// Authors are handled in the order of the request, and one that fails does not end the stream: 999
// is unknown, 3 has no name and the search for 4 answers 500, yet 2, the last in the list, still
// gets its event.
TEST_F(AuthorMatching, AutoMatchStreamsOneEventPerMatchedAuthor) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    image("/img/ann.png");
    search("Ann Author", json::array({author("B0ANN", "Ann")}));
    detail("B0ANN", author("B0ANN", "Ann", "catalogue bio", server().base() + "/img/ann.png"));
    search("Bo Writer", json::array({author("B0BO", "Bo")}));
    detail("B0BO", author("B0BO", "Bo"));
    server().route({{"path", "/authors"}, {"query", {{"name", "Cy Nobody"}}}, {"status", 500}, {"body", "down"}});
    app->exec("UPDATE author SET asin_locked = 1 WHERE id = 2");

    EXPECT_EQ(call("POST", "/api/v1/authors/auto-match", member, "[1]").status, 403);
    // Any 4xx will do here; what counts is that an id that is not a number is refused as the
    // client's mistake.
    EXPECT_EQ(call("POST", "/api/v1/authors/auto-match", editor, R"(["x"])").status / 100, 4);

    // Unknown, nameless and unmatched authors are skipped without an event.
    const auto stream = call("POST", "/api/v1/authors/auto-match", editor, "[999, 1, 3, 4, 2]", {"-N", "-D", "-"});
    ASSERT_EQ(stream.status, 200) << stream.text;
    EXPECT_NE(stream.text.find("text/event-stream"), std::string::npos);
    // The blank line ends the headers; the 4 skips its two line breaks of two characters each.
    const auto body = stream.text.substr(stream.text.find("\r\n\r\n") + 4);
    EXPECT_EQ(body,
              "data: {\"id\":1,\"name\":\"Ann Author\",\"asin\":\"B0ANN\",\"bookCount\":0,\"hasPhoto\":true}\n\n"
              "data: {\"id\":2,\"name\":\"Bo Writer\",\"asin\":\"B0BO\",\"bookCount\":0,\"hasPhoto\":false}\n\n");
    // Author 1 started with "hand written", which the match overwrites because the description is
    // not locked.
    EXPECT_EQ(text("SELECT description FROM author WHERE id = 1"), "catalogue bio");
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 2"), "OLD") << "a locked ASIN stays; the event names the candidate's";
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 4"), std::nullopt);
    EXPECT_EQ(photo_objects(1), "1111");

    const auto empty = call("POST", "/api/v1/authors/auto-match", editor, "[]");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.text, "");
}

// Waits, bounded in rounds, for the auto-match job to log its end: the job outlives the request
// that started it, and only its end tells that it will look up nothing more.
bool wait_for_auto_match_end(const folioark::metadata::testing::LogCapture& logs) {
    // 600 rounds of 50 ms give the job about 30 seconds. On false the callers stop and print the
    // captured log, since checks made while the job still runs could pass too early.
    for (int round = 0; round < 600; ++round) {
        if (logs.all().find("Author auto-match ended") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Timing carries this test: author 1 is answered at once and its event goes out, curl gives up
// after 1 second, and the lookup for author 4 takes 1.5 seconds. The client is therefore gone when
// that match is ready to be sent.
TEST_F(AuthorMatching, AutoMatchStopsAtTheFirstSendAfterTheClientLeft) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    search("Ann Author", json::array({author("B0ANN", "Ann")}));
    // The second lookup outlasts the client, which leaves after the first event.
    server().route({{"path", "/authors"}, {"query", {{"name", "Cy Nobody"}}}, {"delay", 1.5}, {"content_type", "application/json"},
                    {"body", json::array({author("B0CY", "Cy")}).dump()}});
    search("Bo Writer", json::array({author("B0BO", "Bo")}));
    // The capture has to exist before the call, or the job could log its end unseen and the wait
    // would run out.
    folioark::metadata::testing::LogCapture logs("folioark_api::authors");
    const auto cut = call("POST", "/api/v1/authors/auto-match", editor, "[1, 4, 2]", {"-N", "--max-time", "1"});
    EXPECT_NE(cut.text.find("\"asin\":\"B0ANN\""), std::string::npos) << cut.text;

    // The author in hand when the client left keeps its match; the job then ends without
    // looking up the next.
    ASSERT_TRUE(wait_for_auto_match_end(logs)) << logs.all();
    // Two of the three authors were looked up: 1, whose event arrived, and 4, which was in hand
    // when the client left.
    EXPECT_NE(logs.all().find("looked_up=2 asked=3 client_left=true"), std::string::npos) << logs.all();
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 4"), "B0CY");
    // The search is case-sensitive, so "Bo" finds "Bo Writer" but not the "bo" inside "Nobody",
    // which was looked up.
    for (const auto& r : requests_to("/authors")) EXPECT_EQ(r["raw_query"].get<std::string>().find("Bo"), std::string::npos) << r;
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 2"), "OLD");
}

// Without a match there is no event to send: the client's leaving alone ends the work.
TEST_F(AuthorMatching, AutoMatchStopsWhenTheClientLeavesThoughNothingMatched) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    server().route({{"path", "/authors"}, {"query", {{"name", "Cy Nobody"}}}, {"delay", 1.5}, {"content_type", "application/json"},
                    {"body", "[]"}});
    search("Bo Writer", json::array({author("B0BO", "Bo")}));
    folioark::metadata::testing::LogCapture logs("folioark_api::authors");
    // Author 4 comes first and its search outlasts the client by half a second. It finds nothing,
    // so no failed send can reveal that the client has gone.
    const auto cut = call("POST", "/api/v1/authors/auto-match", editor, "[4, 2]", {"-N", "--max-time", "1"});
    EXPECT_EQ(cut.text.find("asin"), std::string::npos) << cut.text;
    // Looks for a piece of the name in the recorded queries. "Bo" does not match "Cy Nobody",
    // because upper and lower case differ.
    const auto asked = [&](std::string_view name) {
        for (const auto& r : requests_to("/authors")) {
            if (r["raw_query"].get<std::string>().find(name) != std::string::npos) return true;
        }
        return false;
    };
    // The lookup in hand is finished; the job then ends without asking for the next author.
    ASSERT_TRUE(wait_for_auto_match_end(logs)) << logs.all();
    EXPECT_TRUE(asked("Cy"));
    EXPECT_NE(logs.all().find("looked_up=1 asked=2 client_left=true"), std::string::npos) << logs.all();
    EXPECT_FALSE(asked("Bo")) << "an author was looked up after the client had gone";
    EXPECT_EQ(text("SELECT asin FROM author WHERE id = 2"), "OLD");
}

// The photo search takes two steps: a page that yields a token and a cookie, then a result list
// that must be asked for with both. The failure cases break one step each, so the message can be
// tied to the step.
TEST_F(AuthorMatching, PhotoSearchPutsStoreImagesFirst) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    server().route({{"path", "/"}, {"body", R"(<html><script>vqd="4-123456789"</script></html>)"}, {"set_cookie", "s=1; Path=/"}});
    server().route({{"path", "/i.js"},
                    {"content_type", "application/json"},
                    {"body", R"({"results":[{"image":"http://a/plain.jpg","width":640,"height":480},)"
                             R"({"image":"http://m.media-amazon.com/p.jpg","width":640.0,"height":-1},)"
                             R"({"image":7},{"thumbnail":"x"},)"
                             R"({"image":"http://Amazon.example/c.jpg"},{"image":"http://goodreads/g.jpg","width":10,"height":20}]})"}});
    // Any signed-in caller may search, for any id.
    const auto found = call("GET", "/api/v1/authors/999999/search-photos?q=A%20B", member);
    ASSERT_EQ(found.status, 200) << found.text;
    // Store images move to the front, each group keeps its own order, and the index is counted
    // from 1 after that. "Amazon.example" stays behind because the match is case-sensitive. A
    // width of 640.0 and a height of -1 both become 0, as do missing sizes, and entries whose
    // image is not a string are dropped.
    EXPECT_EQ(found.text,
              R"([{"url":"http://m.media-amazon.com/p.jpg","width":0,"height":0,"index":1},)"
              R"({"url":"http://goodreads/g.jpg","width":10,"height":20,"index":2},)"
              R"({"url":"http://a/plain.jpg","width":640,"height":480,"index":3},)"
              R"({"url":"http://Amazon.example/c.jpg","width":0,"height":0,"index":4}])");
    const auto page = requests_to("/");
    ASSERT_EQ(page.size(), 1u);
    // The words "author photo portrait" are appended to the caller's text, and spaces are sent as
    // %20, unlike the plus signs of the catalogue search.
    EXPECT_EQ(page[0]["raw_query"], "q=A%20B%20author%20photo%20portrait&iar=images");
    const auto results = requests_to("/i.js");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["raw_query"], "o=json&q=A%20B%20author%20photo%20portrait&iar=images&vqd=4-123456789");
    // The token goes out twice, in the query and in this header, and the cookie set by the page
    // comes back with it.
    EXPECT_EQ(metadata::testing::header_of(results[0], "x-vqd-4"), "4-123456789");
    EXPECT_NE(metadata::testing::header_of(results[0], "cookie").find("s=1"), std::string::npos);

    // The search site failing is answered 502 with the step that failed, never 500.
    server().clear();
    // Here the token stands in single quotes, which the server does not take for one, so the
    // search ends before the result list is requested.
    server().route({{"path", "/"}, {"body", "<html>vqd='4-1'</html>"}});
    const auto no_token = call("GET", "/api/v1/authors/1/search-photos?q=x", member);
    EXPECT_EQ(no_token.status, 502);
    EXPECT_EQ(no_token.body["message"], "Author photo search failed: Could not find DuckDuckGo search token (vqd)");
    EXPECT_TRUE(requests_to("/i.js").empty());
    server().clear();
    // The token is readable again, so the search reaches the second step, where the JSON breaks
    // off in the middle of the list.
    server().route({{"path", "/"}, {"body", R"(<html><script>vqd="4-2"</script></html>)"}});
    server().route({{"path", "/i.js"}, {"content_type", "application/json"}, {"body", "{\"results\": ["}});
    const auto broken = call("GET", "/api/v1/authors/1/search-photos?q=x", member);
    EXPECT_EQ(broken.status, 502) << broken.text;
    // Finding the text at position 0 makes this a prefix check; the parser's own wording after it
    // is left open.
    EXPECT_EQ(broken.body["message"].get<std::string>().rfind("Author photo search failed: DuckDuckGo JSON parse error", 0), 0u)
        << broken.text;
    EXPECT_EQ(call("GET", "/api/v1/authors/1/search-photos", member).status, 400);
}

}  // namespace
}  // namespace folioark::api::testing
