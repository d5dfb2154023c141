// The candidate routes and the manual refresh task served against the loopback provider
// stand-in: which provider is asked in which order, what reaches the client as JSON or as
// server-sent events, what a refresh writes under field locks, and who may do any of it.

#include "../libraries/api_client.hpp"
#include "../../metadata/support/fixture.hpp"
#include "api/metadata_update/broadcast.hpp"
#include "platform/http_client/child_process.hpp"
#include "support/process.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace folioark::api::testing::metadata_search_tests {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using folioark::metadata::testing::FixtureServer;
using folioark::metadata::testing::ManualClock;

// Writes all nine listed providers as off, then switches the named ones on, so a test does not
// depend on what a missing entry would mean. The pointer leads into a static string that the next
// call overwrites: use it at once, as the callers do by passing it straight to settings(), which
// takes it as a std::string of its own.
const char* only(std::initializer_list<const char*> enabled) {
    static std::string text;
    Json settings = Json::object();
    for (const char* key : {"amazon", "comicvine", "goodReads", "google", "hardcover", "douban", "lubimyczytac", "ranobedb", "audible"}) {
        settings[key] = {{"enabled", false}};
    }
    // A name must be spelled as in the list above, capital R of "goodReads" included. Any other
    // spelling would add a new key and leave the intended provider off.
    for (const char* key : enabled) settings[key] = {{"enabled", true}};
    text = settings.dump();
    return text.c_str();
}

class MetadataSearch : public ::testing::Test {
protected:
    void SetUp() override {
        FOLIOARK_REQUIRE_FIXTURE(server);
        server.clear();
        s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
        s.app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one'), (2, 2, '/two')");
        // The editor holds both the edit right and the task right, so when a refresh is refused to
        // this user the cause is the library, the book or a content restriction, not a missing
        // permission.
        editor_id = s.app.add_user("editor", {"permission_edit_metadata", "permission_access_task_manager"});
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(editor_id) + ", 1)");
        editor = s.app.token_for(editor_id, "editor");
    }
    // Puts the text in place of the stored provider settings. The delete comes first so that a
    // test can call this again halfway through and still have a single row. It writes to the
    // database directly, and the tests expect the very next request to follow the new value.
    void settings(const std::string& text) {
        s.app.exec("DELETE FROM app_settings WHERE name = 'metadata_provider_settings'");
        std::string sql = "INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_provider_settings', '";
        // A single quote would end the SQL literal early, so each one is doubled: it's becomes
        // it''s.
        for (char c : text) sql += c == '\'' ? std::string("''") : std::string(1, c);
        s.app.exec(sql + "')");
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.at("path"));
        return out;
    }
    // The raw event stream, read to its end.
    std::string stream(std::int64_t book_id, const std::string& body, const std::string& token) {
        // The -N option stops curl from buffering its output. The caller gets the text alone, with
        // no status, so a test has to judge success by what the text holds, and the order of
        // events by their positions in it.
        return curl({"-N", "-X", "POST", s.app.url("/api/v1/books/" + std::to_string(book_id) + "/metadata/prospective"), "-H",
                     "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "--data-binary", body})
            .out;
    }

    // The server and the clock must stay declared before the app. Members are built in this order
    // and destroyed in reverse, so the callback below finds both ready, and the app is gone before
    // the clock it points to and the server it calls.
    FixtureServer server;
    ManualClock clock;
    ServedApp s{std::nullopt, [this](AppState& state) {
                    state.config.metadata.endpoints = server.endpoints();
                    state.metadata_clock = &clock;
                    // Well below the 1.0 second delay that the stream test gives Audible, so about
                    // three keep-alives fit into that wait (at 300, 600 and 900 ms).
                    state.metadata_keep_alive = 300ms;
                    if (state.task_services) {
                        state.task_services->metadata = state.config.metadata;
                        state.task_services->metadata_clock = &clock;
                    }
                }};
    std::int64_t editor_id = 0;
    std::string editor;
};

// The title holds quotation marks on purpose: the raw literal keeps the backslashes, so the
// provider's answer is valid JSON and the reply has to escape the marks again.
const char* google_volume = R"({"items": [{"id": "g1", "volumeInfo": {"title": "Found \"it\"", "authors": ["A"],
    "publisher": "Pub", "industryIdentifiers": [{"type": "ISBN_13", "identifier": "9780000000002"}]}}]})";

// Covers the three ways a lookup can end: the providers asked yield nothing, the first one
// answers, or no lookup provider is switched on. The caller sees null in the first and last case,
// so the recorded requests are what tells them apart.
TEST_F(MetadataSearch, IsbnLookupAsksTheFixedOrderAndFallsThrough) {
    settings(only({"google", "amazon", "audible"}));
    // Google fails, Amazon finds nothing: both are asked, in order, and the answer is null.
    server.route({{"path", "/books/v1/volumes"}, {"status", 500}, {"body", "{}"}, {"times", 1}});
    // A page without hits is a successful answer that finds nothing, unlike the status 500 from
    // Google. Both make the lookup move on.
    server.route({{"path", "/s"}, {"body", "<html><body></body></html>"}, {"content_type", "text/html"}});
    folioark::api::testing::LogCapture logs;
    // The body names Audible, which is also switched on, yet neither this list nor the setting
    // brings it into the lookup.
    auto a = s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"isbn":"9780000000002","providers":["Audible"]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/books/v1/volumes", "/s"})) << "Audible is never part of the lookup";
    // The caller gets a plain null, so the log is where Google's failure can be seen, once per
    // lookup.
    EXPECT_EQ(logs.with_field("provider", "Google").size(), 1u);

    // Google answers: its first candidate is the answer and Amazon is not asked.
    server.clear();
    server.route({{"path", "/books/v1/volumes"}, {"body", google_volume}, {"content_type", "application/json"}});
    a = s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"isbn":"9780000000002"})");
    EXPECT_EQ(a.status, 200);
    // rfind with position 0 compared to 0 means "starts with". The raw text is used because member
    // order matters here, and a parsed nlohmann::json object sorts its keys.
    EXPECT_EQ(a.text.rfind(R"({"title":"Found \"it\"","publisher":"Pub",)", 0), 0u) << a.text;
    EXPECT_EQ(a.body["provider"], "Google");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/books/v1/volumes"}));

    // Every lookup provider off: null without a request.
    settings(only({"audible"}));
    server.clear();
    a = s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"isbn":"9780000000002"})");
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(paths().empty());

    EXPECT_EQ(s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"isbn":""})").body["message"], "ISBN is required");
    // An empty isbn can be read and meets the route's own check, which gives the message above. A
    // body without the member cannot be read as a request at all and gets 422.
    EXPECT_EQ(s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"providers":["google"]})").status, 422);
}

