// Public reviews over real HTTP, fetched from a loopback stand-in of the Amazon store: the
// per-provider maximum, disabled providers, locked books, the automatic download on a first
// read, deletion, and callers who may not see the book.

#include "provider_app.hpp"

namespace folioark::api::testing {
namespace {

using namespace provider_app;
using nlohmann::json;

// Adds to the base fixture a book without metadata, a book with locked reviews, and helpers for
// the review settings and the canned store pages. Settings and stored reviews live in the served
// application's own database, so a test arranges them with SQL and then looks at the effect
// through HTTP.
class BookReviewsApi : public ProviderApp {
protected:
    // The base leaves app null when the provider fixture did not start. SetUp then has to return
    // before its first SQL, and the macro that opens each test deals with that case.
    void SetUp() override {
        ProviderApp::SetUp();
        if (!app) return;
        // A third book without a metadata row; book 2's reviews are locked.
        app->script(
            "INSERT INTO book (id, library_id, library_path_id) VALUES (3, 1, 1);"
            "UPDATE book_metadata SET reviews_locked = 1 WHERE book_id = 2;");
    }

    // Writes the setting row directly, and the next request already works with it. The upsert lets
    // one test call this repeatedly, each call replacing the whole JSON value, so a key left out
    // is absent again. The value is pasted between single quotes and must not contain one itself.
    void settings(const std::string& value) {
        app->exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_public_reviews_settings', '" + value +
                  "') ON CONFLICT (category, name) DO UPDATE SET val = excluded.val");
    }

    // A store search that finds one product, and that product's page with three reviews.
    void store_with_reviews() {
        // The search result links to /dp/B0REV, which is the path of the second route. The two
        // must stay the same, or the product page is never reached and no reviews are found.
        server().route({{"path", "/s"},
                        {"body", "<html><body><span data-component-type=s-search-results><div role=listitem data-index=1>"
                                 "<a href=\"/dp/B0REV\">t</a></div></span></body></html>"}});
        // The page order is deliberately not the date order: Early (2023), Late (2024), Dropped
        // (2025). A maximum of 2 therefore keeps Early and Late, whereas choosing the newest two
        // would keep Late and Dropped. The title holds a 5.0 rating and the star element 4.0, so a
        // test can tell which one was read.
        std::string reviews;
        for (const auto& [name, date, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"Early", "2023-01-05", "First"}, {"Late", "2024-03-01", "Second"}, {"Dropped", "2025-01-01", "Third"}}) {
            reviews += "<li data-hook=\"review\"><span class=\"a-profile-name\">" + name +
                       "</span><a data-hook=\"review-title\"><span>5.0 out of 5 stars</span><span>" + body +
                       " title</span></a><i data-hook=\"review-star-rating\"><span class=\"a-icon-alt\">4.0 out of 5 stars</span></i>"
                       "<span data-hook=\"review-date\">Reviewed in the United States on " + date +
                       "</span><span data-hook=\"review-body\">" + body + " body</span></li>";
        }
        server().route({{"path", "/dp/B0REV"},
                        {"body", "<html><body><span id=\"productTitle\">Harbour Lights</span><ul>" + reviews + "</ul></body></html>"}});
    }

    // Keeps the order of the reply, which the sorting checks rely on, and turns a null name into
    // an empty string. It does not look at the status, and a null body gives an empty list.
    std::vector<std::string> names(const ProviderReply& r) {
        std::vector<std::string> out;
        for (const auto& e : r.body) out.push_back(e["reviewerName"].is_null() ? "" : e["reviewerName"].get<std::string>());
        return out;
    }
};

