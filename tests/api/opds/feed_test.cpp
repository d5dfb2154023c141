// The OPDS document writer on its own: exact texts of entries and links; then the order of the
// served feeds.

#include "api/opds/feed.hpp"

#include "../router/app_fixture.hpp"
#include "core/auth/password.hpp"
#include "core/repository/metadata_relations.hpp"

#include <gtest/gtest.h>

#include <map>

namespace folioark::api::opds {
namespace {

using core::models::enums::BookFileType;
using core::repository::book_file::BookFileRow;
using core::repository::book_metadata::BookMetadataRow;

// Text is encoded byte by byte as UTF-8, so the two bytes of é become %C3%A9. Letters, digits and
// "-", "_", ".", "~" pass through, while a space becomes %20, never a plus sign. Colons are
// encoded too, which matters for the timestamps that end up in cover links.
TEST(OpdsFeedText, PercentEncodingAndNumbers) {
    EXPECT_EQ(percent_encode("Jos\xC3\xA9 & Ann-Lee_1.~"), "Jos%C3%A9%20%26%20Ann-Lee_1.~");
    EXPECT_EQ(percent_encode("2024-01-02 10:11:12"), "2024-01-02%2010%3A11%3A12");
    // Whole numbers lose their decimal point and fractions keep their shortest form: 4.0 gives "4"
    // and 2.5 gives "2.5".
    const std::pair<double, const char*> numbers[] = {{3.0, "3"}, {2.5, "2.5"}, {4.0, "4"}, {0.1, "0.1"}, {-1.0, "-1"}};
    for (const auto& [value, text] : numbers) EXPECT_EQ(series_number_text(value), text) << value;
    const std::string now = rfc3339_now();
    // The date and time to the second take 19 characters and the offset 6, which makes 25. A
    // fraction adds a dot and 3, 6 or 9 digits, hence 29, 32 or 35.
    EXPECT_TRUE(now.size() == 25 || now.size() == 29 || now.size() == 32 || now.size() == 35) << now;
    EXPECT_EQ(now[10], 'T') << now;
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
    if (now.size() > 25) {
        EXPECT_EQ(now[19], '.') << now;
    }
}

// A link names the type the download is then sent with: the registered or customary type of
// each format, never a RAR type for a ZIP comic, an MP3 type for an MP4 audiobook, or the bare
// octet stream for a format that has a type.
TEST(OpdsFeedText, MediaTypesOfFiles) {
    // The type follows from the ending of the name alone, whatever its case, as "comic.CBR" shows.
    // A name without an ending, or with one that has no entry such as .kepub, falls back to the
    // octet stream.
    const struct {
        const char* name;
        const char* mime;
    } cases[] = {
        {"book.pdf", "application/pdf"},
        {"book.epub", "application/epub+zip"},
        {"book.fb2", "application/x-fictionbook+xml"},
        {"book.mobi", "application/x-mobipocket-ebook"},
        {"book.azw3", "application/vnd.amazon.ebook"},
        {"book.azw", "application/vnd.amazon.ebook"},
        {"book.m4b", "audio/mp4"},
        {"track.mp3", "audio/mpeg"},
        {"comic.cbz", "application/vnd.comicbook+zip"},
        {"comic.CBR", "application/vnd.comicbook-rar"},
        {"comic.cb7", "application/x-cb7"},
        {"comic.cbt", "application/x-cbt"},
        {"no-extension", "application/octet-stream"},
        {"book.kepub", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for_file(c.name), c.mime) << c.name;
}

// The calls append to one writer in document order, between start_feed, which opens the root
// element, and finish_feed, which closes it and hands back the text. The time "T" comes out
// unchanged, so the helpers neither parse nor reformat what they are given.
TEST(OpdsFeedWriterTest, FeedHeaderCountsAndPagingLinks) {
    OpdsFeedWriter w;
    feed::start_feed(w);
    feed::feed_header(w, "urn:folioark:recent", "Recently Added", "/api/v1/opds/recent", "T");
    feed::opensearch_counts(w, 120, 51, 50);
    // A path without a query gets its page after "?", and the next one, which already has
    // "?author=A", gets it after "&". In the attribute that ampersand has to read &amp;, or the
    // document would not be well-formed XML.
    feed::paging_link(w, "next", "/api/v1/opds/recent", 2, 50);
    feed::paging_link(w, "last", "/api/v1/opds/catalog?author=A", 3, 50);
    EXPECT_EQ(feed::finish_feed(w),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:dc=\"http://purl.org/dc/terms/\" "
              "xmlns:opensearch=\"http://a9.com/-/spec/opensearch/1.1/\" xmlns:opds=\"http://opds-spec.org/2010/catalog\">\n"
              "  <id>urn:folioark:recent</id>\n"
              "  <title>Recently Added</title>\n"
              "  <updated>T</updated>\n"
              "  <link rel=\"self\" href=\"/api/v1/opds/recent\" type=\"application/atom+xml;profile=opds-catalog;kind=navigation;charset=utf-8\"/>\n"
              "  <link rel=\"start\" href=\"/api/v1/opds\" type=\"application/atom+xml;profile=opds-catalog;kind=navigation;charset=utf-8\"/>\n"
              "  <opensearch:totalResults>120</opensearch:totalResults>\n"
              "  <opensearch:startIndex>51</opensearch:startIndex>\n"
              "  <opensearch:itemsPerPage>50</opensearch:itemsPerPage>\n"
              "  <link rel=\"next\" href=\"/api/v1/opds/recent?page=2&amp;size=50\" type=\"application/atom+xml;profile=opds-catalog;kind=acquisition;charset=utf-8\"/>\n"
              "  <link rel=\"last\" href=\"/api/v1/opds/catalog?author=A&amp;page=3&amp;size=50\" type=\"application/atom+xml;profile=opds-catalog;kind=acquisition;charset=utf-8\"/>\n"
              "</feed>");
}

// The book id 7 is the one entry_text passes to acquisition_entry, so rows and links speak of the
// same book. Fields not set here keep the defaults of BookFileRow.
BookFileRow file_row(std::int64_t id, BookFileType type, bool is_book, std::string name) {
    BookFileRow f;
    f.id = id;
    f.book_id = 7;
    f.book_type = type;
    f.is_book = is_book;
    f.file_name = std::move(name);
    return f;
}

// Renders a single entry inside a bare feed element and cuts the wrapper away again, so that the
// tests compare the entry alone. Authors, categories and files are passed as views and pointers,
// so the caller's strings and rows must outlive the call.
std::string entry_text(const BookMetadataRow& m, const std::vector<std::string_view>& authors,
                       const std::vector<std::string_view>& categories, const std::vector<const BookFileRow*>& files,
                       bool has_cover = true) {
    OpdsFeedWriter w;
    w.start_tag("feed");
    feed::acquisition_entry(w, 7, m, authors, categories, files, "2024-05-01T10:00:00+00:00", has_cover);
    auto out = feed::finish_feed(w);
    // Stepping back two characters keeps the indentation before the entry in the compared text. If
    // no entry had been written, the position would lie past the end of the text and substr would
    // throw, failing the test.
    const auto begin = out.find("<entry>") - 2;
    // The cut ends where the closing feed tag begins, so the newline after the entry stays in the
    // result.
    return out.substr(begin, out.rfind("</feed>") - begin);
}

TEST(OpdsFeedWriterTest, FullBookEntry) {
    BookMetadataRow m;
    m.title = "Salt & <Stone>";
    m.publisher = "Bench Press";
    m.language = "en";
    m.description = "<p>Markup stays text</p>";
    // With both numbers set, the expected text holds just the ISBN-10. The ISBN-13 is written when
    // it stands alone, which the bare entry test checks.
    m.isbn_10 = "0123456789";
    m.isbn_13 = "9780123456786";
    m.series_name = "Tides";
    m.series_number = 4.0;
    // The cover's time becomes the query of both picture links, percent-encoded to
    // 2024-05-01%2010%3A00%3A00. A cover stored at another time therefore gets another address,
    // and a client does not go on showing a cached picture.
    m.cover_updated_on = "2024-05-01 10:00:00";
    const auto epub = file_row(11, BookFileType::Epub, true, "Salt.epub");
    // This row is second in the list and has is_book false, and its link is the one that carries a
    // title, "PDF". The first link has none.
    const auto pdf = file_row(12, BookFileType::Pdf, false, "Salt.pdf");
    EXPECT_EQ(entry_text(m, {"O'Hara"}, {"Fiction", "Sea"}, {&epub, &pdf}),
              "  <entry>\n"
              "    <title>Salt &amp; &lt;Stone&gt;</title>\n"
              "    <id>urn:folioark:book:7</id>\n"
              "    <updated>2024-05-01T10:00:00+00:00</updated>\n"
              "    <author>\n"
              "      <name>O&apos;Hara</name>\n"
              "    </author>\n"
              "    <dc:publisher>Bench Press</dc:publisher>\n"
              "    <dc:language>en</dc:language>\n"
              "    <category term=\"Fiction\"/>\n"
              "    <category term=\"Sea\"/>\n"
              "    <summary>&lt;p&gt;Markup stays text&lt;/p&gt;</summary>\n"
              "    <dc:identifier>urn:isbn:0123456789</dc:identifier>\n"
              "    <meta xmlns=\"http://www.idpf.org/2007/opf\" property=\"belongs-to-collection\" id=\"series\">Tides</meta>\n"
              "    <meta xmlns=\"http://www.idpf.org/2007/opf\" property=\"group-position\" refines=\"#series\">4</meta>\n"
              "    <link href=\"/api/v1/opds/7/download?fileId=11\" rel=\"http://opds-spec.org/acquisition\" type=\"application/epub+zip\"/>\n"
              "    <link href=\"/api/v1/opds/7/download?fileId=12\" rel=\"http://opds-spec.org/acquisition\" type=\"application/pdf\" title=\"PDF\"/>\n"
              "    <link rel=\"http://opds-spec.org/image\" href=\"/api/v1/opds/7/cover?2024-05-01%2010%3A00%3A00\" type=\"image/jpeg\"/>\n"
              "    <link rel=\"http://opds-spec.org/image/thumbnail\" href=\"/api/v1/opds/7/cover?2024-05-01%2010%3A00%3A00\" type=\"image/jpeg\"/>\n"
              "  </entry>\n");
}

TEST(OpdsFeedWriterTest, BareBookEntryAndOptionalPieces) {
    BookMetadataRow bare;
    // An empty title is still written as an element, since Atom requires one in every entry.
    // Author, publisher, language, category, summary and identifier are left out altogether when
    // there is nothing to put in them.
    bare.title = "";
    bare.series_number = 2.5;  // without a series name: nothing
    // The link's type is the one for a .cbr name. The picture links of this book end in "?0",
    // which stands in when no cover time is kept.
    const auto cbr = file_row(3, BookFileType::Cbx, true, "Issue 1.cbr");
    EXPECT_EQ(entry_text(bare, {}, {}, {&cbr}),
              "  <entry>\n"
              "    <title></title>\n"
              "    <id>urn:folioark:book:7</id>\n"
              "    <updated>2024-05-01T10:00:00+00:00</updated>\n"
              "    <link href=\"/api/v1/opds/7/download?fileId=3\" rel=\"http://opds-spec.org/acquisition\" type=\"application/vnd.comicbook-rar\"/>\n"
              "    <link rel=\"http://opds-spec.org/image\" href=\"/api/v1/opds/7/cover?0\" type=\"image/jpeg\"/>\n"
              "    <link rel=\"http://opds-spec.org/image/thumbnail\" href=\"/api/v1/opds/7/cover?0\" type=\"image/jpeg\"/>\n"
              "  </entry>\n");
    // The second half covers what the full entry leaves open: an ISBN-13 without an ISBN-10, and a
    // series number with a fraction. It looks for those two fragments only, so changes elsewhere
    // in the entry do not disturb it.
    BookMetadataRow isbn13;
    isbn13.title = "T";
    isbn13.isbn_13 = "9780123456786";
    isbn13.series_name = "S";
    isbn13.series_number = 2.5;
    const auto text = entry_text(isbn13, {}, {}, {});
    EXPECT_NE(text.find("<dc:identifier>urn:isbn:9780123456786</dc:identifier>"), std::string::npos);
    EXPECT_NE(text.find("refines=\"#series\">2.5</meta>"), std::string::npos);
}

TEST(OpdsFeedWriterTest, ABookWithoutAPictureGetsNoPictureLinks) {
    BookMetadataRow m;
    m.title = "Plain";
    m.cover_updated_on = "2024-05-01 10:00:00";  // a cover was looked for, none was found
    const auto epub = file_row(11, BookFileType::Epub, true, "Plain.epub");
    // The last argument decides: with has_cover false both picture links go, although a cover time
    // is set.
    EXPECT_EQ(entry_text(m, {}, {}, {&epub}, false),
              "  <entry>\n"
              "    <title>Plain</title>\n"
              "    <id>urn:folioark:book:7</id>\n"
              "    <updated>2024-05-01T10:00:00+00:00</updated>\n"
              "    <link href=\"/api/v1/opds/7/download?fileId=11\" rel=\"http://opds-spec.org/acquisition\" type=\"application/epub+zip\"/>\n"
              "  </entry>\n");
}

// The template begins at the root of the site, so a client resolves it against the host it fetched
// the description from. The braces around searchTerms must reach the client as they are, because
// OpenSearch clients replace that placeholder with the user's text.
TEST(OpdsFeedWriterTest, SearchDescriptionHasNoAbsoluteAddress) {
    EXPECT_EQ(feed::opensearch_description(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
              "  <ShortName>Folioark</ShortName>\n"
              "  <Description>Search Folioark catalog</Description>\n"
              "  <Url type=\"application/atom+xml;profile=opds-catalog;kind=acquisition;charset=utf-8\" "
              "template=\"/api/v1/opds/catalog?q={searchTerms}\"/>\n"
              "</OpenSearchDescription>");
}

}  // namespace
}  // namespace folioark::api::opds

// The OPDS account's sort order over real HTTP: each order the account may keep lists a small
// catalogue, and a shelf of it, in its own order; an order the server does not know, or none,
// lists the newest first.

namespace folioark::api::testing {
namespace {

namespace repo = core::repository;

// SetUp stores four books under the keys A to D, and listed turns a served feed back into a string
// of those keys. An order can then be checked as a short word: "CADB" means C first and B last.
class OpdsSortOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // The user comes first because the library mapping, the shelf and the OPDS account below
        // all refer to its id.
        const auto reader = app.add_user("reader", {"permission_access_opds"});
        app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
                   "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/lib');"
                   "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');"
                   "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1);");
        // Each order puts these four books differently; 'beta' is lower case so that an order
        // that heeds ASCII case would put it last.
        struct Row {
            // The optional fields are bound as they are, and an empty one is stored as NULL. That
            // is how a book without a series or a rating comes about.
            std::string key, title;
            std::vector<std::string> authors;
            std::optional<std::string> series;
            std::optional<double> number, rating;
            std::string added;
        };
        // A lists Zed before Bob on purpose. Sorting by the author listed first would give B, C,
        // A, D for AUTHOR_ASC, while sorting by the alphabetically first gives B, A, C, D.
        const std::vector<Row> rows{
            {"A", "Alpha", {"Zed", "Bob"}, "Moon", 2, 3, "2024-01-03T00:00:00Z"},
            {"B", "beta", {"Ann"}, "Moon", 1, 5, "2024-01-01T00:00:00Z"},
            {"C", "Gamma", {"Mia"}, std::nullopt, std::nullopt, std::nullopt, "2024-01-04T00:00:00Z"},
            {"D", "Delta", {}, "Apple", 1, 1, "2024-01-02T00:00:00Z"},
        };
        // The lambda captures local rows and members by reference, which holds because block_on
        // waits for the write to finish before SetUp goes on.
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            for (const auto& row : rows) {
                c.execute("INSERT INTO book (library_id, library_path_id, added_on) VALUES (1, 1, ?)", row.added);
                // The id has to be read before the next insert, as last_insert_rowid reports the
                // latest insert on this connection.
                const auto id = c.last_insert_rowid();
                c.execute("INSERT INTO book_metadata (book_id, title, series_name, series_number, rating) "
                          "VALUES (?, ?, ?, ?, ?)",
                          id, row.title, row.series, row.number, row.rating);
                repo::book_metadata::replace_relation(c, id, repo::book_metadata::RelationKind::Authors, row.authors);
                ids[row.key] = id;
                keys[id] = row.key;
            }
            c.execute("INSERT INTO shelf (user_id, name, icon, is_public) VALUES (?, 'Picks', 'star', 0)", reader);
            shelf = c.last_insert_rowid();
            // D stays off the shelf, so a shelf feed that ignored its filter would show one book
            // too many.
            for (const char* key : {"A", "B", "C"})
                c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", ids[key], shelf);
        }));
        // The OPDS account has its own name and password, apart from those of the user it belongs
        // to. They must match the credentials that listed sends.
        app.exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(reader) +
                 ", 'ereader', '" + core::auth::hash_password("opds-pass", 4) + "')");
    }

    // The books of a feed, by fixture key, in the order the feed lists them.
    std::string listed(const std::string& path) {
        // The -w option makes curl print the status on a line of its own after the body, so one
        // string carries both. The check is an EXPECT because gtest's ASSERT macros cannot be used
        // in a function that returns a value.
        const auto r = curl({"-u", "ereader:opds-pass", "-w", "\n%{http_code}", app.url(path)});
        EXPECT_TRUE(r.out.ends_with("\n200")) << path << ": " << r.out;
        std::string out;
        const std::string marker = "<id>urn:folioark:book:";
        for (auto at = r.out.find(marker); at != std::string::npos; at = r.out.find(marker, at + 1)) {
            // stoll stops at the first character that is no digit, here the "<" of the closing
            // tag, so the end of the id need not be searched for.
            const auto id = std::stoll(r.out.substr(at + marker.size()));
            // A book outside the fixture shows up as "?" and fails the comparison instead of going
            // unnoticed.
            out += keys.count(id) ? keys[id] : "?";
        }
        return out;
    }

    // Writes the order straight into the table, past the account route, so that a test can also
    // store values such as "SHUFFLE". There is no WHERE because the fixture has a single account.
    void keep(const std::optional<std::string>& order) {
        if (order) {
            app.exec("UPDATE opds_user_v2 SET sort_order = '" + *order + "'");
        } else {
            app.exec("UPDATE opds_user_v2 SET sort_order = NULL");
        }
    }

    AppFixture app;
    // The two maps are inverses, filled together in SetUp: ids finds the row for a key when the
    // shelf is filled, keys finds the key for a row when a feed is read.
    std::map<std::string, std::int64_t> ids;
    std::map<std::int64_t, std::string> keys;
    std::int64_t shelf = 0;
};