// A description of 250,000 nested <span>s (1.5 MB, well under the answer cap) once ended the
// server; now the spans past the kept depth are dropped and the text is kept.
TEST_F(MetadataSearch, IsbnLookupKeepsTheTextOfADeeplyNestedDescription) {
    settings(only({"google"}));
    std::string description;
    for (int i = 0; i < 250'000; ++i) description += "<span>";
    description += "Deep text";
    for (int i = 0; i < 250'000; ++i) description += "</span>";
    // The brace depth decides the shape. A list made up of pairs that start with a string becomes
    // an object, any other list an array; so the extra pair of braces makes "items" an array of
    // one object, and {"A"} becomes ["A"].
    const Json answer = {{"items", {{{"id", "deep"},
                                     {"volumeInfo", {{"title", "Deep"}, {"authors", {"A"}}, {"description", description}}}}}}};
    server.route({{"path", "/books/v1/volumes"}, {"body", answer.dump()}, {"content_type", "application/json"}});
    const auto a = s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"isbn":"9780000000002"})");
    // The cut to 500 characters keeps a failure message readable should the reply carry the huge
    // description.
    ASSERT_EQ(a.status, 200) << a.text.substr(0, 500);
    EXPECT_EQ(a.body["title"], "Deep");
    EXPECT_EQ(a.body["description"], "Deep text");
    EXPECT_EQ(a.body["provider"], "Google");
    // The server is still up for the next call.
    EXPECT_EQ(s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, R"({"isbn":""})").body["message"],
              "ISBN is required");
}