// Follows one refresh from the settings through the store's pages to the table and back. The
// maximum cuts in page order first, and the answer is then sorted by date: Early, Late, Dropped
// becomes Early, Late and is returned as Late, Early.
TEST_F(BookReviewsApi, RefreshKeepsTheFirstReviewsOfEachEnabledProvider) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    store_with_reviews();
    // Goodreads is listed without "enabled", so it is off; Amazon is off for metadata search
    // but still serves reviews.
    settings(R"({"providers":[{"provider":"Amazon","enabled":true,"maxReviews":2},{"provider":"GoodReads","maxReviews":5}]})");
    app->exec(R"(INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_provider_settings', '{"amazon":{"enabled":false}}'))");
    // A row from an earlier download. It must be gone after the refresh, which shows that the new
    // list replaces the stored one and is not added to it.
    app->exec("INSERT INTO public_book_review (metadata_provider, book_id, reviewer_name) VALUES ('Amazon', 1, 'Stale')");

    const auto refreshed = call("POST", "/api/v1/reviews/book/1/refresh", editor);
    ASSERT_EQ(refreshed.status, 200) << refreshed.text;
    EXPECT_EQ(names(refreshed), (std::vector<std::string>{"Late", "Early"})) << "newest date first; the third cut off";
    const auto& late = refreshed.body[0];
    EXPECT_EQ(late["bookId"], 1);
    EXPECT_EQ(late["metadataProvider"], "Amazon");
    // The title element has two spans, the star text and the real title. The star text must not
    // end up in the title.
    EXPECT_EQ(late["title"], "Second title");
    EXPECT_EQ(late["rating"], 4.0);
    EXPECT_EQ(late["date"], "2024-03-01");
    EXPECT_EQ(late["country"], "United States");
    EXPECT_EQ(late["body"], "Second body");
    EXPECT_EQ(late["spoiler"], false);
    EXPECT_TRUE(late["followersCount"].is_null());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM public_book_review WHERE reviewer_name = 'Stale'"), 0);
    for (const auto& r : server().requests()) {
        const std::string path = r["path"];
        EXPECT_TRUE(path == "/s" || path == "/dp/B0REV") << "only the store is asked: " << path;
    }
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/1", member).body, refreshed.body) << "a reader sees the stored list";

    // A provider that finds nothing empties the list.
    server().clear();
    // Clearing took the routes away, so the same refresh now finds no product. The answer is still
    // 200, with the two reviews stored above gone.
    const auto emptied = call("POST", "/api/v1/reviews/book/1/refresh", editor);
    EXPECT_EQ(emptied.status, 200) << emptied.text;
    EXPECT_EQ(emptied.text, "[]");
}

// Each refusal has its own cause: missing permission, locked reviews, no metadata row, no such
// book, downloads switched off, no usable provider. The request log is checked at the end, so it
// covers them all: a refusal has to come before anything is sent to the store.
TEST_F(BookReviewsApi, RefreshRefusals) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    EXPECT_EQ(call("POST", "/api/v1/reviews/book/1/refresh", member).body["message"], "No permission to edit metadata");
    const auto locked = call("POST", "/api/v1/reviews/book/2/refresh", editor);
    EXPECT_EQ(locked.status, 409);
    EXPECT_EQ(locked.body["message"], "Reviews are locked for this book; unlock them to refresh");
    const auto no_metadata = call("POST", "/api/v1/reviews/book/3/refresh", admin);
    EXPECT_EQ(no_metadata.status, 404);
    EXPECT_EQ(no_metadata.body["message"], "Book metadata not found: 3");
    EXPECT_EQ(call("POST", "/api/v1/reviews/book/77/refresh", admin).body["message"], "Book not found: 77");

    settings(R"({"downloadEnabled":false})");
    const auto off = call("POST", "/api/v1/reviews/book/1/refresh", editor);
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(off.body["message"], "Public review download is disabled (Settings → Metadata → Public Reviews)");
    // Unknown names, a wrong letter case and a maximum of 0 choose nothing.
    settings(R"({"providers":[{"provider":"amazon","enabled":true},{"provider":"Google","enabled":true},)"
             R"({"provider":"Douban","enabled":true,"maxReviews":0}]})");
    // The new settings no longer mention downloadEnabled, and the answer moves on from the
    // disabled message to the provider check. A missing flag thus counts as on.
    const auto none = call("POST", "/api/v1/reviews/book/1/refresh", editor);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body["message"], "No review providers are enabled (Settings → Metadata → Public Reviews)");
    EXPECT_TRUE(server().requests().empty());
}