TEST_F(OpdsSortOrder, EachOrderListsTheCatalogueAndAShelfInItsOrder) {
    struct Case {
        std::optional<std::string> order;
        std::string catalogue;  // the shelf holds A, B and C in the same relative order
    };
    // Books without the sorted value come last in both directions, so a descending order is not
    // simply the ascending one reversed. Ratings are A 3, B 5, D 1 and none for C: ascending gives
    // DABC, descending BADC. Names of orders are matched with their case, so "title_asc" counts as
    // unknown and gives the newest first.
    const std::vector<Case> cases{
        {"RECENT", "CADB"},
        {"TITLE_ASC", "ABDC"},      // case does not count: beta between Alpha and Delta
        {"TITLE_DESC", "CDBA"},
        {"AUTHOR_ASC", "BACD"},     // A by its first author Bob; D has none and comes last
        {"AUTHOR_DESC", "CABD"},
        {"SERIES_ASC", "DBAC"},     // Apple 1, Moon 1, Moon 2, then the book without a series
        {"SERIES_DESC", "ABDC"},
        {"RATING_ASC", "DABC"},     // the unrated book last
        {"RATING_DESC", "BADC"},
        {"SHUFFLE", "CADB"},        // unknown: as RECENT
        {"title_asc", "CADB"},
        {std::nullopt, "CADB"},     // none kept: as RECENT
    };
    for (const auto& c : cases) {
        keep(c.order);
        const auto name = c.order.value_or("NULL");
        EXPECT_EQ(listed("/api/v1/opds/catalog"), c.catalogue) << name;
        std::string on_shelf;
        // The shelf's expected text is the catalogue's without D: "DBAC" becomes "BAC".
        for (char key : c.catalogue)
            if (key != 'D') on_shelf += key;
        EXPECT_EQ(listed("/api/v1/opds/catalog?shelfId=" + std::to_string(shelf)), on_shelf) << name;
    }
}