// Runs the detail route over each kind of id it tells apart. Audible is absent from these settings
// and ComicVine has a key but no enabled flag, and both still answer, so leaving the flag out does
// not switch them off.
TEST_F(MetadataSearch, DetailRouteByProviderKind) {
    settings(R"({"comicvine": {"apiKey": "cv-key"}, "hardcover": {"enabled": false}})");
    server.route({{"path", "/1.0/catalog/products/B0ABCDEFGH"}, {"body", R"({"product": {"asin": "B0ABCDEFGH", "title": "Heard"}})"}});
    server.route({{"path", "/api/volume/4050-12/"}, {"body", R"({"results": {"id": 12, "name": "Saga", "count_of_issues": 3}})"}});
    server.route({{"path", "/api/issue/4000-7/"},
                  {"body", R"({"results": {"id": 7, "issue_number": "2", "name": "Two", "volume": {"id": 12, "name": "Saga"}}})"}});
    struct Case {
        const char* path;
        int status;
        const char* expect;  // a text the body holds
    };
    const Case cases[] = {
        {"/Audible/b0abcdefgh", 200, R"("title":"Heard")"},
        {"/Audible/short", 404, "No Audible metadata found for short"},
        {"/Comicvine/4050-12", 200, R"("comicvineId":"4050-12")"},
        {"/Comicvine/4000-7", 200, R"("comicvineId":"4000-7")"},
        {"/Comicvine/7", 200, R"("title":"Saga #2 - Two")"},
        {"/Comicvine/4000-abc", 400, "Invalid ComicVine ID: 4000-abc"},
        {"/Comicvine/4005-1", 400, "Unsupported ComicVine resource prefix '4005' for id '4005-1'"},
        {"/Google/anything", 400, "Provider Google does not support detailed lookup"},
        {"/Hardcover/123", 400, "Provider Hardcover does not support detailed lookup"},
        {"/google/anything", 400, "unknown variant"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the path in each
    // message tells which row it was.
    for (const auto& c : cases) {
        const auto a = s.call("GET", std::string("/api/v1/books/metadata/detail") + c.path, editor);
        EXPECT_EQ(a.status, c.status) << c.path << ": " << a.text;
        EXPECT_NE(a.text.find(c.expect), std::string::npos) << c.path << ": " << a.text;
    }
    // In this test the paths that start with /api/ belong to ComicVine, while Audible's start with
    // /1.0/. Each of the former must carry the stored key in its query.
    for (const auto& r : server.requests()) {
        if (r.at("path").get<std::string>().rfind("/api/", 0) == 0) {
            EXPECT_NE(r.at("raw_query").get<std::string>().find("api_key=cv-key"), std::string::npos);
        }
    }
    // Without a key anywhere ComicVine is not built, whatever the settings say.
    settings(R"({"comicvine": {"apiKey": "  "}})");
    // A key of two blanks counts as no key. The same id was answered with 200 above, so the
    // refusal comes from the changed setting alone.
    EXPECT_EQ(s.call("GET", "/api/v1/books/metadata/detail/Comicvine/4050-12", editor).body["message"],
              "Provider Comicvine does not support detailed lookup");
}

// Shows how the id in the path is read: a number within range goes to a direct lookup, anything
// else is searched as a title. The blanks around the stored token are there to show that it is
// trimmed before it is sent.
TEST_F(MetadataSearch, HardcoverDetailByIdOrSlug) {
    settings(R"({"hardcover": {"apiKey": " tok "}})");
    // All operations go to one address, so a route is picked by the query's name in the body. The
    // opening bracket is part of the match because "query BookSearch" is also the start of "query
    // BookSearchByIsbn"; without it one route would catch both.
    const auto graphql = [this](const std::string& operation, const std::string& body) {
        server.route({{"method", "POST"}, {"path", "/v1/graphql"}, {"body_contains", "query " + operation + "("},
                      {"body", body}, {"content_type", "application/json"}});
    };
    graphql("BookSearchByIsbn", R"({"data": {"books": [{"id": 12, "slug": "the-hobbit", "title": "The Hobbit", "editions": [{"isbn_13": "9780306406157"}]}]}})");
    graphql("BookSearch", R"({"data": {"search": {"results": {"hits": [{"document": {"id": "12", "title": "The Hobbit"}}]}}}})");
    const auto by_id = s.call("GET", "/api/v1/books/metadata/detail/Hardcover/-12", editor);
    EXPECT_EQ(by_id.status, 200) << by_id.text;
    EXPECT_EQ(by_id.body["title"], "The Hobbit");
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u) << "an id is looked up directly, without a title search";
    EXPECT_NE(sent[0].at("body").get<std::string>().find(R"("hcid":[-12])"), std::string::npos) << sent[0].at("body");
    EXPECT_EQ(folioark::metadata::testing::header_of(sent[0], "authorization"), "Bearer tok") << "the stored token, trimmed";

    // Clearing drops the routes along with the recorded requests, so both operations are set up
    // again and sent[0] below is the first request of the slug lookup.
    server.clear();
    graphql("BookSearch", R"({"data": {"search": {"results": {"hits": [{"document": {"id": "12", "title": "The Hobbit"}}]}}}})");
    graphql("BookSearchByIsbn", R"({"data": {"books": [{"id": 12, "slug": "the-hobbit", "title": "The Hobbit", "editions": [{"isbn_13": "9780306406157"}]}]}})");
    const auto by_slug = s.call("GET", "/api/v1/books/metadata/detail/Hardcover/the-hobbit", editor);
    EXPECT_EQ(by_slug.status, 200) << by_slug.text;
    sent = server.requests();
    ASSERT_FALSE(sent.empty());
    // Hyphens of the slug become blanks before the search: the-hobbit is asked as "the hobbit".
    // Just the first request is pinned down, so the lookup is free to send more after it.
    EXPECT_NE(sent[0].at("body").get<std::string>().find(R"("q":"the hobbit")"), std::string::npos) << sent[0].at("body");

    server.clear();
    // Twenty nines do not fit a signed 64-bit number, whose largest value has nineteen digits. No
    // route is set after the clear, so the title search that follows finds nothing and ends in
    // 404.
    const auto missing = s.call("GET", "/api/v1/books/metadata/detail/Hardcover/99999999999999999999", editor);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "Hardcover book not found: 99999999999999999999") << "out of range: searched as a title";
}

// The providers' results share one stream, so their order shows as positions in the text: Google's
// error comes first, then a keep-alive, then Audible's candidate about a second later.
TEST_F(MetadataSearch, CandidateStreamSendsEachProviderOnItsOwn) {
    const auto book = s.add_book(1, 1, "Dune");
    settings(only({"google", "audible"}));
    // Google fails at once; Audible answers a second later. A provider that is switched off
    // (Douban) sends nothing, and the stream keeps alive while Audible is still working.
    server.route({{"path", "/books/v1/volumes"}, {"status", 500}, {"body", R"({"error": {"message": "backend down"}})"}});
    server.route({{"path", "/1.0/catalog/products"}, {"delay", 1.0},
                  {"body", R"({"products": [{"asin": "B000000001", "title": "Dune \u00e9", "rating": {"overall_distribution": {"average_rating": 3}}}]})"}});
    folioark::api::testing::LogCapture logs;
    const auto text = stream(book, R"({"bookId": 999, "providers": ["Google", "Douban", "Audible"]})", editor);
    const auto error_at = text.find(R"(data: {"message":)");
    // In server-sent events a line that starts with a colon is a comment, which clients ignore.
    // The keep-alive is such a line with nothing after the colon, closed by a blank line.
    const auto alive_at = text.find(":\n\n");
    const auto candidate_at = text.find(R"(data: {"title":"Dune é",)");
    ASSERT_NE(error_at, std::string::npos) << text;
    ASSERT_NE(candidate_at, std::string::npos) << text;
    EXPECT_LT(error_at, candidate_at) << "the fast failure does not wait for the slow provider";
    ASSERT_NE(alive_at, std::string::npos) << text;
    EXPECT_LT(alive_at, candidate_at);
    // Two literals are joined here because a raw string would keep \n as a backslash and a letter.
    // The blank line they add is what ends an event, so this also shows that providerError is the
    // last member.
    EXPECT_NE(text.find(R"(,"provider":"Google","providerError":true})" "\n\n"), std::string::npos) << text;
    // The provider sent the whole number 3, and the reply must still write 3.0.
    EXPECT_NE(text.find(R"("audibleRating":3.0)"), std::string::npos) << "floats keep their fraction: " << text;
    EXPECT_EQ(text.find("Douban"), std::string::npos);
    // The client is told nothing about the provider that is switched off; the single log record is
    // the trace it leaves.
    EXPECT_EQ(logs.with_field("provider", "Douban").size(), 1u);
    EXPECT_EQ(text.find("key="), std::string::npos) << "no request address reaches the client";
    // The request's bookId is not read: the search used the path's book.
    bool searched_dune = false;
    for (const auto& r : server.requests()) {
        if (r.at("path") == "/1.0/catalog/products") searched_dune = r.at("raw_query").get<std::string>().find("Dune") != std::string::npos;
    }
    EXPECT_TRUE(searched_dune);

    // Nothing asked for: a stream that ends at once without events.
    EXPECT_EQ(stream(book, R"({"providers": []})", editor), "");
}

// A provider the request names again and again is asked as often as one named once.
TEST_F(MetadataSearch, AProviderNamedManyTimesIsAskedAsOneNamedOnce) {
    const auto book = s.add_book(1, 1, "Dune");
    settings(only({"google"}));
    server.route({{"path", "/books/v1/volumes"}, {"body", google_volume}});
    const auto asked = [&](int names) {
        server.clear();
        server.route({{"path", "/books/v1/volumes"}, {"body", google_volume}});
        std::string body = R"({"providers": [)";
        for (int i = 0; i < names; ++i) body += std::string(i ? "," : "") + "\"Google\"";
        const auto text = stream(book, body + "]}", editor);
        // Without a candidate in the stream, equal counts would prove little: two refused requests
        // would also match, at zero.
        EXPECT_NE(text.find("Found"), std::string::npos) << text;
        std::size_t count = 0;
        // The comparison yields a bool, which adds 1 for each search request and 0 for any other.
        for (const auto& path : paths()) count += path == "/books/v1/volumes";
        return count;
    };
    // The test does not fix how many searches one provider makes for a book. It asks for at least
    // one, and then for the same number when the name is repeated 500 times.
    const auto once = asked(1);
    EXPECT_GE(once, 1u);
    EXPECT_EQ(asked(500), once);
}

// Each provider gets two hits: the first leads to the inside page, the second to an ordinary one.
// The stream must show the second and no word of the first.
TEST_F(MetadataSearch, ProviderRedirectsReachNoAddressInside) {
    // A page of the server's own network (127.0.0.2) that a provider's redirect names.
    folioark::testing::TempDir inside_dir;
    // The page carries the markup of both providers, the "wrapper" heading for Douban and
    // "book__title" for Lubimyczytac, so following the redirect would turn it into a candidate
    // that shows in the stream. The stream object is a temporary: the file is written and closed
    // at the end of this statement, before the server starts.
    std::ofstream(inside_dir.path() / "admin.html")
        << R"(<html><body><div id="wrapper"><h1><span>INTERNAL-ONLY admin console v1.2</span></h1>
              <div id="link-report"><div class="intro"><p>db password: hunter2</p></div></div></div>
              <h1 class="book__title">INTERNAL-ONLY admin console v1.2</h1>
              <div id="book-description">db password: hunter2</div></body></html>)";
    // Port 0 lets the system pick a free port, so parallel runs do not collide. With -u Python
    // does not hold back its output, and the line waited for below arrives at once.
    folioark::testing::ChildProcess inside({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.2", "--directory",
                                            inside_dir.path().string()});
    const auto line = inside.wait_for_line("Serving HTTP");
    // "port " has five characters, hence the 5: the result is where the number starts. From "port
    // 8000 (" the next line cuts the text up to the following blank, which is 8000.
    const auto port_at = line.find("port ") + 5;
    const std::string admin = "http://127.0.0.2:" + line.substr(port_at, line.find(' ', port_at) - port_at) + "/admin.html";

    const auto book = s.add_book(1, 1, "Harbour");
    settings(only({"douban", "lubimyczytac"}));
    // Each provider's first hit redirects inside; its second to a page of the (public) site.
    server.route({{"path", "/book/subject_search"},
                  {"body", R"(<script>window.__DATA__ = {"items": [{"url": "https://book.example/subject/201/"},
                              {"url": "https://book.example/subject/202/"}]};</script>)"}});
    server.route({{"path", "/subject/201"}, {"redirect", admin}});
    // This hop names a full address, while the one for the second Lubimyczytac hit is a bare path.
    // Both forms of redirect have to be followed.
    server.route({{"path", "/subject/202"}, {"redirect", server.base() + "/subject/203"}});
    server.route({{"path", "/subject/203"}, {"body", R"(<div id="wrapper"><h1><span>Harbour Lights</span></h1></div>)"}});
    server.route({{"path", "/szukaj/ksiazki"},
                  {"body", R"(<div id="ksiazkiPaginator"><div class="book-card"><a class="book-card__title" href="/ksiazka/1/t">x</a></div>)"
                           R"(<div class="book-card"><a class="book-card__title" href="/ksiazka/2/t">x</a></div></div>)"}});
    server.route({{"path", "/ksiazka/1/t"}, {"redirect", admin}});
    server.route({{"path", "/ksiazka/2/t"}, {"redirect", "/ksiazka/3/t"}});
    server.route({{"path", "/ksiazka/3/t"}, {"body", R"(<h1 class="book__title">Harbour Nights</h1>)"}});

    const auto text = stream(book, R"({"providers": ["Douban", "Lubimyczytac"], "title": "Harbour"})", editor);
    EXPECT_EQ(text.find("INTERNAL-ONLY"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // The two titles give the checks above their weight: a provider that gave up altogether would
    // leak nothing either. They also show that a refused first hit does not stop the second one.
    EXPECT_NE(text.find(R"("title":"Harbour Lights")"), std::string::npos) << "an allowed hop is followed: " << text;
    EXPECT_NE(text.find(R"("title":"Harbour Nights")"), std::string::npos) << "an allowed hop is followed: " << text;
}

TEST_F(MetadataSearch, EveryRouteChecksTheCaller) {
    const auto visible = s.add_book(1, 1, "Visible");
    const auto hidden = s.add_book(2, 2, "Hidden");
    // The last argument marks the book as deleted. It lies in library 1, which the editor may see,
    // so its 404 comes from the deletion and not from library access.
    const auto gone = s.add_book(1, 1, "Gone", true);
    // Providers switched on and answering: a refused caller who got through would show in the
    // stand-in's record of requests.
    settings(only({"google", "audible"}));
    server.route({{"path", "/books/v1/volumes"}, {"body", google_volume}, {"content_type", "application/json"}});
    server.route({{"path", "/1.0/catalog/products"},
                  {"body", R"({"products": [{"asin": "B000000001", "title": "Heard"}]})"}});
    server.route({{"path", "/1.0/catalog/products/B000000001"}, {"body", R"({"product": {"asin": "B000000001", "title": "Heard"}})"}});
    // The reader is mapped to library 1 but has no rights, so its 403 answers can come from the
    // missing edit right alone.
    const auto reader_id = s.app.add_user("plain", {});
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader_id) + ", 1)");
    const auto plain = s.app.token_for(reader_id, "plain");
    // A null message means that just the status is compared. This is used where the wording
    // differs from the usual one or is not fixed by the test.
    struct Case {
        const char* who;
        std::string token;
        std::string method, path, body;
        int status;
        const char* message;
    };
    const auto stream_path = [](std::int64_t id) { return "/api/v1/books/" + std::to_string(id) + "/metadata/prospective"; };
    const auto refresh = [](std::string options) { return R"({"taskType":"REFRESH_METADATA_MANUAL","options":)" + options + "}"; };
    // One hidden book in a selection refuses the whole refresh, even though the other one is
    // visible. An unknown book gives 404 and a hidden one 403.
    const Case cases[] = {
        {"no edit right", plain, "POST", stream_path(visible), "{}", 403, "Edit metadata permission required"},
        {"no edit right", plain, "POST", "/api/v1/books/metadata/isbn-lookup", R"({"isbn":"1"})", 403, "Edit metadata permission required"},
        {"no edit right", plain, "GET", "/api/v1/books/metadata/detail/Audible/B000000001", "", 403, "Edit metadata permission required"},
        {"another library", editor, "POST", stream_path(hidden), "{}", 403, "No access to this library"},
        {"missing book", editor, "POST", stream_path(424242), "{}", 404, "Book not found"},
        {"deleted book, editor", editor, "POST", stream_path(gone), "{}", 404, "Book not found"},
        {"deleted book, administrator", s.admin, "POST", stream_path(gone), "{}", 404, nullptr},
        {"no token", "", "POST", stream_path(visible), "{}", 401, nullptr},
        {"refresh of a hidden book", editor, "POST", "/api/v1/tasks/start", refresh("{\"bookIds\":[" + std::to_string(visible) + "," + std::to_string(hidden) + "]}"), 403, "No access to this library"},
        {"refresh of a missing book", editor, "POST", "/api/v1/tasks/start", refresh("{\"bookIds\":[424242]}"), 404, "Book not found"},
        {"refresh of a hidden library", editor, "POST", "/api/v1/tasks/start", refresh(R"({"refreshType":"LIBRARY","libraryId":2})"), 403, "No access to this library"},
    };
    for (const auto& c : cases) {
        // An empty text stands for a request without any body, as the GET row needs it; "{}" is a
        // body and is sent.
        const auto a = s.call(c.method, c.path, c.token, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
        EXPECT_EQ(a.status, c.status) << c.who << " " << c.path << ": " << a.text;
        if (c.message) {
            EXPECT_EQ(a.body.value("message", ""), c.message) << c.who;
        }
    }
    // For the deleted book an administrator gets a message that names the id, where the editor
    // gets the plain "Book not found". The status is 404 for both.
    EXPECT_EQ(s.call("POST", stream_path(gone), s.admin, std::string("{}")).body.value("message", ""),
              "Book " + std::to_string(gone) + " not found");
    // This must stay before the permitted calls below. The record is not cleared in between, and
    // their requests would end up in the same list.
    EXPECT_EQ(server.requests(), Json::array()) << "no provider is asked for a refused caller";

    // The same requests from a caller who may make them do reach the providers.
    const auto streamed = stream(visible, R"({"providers": ["Google"]})", editor);
    EXPECT_NE(streamed.find(R"("provider":"Google")"), std::string::npos) << streamed;
    EXPECT_EQ(s.call("POST", "/api/v1/books/metadata/isbn-lookup", editor, std::string(R"({"isbn":"9780000000002"})"))
                  .body.value("provider", ""),
              "Google");
    EXPECT_EQ(s.call("GET", "/api/v1/books/metadata/detail/Audible/B000000001", editor).body.value("title", ""), "Heard");
    // A set is enough here: the stream and the ISBN lookup both ask /books/v1/volumes, so repeats
    // are expected and the order does not matter.
    std::set<std::string> asked;
    for (const auto& path : paths()) asked.insert(path);
    EXPECT_EQ(asked, (std::set<std::string>{"/books/v1/volumes", "/1.0/catalog/products/B000000001"}));
}

TEST_F(MetadataSearch, UpdateResponseHasItsOwnMemberOrder) {
    const auto book = s.add_book(1, 1, "Before");
    const auto a = s.call("PUT", "/api/v1/books/" + std::to_string(book) + "/metadata", s.admin,
                          std::string(R"({"metadata":{"title":"After","tags":["t"]}})"));
    ASSERT_EQ(a.status, 200) << a.text;
    // The checks on order read the raw text, since parsing would sort the members. This one fixes
    // the beginning of the reply, the next two a run in the middle and the end.
    EXPECT_EQ(a.text.rfind("{\"bookId\":" + std::to_string(book) + ",\"title\":\"After\",", 0), 0u) << a.text;
    EXPECT_NE(a.text.find(R"("audiobookCoverLocked":false,"doubanIdLocked":false,"doubanRatingLocked":false,"doubanReviewCountLocked":false,"reviewsLocked":false,"goodreadsIdLocked":false,)"),
              std::string::npos) << a.text;
    // The closing brace belongs to the match: it shows that tags is the last member. Comic
    // metadata is written as null when there is none, and empty lists as [].
    EXPECT_NE(a.text.find(R"("externalUrlLocked":false,"allMetadataLocked":false,"comicMetadata":null,"authors":[],"categories":[],"moods":[],"tags":["t"]})"),
              std::string::npos) << a.text;
    // These two names must be missing altogether; a null value would fail the check as well.
    EXPECT_EQ(a.text.find("coverPalette"), std::string::npos);
    EXPECT_EQ(a.text.find("coverError"), std::string::npos);
}

// Follows one book from no comic record through a full edit to an empty one, then checks the
// refusals. A book without a record reads as null with status 200, not as 404.
TEST_F(MetadataSearch, ComicMetadataReadAndEdit) {
    const auto book = s.add_book(1, 1, "Issue");
    const auto hidden = s.add_book(2, 2, "Hidden");
    const auto path = "/api/v1/books/" + std::to_string(book) + "/comic-metadata";
    auto a = s.call("GET", path, editor);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, "null");

    // Creators may come as objects or as name and role pairs, and the request mixes both. It also
    // repeats a character in another case and one creator exactly, since the two lists treat
    // repeats differently.
    a = s.call("PUT", path, editor, std::string(R"({"issueNumber":"7","volumeNumber":2,"imprintLocked":true,"formatLocked":true,
        "characters":["bob","Bob","alice"],"creators":[{"name":"Ink","role":"INKER"},["Pen","COLORIST"],{"name":"Ink","role":"INKER"}]})"));
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["issueNumber"], "7");
    EXPECT_TRUE(a.body["readingDirection"].is_null());
    EXPECT_EQ(a.body["imprintLocked"], true);
    EXPECT_FALSE(a.body.contains("formatLocked")) << "only the first eight locks are answered";
    // Of "bob" and "Bob" the first spelling stays, and the names come back sorted although "alice"
    // was sent last.
    EXPECT_EQ(a.body["characters"], Json::parse(R"(["alice","bob"])")) << "one row per name, ignoring case";
    // Creators are not merged: Ink as INKER was sent twice and counts twice, which with Pen makes
    // three. COLORIST sorts before INKER, so Pen comes first.
    ASSERT_EQ(a.body["creators"].size(), 3u);
    EXPECT_EQ(a.body["creators"][0]["role"], "COLORIST") << "by role text, then mapping";
    EXPECT_EQ(a.body["creators"][1]["name"], "Ink");
    EXPECT_EQ(a.text.rfind("{\"bookId\":" + std::to_string(book) + ",\"issueNumber\":\"7\",\"volumeName\":null,", 0), 0u) << a.text;

    // Nothing given keeps the values and relations and clears every lock.
    a = s.call("PUT", path, editor, std::string("{}"));
    EXPECT_EQ(a.body["issueNumber"], "7");
    EXPECT_EQ(a.body["imprintLocked"], false);
    EXPECT_EQ(a.body["characters"].size(), 2u);
    // The reply never shows this lock, so the column is read to see that it was cleared too.
    EXPECT_EQ(s.scalar("SELECT format_locked FROM comic_metadata WHERE book_id = " + std::to_string(book)), 0);

    // A number in quotes and a number with a fraction are both refused with 422; the field accepts
    // whole JSON numbers such as the 2 sent earlier.
    EXPECT_EQ(s.call("PUT", path, editor, std::string(R"({"volumeNumber":"2"})")).status, 422);
    EXPECT_EQ(s.call("PUT", path, editor, std::string(R"({"volumeNumber":2.5})")).status, 422);
    const auto plain_id = s.app.add_user("viewer", {});
    // The viewer gets access to the library but no right to edit, so the refused PUT and the
    // working GET differ in that right alone.
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(plain_id) + ", 1)");
    const auto viewer = s.app.token_for(plain_id, "viewer");
    EXPECT_EQ(s.call("PUT", path, viewer, std::string(R"({"issueNumber":"8"})")).body["message"], "No permission to edit metadata");
    EXPECT_EQ(s.call("GET", path, viewer).body["issueNumber"], "7") << "reading needs only access to the book";
    const auto hidden_path = "/api/v1/books/" + std::to_string(hidden) + "/comic-metadata";
    EXPECT_EQ(s.call("PUT", hidden_path, editor, std::string(R"({"issueNumber":"8"})")).body["message"], "No access to this library");
    EXPECT_EQ(s.call("GET", hidden_path, editor).status, 403);
    // The refused PUT must not leave even an empty record behind, so the rows are counted in the
    // database.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM comic_metadata WHERE book_id = " + std::to_string(hidden)), 0);
    // An administrator passes the access check for any id: an id of no book is still unknown.
    const auto nowhere = s.call("PUT", "/api/v1/books/0/comic-metadata", s.admin, std::string(R"({"issueNumber":"8"})"));
    EXPECT_EQ(nowhere.status, 404) << nowhere.text;
    EXPECT_EQ(nowhere.body["message"], "Book not found");
    // An EPUB is no comic archive: nothing to read.
    EXPECT_EQ(s.call("GET", "/api/v1/books/" + std::to_string(book) + "/cbx/metadata/comicinfo", editor).text, "null");
}