// A read must never fail because of the automatic download: where a refresh answers 409 or 404,
// the same book read here gives an empty list. The order matters, since the cases expected to send
// nothing run before the one that downloads.
TEST_F(BookReviewsApi, FirstReadDownloadsOnlyForCallersWithRights) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    store_with_reviews();
    // Automatic download is off by default.
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/1", admin).text, "[]");
    settings(R"({"autoDownloadEnabled":true,"providers":[{"provider":"Amazon","enabled":true,"maxReviews":1}]})");
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/1", member).text, "[]");
    EXPECT_TRUE(server().requests().empty()) << "a reader without rights never starts a download";
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/2", manager).text, "[]") << "locked";
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/3", admin).text, "[]") << "no metadata row: logged, not failed";

    // The manager may manipulate libraries but has no right to edit metadata, and that is enough
    // to start the download.
    const auto downloaded = call("GET", "/api/v1/reviews/book/1", manager);
    ASSERT_EQ(downloaded.status, 200) << downloaded.text;
    // With a maximum of 1 the first review on the page is kept, although it is the oldest of the
    // three.
    EXPECT_EQ(names(downloaded), std::vector<std::string>{"Early"});
    // Empties both the request log and the routes. A second download would leave a request behind
    // and could not find the review again, so the next two checks would notice it.
    server().clear();
    EXPECT_EQ(names(call("GET", "/api/v1/reviews/book/1", manager)), std::vector<std::string>{"Early"});
    EXPECT_TRUE(server().requests().empty()) << "stored reviews are answered from the table";
}

// Automatic download stays at its default of off, so the reads return just the rows inserted here.
TEST_F(BookReviewsApi, DeletionAndAccess) {
    FOLIOARK_REQUIRE_PROVIDER_FIXTURE();
    // The ids are fixed because the test deletes by id and uses them to break the tie between the
    // two equal dates of book 2.
    app->script(
        "INSERT INTO public_book_review (id, metadata_provider, book_id, reviewer_name, date) VALUES "
        "(1, 'Amazon', 1, 'a', '2024-01-01'), (2, 'Douban', 1, 'b', NULL), (3, 'Amazon', 2, 'c', '2024-01-01'),"
        "(4, 'Amazon', 2, 'd', '2024-01-01');");
    EXPECT_EQ(names(call("GET", "/api/v1/reviews/book/2", member)), (std::vector<std::string>{"d", "c"})) << "equal dates: newer id first";
    EXPECT_EQ(names(call("GET", "/api/v1/reviews/book/1", member)), (std::vector<std::string>{"a", "b"})) << "undated last";

    // An editor without the book's library gets nothing of it, on every route.
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/1", outsider).status, 403);
    EXPECT_EQ(call("POST", "/api/v1/reviews/book/1/refresh", outsider).status, 403);
    EXPECT_EQ(call("DELETE", "/api/v1/reviews/book/1", outsider).status, 403);
    // This route names a review and no book, so access has to be decided through the book the
    // review belongs to.
    EXPECT_EQ(call("DELETE", "/api/v1/reviews/1", outsider).status, 403);
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/99", member).status, 404);
    EXPECT_EQ(call("GET", "/api/v1/reviews/book/1", "").status, 401);
    // None of the refused deletions above may have removed a row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM public_book_review"), 4);

    // The member can read the book, as shown above, but may not edit metadata, so here it is the
    // permission that is missing and not the library.
    EXPECT_EQ(call("DELETE", "/api/v1/reviews/1", member).status, 403);
    const auto one = call("DELETE", "/api/v1/reviews/1", editor);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body["message"], "Review deleted");
    // An id that does not exist gets the same message as a real deletion, so repeating a delete
    // does no harm.
    EXPECT_EQ(call("DELETE", "/api/v1/reviews/12345", editor).body["message"], "Review deleted");
    // The lock does not stop a deletion.
    const auto all = call("DELETE", "/api/v1/reviews/book/2", editor);
    EXPECT_EQ(all.body["message"], "All reviews deleted");
    EXPECT_FALSE(all.body.contains("data"));
    // A deletion for a book that does not exist also succeeds, when an administrator asks.
    EXPECT_EQ(call("DELETE", "/api/v1/reviews/book/4242", admin).status, 200);
    // Of the four rows, review 1 went by id and reviews 3 and 4 with book 2, which leaves review
    // 2.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM public_book_review"), 1);
}

}  // namespace
}  // namespace folioark::api::testing