// The catalogue's search takes the bound every search text has: a page of text is refused with
// the common words instead of reaching the full-text engine.
TEST_F(OpdsSortOrder, TheSearchTextIsBounded) {
    // A short search comes first to show that searching works for this account, so the 400 below
    // is due to the length of the text.
    EXPECT_EQ(listed("/api/v1/opds/catalog?q=beta"), "B");
    const auto refused = curl({"-u", "ereader:opds-pass", "-w", "\n%{http_code}",
                               app.url("/api/v1/opds/catalog?q=" + std::string(60'000, 'a'))});
    EXPECT_TRUE(refused.out.ends_with("\n400")) << refused.out.substr(0, 300);
    EXPECT_NE(refused.out.find("Search text must be at most 1000 characters"), std::string::npos) << refused.out.substr(0, 300);
}

// Pages of one order neither repeat nor skip a book, even where the sorted value ties.
TEST_F(OpdsSortOrder, PagesFollowTheOrderWithoutOverlap) {
    // With equal ratings, RATING_ASC has nothing but ties. Each page is a query of its own, so
    // without a fixed rule for ties a book could appear on both pages and another on neither.
    app.exec("UPDATE book_metadata SET rating = 4");
    for (const std::string order : {"RATING_ASC", "SERIES_DESC", "RECENT"}) {
        keep(order);
        const auto whole = listed("/api/v1/opds/catalog?page=1&size=10");
        // Without this check, feeds that all came back empty would compare as equal.
        ASSERT_EQ(whole.size(), 4u) << order;
        EXPECT_EQ(listed("/api/v1/opds/catalog?page=1&size=2") + listed("/api/v1/opds/catalog?page=2&size=2"), whole)
            << order;
    }
}

// The account's order is set through its own route and reaches the next feed.
TEST_F(OpdsSortOrder, AnOrderSetThroughTheAccountRouteTakesEffect) {
    // The account's own id and the id of its user are both needed: the token is made for the user,
    // while the route's path names the account.
    const auto owner = app.runtime().block_on(app.db().read([](core::db::Connection& c) {
        auto st = c.prepare("SELECT user_id, id FROM opds_user_v2");
        st->step();
        return std::pair{st->row().get<std::int64_t>(0), st->row().get<std::int64_t>(1)};
    }));
    const auto token = app.token_for(owner.first, "reader");
    const auto r = curl({"-X", "PATCH", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                         "-d", R"({"sortOrder":"TITLE_DESC"})", "-w", "\n%{http_code}",
                         app.url("/api/v2/opds-users/" + std::to_string(owner.second))});
    ASSERT_TRUE(r.out.ends_with("\n200")) << r.out;
    // TITLE_DESC gives CDBA where the newest first would give CADB, so the feed shows whether the
    // stored order was used. This request signs in with the OPDS account's password, not with the
    // token.
    EXPECT_EQ(listed("/api/v1/opds/catalog"), "CDBA");
}

}  // namespace
}  // namespace folioark::api::testing