TEST(MetadataUpdateEvent, KeysComeOutInByteOrder) {
    books::BookDto book;
    book.id = 7;
    // The metadata member starts out empty and has to be created before its fields can be set.
    book.metadata.emplace();
    book.metadata->book_id = 7;
    book.metadata->title = "T";
    book.metadata->series_number = 3.0;
    const auto text = metadata_update::to_partial_json(book);
    const auto tree = Json::parse(text);
    EXPECT_EQ(tree["partial"], true);
    std::string previous;
    for (const auto& [key, value] : tree.items()) {
        EXPECT_LT(previous, key) << text;
        previous = key;
    }
    const auto& metadata = tree.at("metadata");
    EXPECT_EQ(metadata.begin().key(), "abridged") << "the nested record is sorted too";
    // Looked up in the raw text because once parsed, 3.0 and 3 compare as equal.
    EXPECT_NE(text.find(R"("seriesNumber":3.0)"), std::string::npos) << "numbers keep their written form";
}

class MetadataRefreshTask : public MetadataSearch {
protected:
    // Starts the task as administrator and polls until it has left both unfinished states. The
    // start answers 202 before the work is done, so results may be checked only after this
    // returns. 500 rounds of 20 ms give it at least 10 seconds; after that the result is a JSON
    // null, which callers test with is_null().
    Json run(const std::string& options) {
        const auto started = s.call("POST", "/api/v1/tasks/start", s.admin, R"({"taskType":"REFRESH_METADATA_MANUAL","options":)" + options + "}");
        EXPECT_EQ(started.status, 202) << started.text;
        const std::string id = started.body.value("taskId", "");
        for (int i = 0; i < 500; ++i) {
            const auto latest = s.call("GET", "/api/v1/tasks/last", s.admin);
            for (const auto& t : latest.body["tasks"]) {
                // The list can hold other tasks, so the row is matched by its id. A failed task is
                // returned as well: the caller judges the status.
                if (t["id"] == id && t["status"] != "IN_PROGRESS" && t["status"] != "ACCEPTED") return t;
            }
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }
    // The route matches on the query q=isbn:..., so each book gets its own title, and a refresh
    // that searched in another way would not find it. Publisher and author are the same for all.
    void google_answers(const std::string& isbn, const std::string& title) {
        server.route({{"path", "/books/v1/volumes"}, {"query", {{"q", "isbn:" + isbn}}}, {"content_type", "application/json"},
                      {"body", Json({{"items", {{{"id", "g-" + isbn}, {"volumeInfo", {{"title", title}, {"publisher", "New Pub"},
                                                                                       {"authors", {"New Author"}}}}}}}}).dump()}});
    }
    // The column name is pasted into the statement, so pass fixed names. An absent value comes
    // back as "<null>", which makes a failed comparison readable and cannot be mistaken for an
    // empty text.
    std::string column(std::int64_t book, const std::string& name) {
        return s.text("SELECT " + name + " FROM book_metadata WHERE book_id = " + std::to_string(book)).value_or("<null>");
    }
};

TEST_F(MetadataRefreshTask, AppliesUnderLocksAndStoresProposalsForReview) {
    settings(only({"google"}));
    const auto locked = s.add_book(1, 1, "Kept Title");
    const auto open = s.add_book(1, 1, "Old Title");
    // The two books differ in the title lock alone; each gets its own ISBN so that the refresh
    // finds the answer meant for it.
    s.app.exec("UPDATE book_metadata SET isbn_13 = '9780000000001', title_locked = 1 WHERE book_id = " + std::to_string(locked));
    s.app.exec("UPDATE book_metadata SET isbn_13 = '9780000000002' WHERE book_id = " + std::to_string(open));
    google_answers("9780000000001", "Fetched One");
    google_answers("9780000000002", "Fetched Two");

    const auto ids = "[" + std::to_string(locked) + "," + std::to_string(open) + "]";
    // Douban is named in the request but switched off in the settings. It is passed over and does
    // not count as an error in the message below.
    auto row = run(R"({"bookIds":)" + ids + R"(,"refreshOptions":{"replaceMode":"REPLACE_ALL","providers":["Google","Douban"]}})");
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["status"], "COMPLETED") << row.dump();
    // The locked book counts as updated too: its title stays, but its publisher is replaced.
    EXPECT_EQ(row["message"], "Manual metadata refresh: 2 updated, 0 skipped, 0 errors out of 2 books");
    EXPECT_EQ(column(locked, "title"), "Kept Title") << "a locked field stays";
    EXPECT_EQ(column(locked, "publisher"), "New Pub");
    EXPECT_EQ(column(open, "title"), "Fetched Two");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM metadata_fetch_jobs"), 0) << "no review asked, no job";

    // Review mode: nothing applied, one proposal per book holding the update's written form.
    auto reviewed = run(R"({"bookIds":[)" + std::to_string(open) +
                        R"(],"refreshOptions":{"reviewBeforeApply":true,"replaceMode":"REPLACE_ALL","providers":["Google"]}})");
    EXPECT_EQ(reviewed["status"], "COMPLETED");
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM metadata_fetch_proposals WHERE status = 'FETCHED'"), 1);
    const auto stored = Json::parse(s.text("SELECT metadata_json FROM metadata_fetch_proposals").value_or("{}"));
    // The proposal writes every member of the update, with null for those that were not set, as
    // titleLocked shows. Adding or removing a member of the update changes this number.
    EXPECT_EQ(stored.size(), 93u);
    EXPECT_EQ(stored["title"], "Fetched Two");
    EXPECT_TRUE(stored["titleLocked"].is_null());
    EXPECT_EQ(s.text("SELECT status FROM metadata_fetch_jobs"), "COMPLETED");
    // The job's id is not known to the test beforehand; it is read from the table and then used in
    // the address of the listing.
    const auto job = s.text("SELECT task_id FROM metadata_fetch_jobs").value_or("");
    const auto listed = s.call("GET", "/api/metadata/tasks/" + job, s.admin);
    ASSERT_EQ(listed.status, 200) << listed.text;
    // The proposal is stored as text but answered as a JSON object, so its members can be reached
    // by name.
    EXPECT_EQ(listed.body["task"]["proposals"][0]["metadataJson"]["publisher"], "New Pub");
}

TEST_F(MetadataRefreshTask, AnEmptySelectionFails) {
    // None of these selections yields a book: nothing is given, the id is a text and not a number,
    // or the type asks for a library without naming one, in which case the listed book is not used
    // instead. The start is still answered with 202 and the failure shows in the finished task.
    for (const char* options : {R"({})", R"({"bookIds":["1"]})", R"({"refreshType":"library","bookIds":[1]})"}) {
        const auto row = run(options);
        ASSERT_FALSE(row.is_null()) << options;
        EXPECT_EQ(row["status"], "FAILED") << options << ": " << row.dump();
        // The whole row is searched, so the check does not depend on which member carries the
        // message.
        EXPECT_NE(row.dump().find("No book IDs provided for manual refresh"), std::string::npos) << row.dump();
    }
}

// A refresh from the providers rewrites books' metadata: it needs the edit right as every other
// metadata route does, and a library refresh covers only the books the caller may see.
TEST_F(MetadataRefreshTask, NeedsTheEditRightAndCoversOnlyVisibleBooks) {
    settings(only({"google"}));
    // All three books are in library 1, which the editor may see. The third is hidden by its tag
    // alone, set up below.
    const auto one = s.add_book(1, 1, "Old One"), two = s.add_book(1, 1, "Old Two"), hidden = s.add_book(1, 1, "Old Hidden");
    const std::pair<std::int64_t, std::string> isbns[] = {{one, "9780000000011"}, {two, "9780000000012"}, {hidden, "9780000000013"}};
    for (const auto& [book, isbn] : isbns) {
        s.app.exec("UPDATE book_metadata SET isbn_13 = '" + isbn + "' WHERE book_id = " + std::to_string(book));
        google_answers(isbn, "Fetched " + isbn);
    }
    s.app.exec("INSERT INTO tag (id, name) VALUES (70, 'private')");
    s.app.exec("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (" + std::to_string(hidden) + ", 70)");
    // Excludes books with the tag from the editor's view. The restriction names the tag by its
    // text, so the value must match the tag's name above.
    s.app.exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
               std::to_string(editor_id) + ", 'TAG', 'EXCLUDE', 'private')");
    // This user may start tasks and see library 1 but lacks the edit right, so nothing else can
    // explain the refusals below.
    const auto tasks_only_id = s.app.add_user("tasks-only", {"permission_access_task_manager"});
    s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(tasks_only_id) + ", 1)");
    const auto tasks_only = s.app.token_for(tasks_only_id, "tasks-only");
    const auto start = [&](const std::string& token, const std::string& type, const std::string& options) {
        return s.call("POST", "/api/v1/tasks/start", token, R"({"taskType":")" + type + R"(","options":)" + options + "}");
    };
    // This is a member without outer braces, to be pasted after a comma into the options of each
    // request.
    const std::string providers = R"("refreshOptions":{"replaceMode":"REPLACE_ALL","providers":["Google"]})";

    // Both task types rewrite metadata, so both are refused, and with the same message.
    for (const char* type : {"REFRESH_METADATA_MANUAL", "REFRESH_LIBRARY_METADATA"}) {
        const auto refused = start(tasks_only, type, "{\"bookIds\":[" + std::to_string(one) + "]," + providers + "}");
        EXPECT_EQ(refused.status, 403) << type << ": " << refused.text;
        EXPECT_EQ(refused.body.value("message", ""), "Missing editMetadata permission") << type;
    }
    // Naming a hidden book outright is refused. The library refresh further down is accepted
    // instead and leaves the book out.
    const auto named = start(editor, "REFRESH_METADATA_MANUAL", "{\"bookIds\":[" + std::to_string(hidden) + "]," + providers + "}");
    EXPECT_EQ(named.status, 403) << named.text;
    EXPECT_EQ(named.body.value("message", ""), "Access denied by content restriction");

    // The refresh type is read trimmed: a library refresh, not one of the listed book alone.
    const auto started = start(editor, "REFRESH_METADATA_MANUAL",
                               R"({"refreshType":" library ","libraryId":1,"bookIds":[)" + std::to_string(one) + "]," +
                                   providers + "}");
    ASSERT_EQ(started.status, 202) << started.text;
    Json row;
    // run() starts tasks as administrator, but this one has to be started by the editor, so the
    // polling is repeated here. row begins as a JSON null and ends the loop once it is filled; 100
    // rounds of 20 ms wait at least 2 seconds.
    for (int i = 0; i < 100 && row.is_null(); ++i) {
        const auto latest = s.call("GET", "/api/v1/tasks/last", s.admin);
        for (const auto& t : latest.body["tasks"]) {
            if (t["id"] == started.body["taskId"] && t["status"] != "IN_PROGRESS" && t["status"] != "ACCEPTED") row = t;
        }
        if (row.is_null()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(row.is_null()) << started.text;
    // The library holds three books, yet the total is 2: the hidden one is not even counted as
    // skipped. The request listed just the first book, so the second update shows that the library
    // was taken and not the list.
    EXPECT_EQ(row["message"], "Manual metadata refresh: 2 updated, 0 skipped, 0 errors out of 2 books") << row.dump();
    EXPECT_EQ(column(one, "title"), "Fetched 9780000000011");
    EXPECT_EQ(column(two, "title"), "Fetched 9780000000012");
    EXPECT_EQ(column(hidden, "title"), "Old Hidden") << "a book the caller may not see is left alone";
}

}  // namespace
}  // namespace folioark::api::testing::metadata_search_tests
