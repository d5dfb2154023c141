#include "core/error/api_error.hpp"
#include "metadata/providers/lubimyczytac/lubimyczytac.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata::providers::lubimyczytac {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::LogCapture;
using testing::ManualClock;

constexpr std::string_view origin = "https://lc.example";

// A book page with two JSON-LD blocks; the second one's empty author list changes nothing.
constexpr std::string_view book_page = R"(<html><head>
<meta property="books:isbn" content=" 9788375780635 ">
<meta property="books:rating:value" content="7.6">
<script type="application/ld+json">{"numberOfPages": 320, "datePublished": "2008-03-01",
  "author": [{"name": "Władysław Reymont"}, {"name": "Anna Nowak"}, "plain", {}],
  "genre": "https://lc.example/kategoria/literatura-piekna"}</script>
<script type="application/ld+json">{"author": [], "numberOfPages": "999", "genre": "https://lc.example/kategoria/"}</script>
<script type="application/ld+json">not json</script>
</head><body>
<h1 class="book__title">  Chłopi </h1><h1 class="book__title">Later</h1>
<div class="book-cover"><img src="/img/cover.jpg"></div>
<a href="/wydawnictwo/12/znak"> Znak </a>
<dl><dt>Liczba stron:</dt><dd>320</dd><dt>Język:</dt><dd> Polski </dd></dl>
<div id="book-description"><p>Pierwszy.</p><p>Drugi.</p></div>
<a href="/ksiazki/t/klasyka">klasyka</a><a href="/ksiazki/t/wies"> </a><a href="/ksiazki/t/klasyka">klasyka</a>
<span class="d-none d-sm-block mt-1">Wydanie: 1</span>
<span class="d-none d-sm-block mt-1"> Cykl: Kroniki Północy (tom 12) </span>
</body></html>)";

TEST(LubimyczytacPages, BookPageFromSelectorsAndJsonLd) {
    const auto m = parse_book_page(book_page, "https://lc.example/ksiazka/4871/chlopi", origin);
    EXPECT_EQ(m.provider, MetadataProvider::Lubimyczytac);
    EXPECT_EQ(m.lubimyczytac_id, "4871");
    EXPECT_EQ(m.title, "Chłopi");
    EXPECT_EQ(m.thumbnail_url, "https://lc.example/img/cover.jpg");
    EXPECT_EQ(m.publisher, "Znak");
    EXPECT_EQ(m.language, "pl");
    EXPECT_EQ(m.description, "Pierwszy.Drugi.");
    EXPECT_EQ(m.isbn13, "9788375780635");
    EXPECT_EQ(m.lubimyczytac_rating, 3.8);
    EXPECT_EQ(m.tags, (std::vector<std::string>{"klasyka", "klasyka"}));
    EXPECT_EQ(m.series_name, "Kroniki Północy");
    EXPECT_EQ(m.series_number, 12);
    EXPECT_EQ(m.page_count, 320);
    EXPECT_EQ(m.published_date, "2008-03-01");
    EXPECT_EQ(m.authors, (std::vector<std::string>{"Władysław Reymont", "Anna Nowak"}));
    EXPECT_EQ(m.categories, (std::vector<std::string>{"literatura-piekna"}));
}

TEST(LubimyczytacPages, SparseAndOddPages) {
    struct Case {
        const char* name;
        std::string html;
        std::function<void(const FetchedMetadata&)> check;
    };
    const std::vector<Case> cases = {
        {"blank first title hides later ones", R"(<h1 class="book__title"> </h1><h1 class="book__title">Later</h1>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.title, std::nullopt); }},
        {"img without src hides later covers", R"(<div class="book-cover"><img><img src="/x.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"cover on the site's host is kept", R"(<div class="book-cover"><img src="https://lc.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, "https://lc.example/c.jpg"); }},
        {"cover on another host is dropped", R"(<div class="book-cover"><img src="http://169.254.169.254/latest"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"cover on a host of the site is kept", R"(<div class="book-cover"><img src="https://s.LC.example/upload/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, "https://s.LC.example/upload/c.jpg"); }},
        {"protocol-relative cover on a host of the site", R"(<div class="book-cover"><img src="//img.cdn.lc.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, "https://img.cdn.lc.example/c.jpg"); }},
        {"protocol-relative cover elsewhere", R"(<div class="book-cover"><img src="//evil.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"a host that only ends like the site's", R"(<div class="book-cover"><img src="https://evillc.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"the site's name as a subdomain elsewhere", R"(<div class="book-cover"><img src="https://lc.example.evil.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"user info before a host of the site", R"(<div class="book-cover"><img src="https://s.lc.example@evil.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"another scheme on a host of the site", R"(<div class="book-cover"><img src="ftp://s.lc.example/c.jpg"></div>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.thumbnail_url, std::nullopt); }},
        {"ISBN of 12 characters", R"(<meta property="books:isbn" content="978837578063">)",
         [](const FetchedMetadata& m) { EXPECT_FALSE(m.isbn13 || m.isbn10); }},
        {"ISBN of 13 characters with letters", R"(<meta property="books:isbn" content="97883757806AB">)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.isbn13, "97883757806AB"); }},
        {"ISBN-10", R"(<meta property="books:isbn" content="837578063X">)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.isbn10, "837578063X"); }},
        {"rating 10", R"(<meta property="books:rating:value" content="10">)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.lubimyczytac_rating, 5.0); }},
        {"rating with a decimal comma", R"(<meta property="books:rating:value" content="7,5">)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.lubimyczytac_rating, std::nullopt); }},
        {"rating with spaces", R"(<meta property="books:rating:value" content=" 7.5">)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.lubimyczytac_rating, std::nullopt); }},
        {"capital Tom stays in the name", R"(<span class="d-none d-sm-block mt-1">Cykl: Saga (Tom 12)</span>)",
         [](const FetchedMetadata& m) {
             EXPECT_EQ(m.series_name, "Saga (Tom 12)");
             EXPECT_EQ(m.series_number, std::nullopt);
         }},
        {"only the volume marker", R"(<span class="d-none d-sm-block mt-1">Cykl: (tom  3)</span>)",
         [](const FetchedMetadata& m) {
             EXPECT_EQ(m.series_name, "");
             EXPECT_EQ(m.series_number, 3);
         }},
        {"page count as a string", R"(<script type="application/ld+json">{"numberOfPages": "320"}</script>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.page_count, std::nullopt); }},
        {"page count past 32 bits", R"(<script type="application/ld+json">{"numberOfPages": 4294967616}</script>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.page_count, std::nullopt) << "not its low 32 bits (320)"; }},
        {"page count past 64 bits", R"(<script type="application/ld+json">{"numberOfPages": 18446744073709551615}</script>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.page_count, std::nullopt); }},
        {"negative page count", R"(<script type="application/ld+json">{"numberOfPages": -320}</script>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.page_count, std::nullopt); }},
        {"page count with a fraction", R"(<script type="application/ld+json">{"numberOfPages": 320.0}</script>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.page_count, std::nullopt); }},
        {"language label without a value", R"(<dl><dt>Język:</dt></dl>)",
         [](const FetchedMetadata& m) { EXPECT_EQ(m.language, std::nullopt); }},
        {"an error page", "<html><body><h1>404</h1></body></html>",
         [](const FetchedMetadata& m) {
             EXPECT_EQ(m.provider, MetadataProvider::Lubimyczytac);
             EXPECT_FALSE(m.title || m.lubimyczytac_id);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(parse_book_page(c.html, "https://lc.example/ksiazki/x", origin));
    }
}

TEST(LubimyczytacPages, ResultCardsStayOnTheSite) {
    const std::string page = R"(<div id="ksiazkiPaginator">
      <div class="book-card"><a class="book-card__title" href="/ksiazka/1/a">A</a></div>
      <div class="book-card"><a class="book-card__title" href="https://lc.example/ksiazka/2/b">B</a></div>
      <div class="book-card"><a class="book-card__title" href="http://evil.example/ksiazka/3">C</a></div>
      <div class="book-card"><a class="book-card__title" href=".evil.example/ksiazka/4">D</a></div>
      <div class="book-card"><a class="book-card__title" href="https://lc.example@evil.example/x">E</a></div>
      <div class="book-card"><span class="book-card__title">no link</span></div>
      <div class="book-card"><a class="book-card__title" href="">empty</a></div>
    </div><div class="book-card"><a class="book-card__title" href="/ksiazka/9/outside">outside</a></div>)";
    EXPECT_EQ(parse_search_results(page, origin),
              (std::vector<std::string>{"https://lc.example/ksiazka/1/a", "https://lc.example/ksiazka/2/b"}));
    EXPECT_TRUE(parse_search_results("<html>no results</html>", origin).empty());
}

TEST(LubimyczytacPages, IsbnMatch) {
    FetchedMetadata m;
    m.isbn13 = "9788375780635";
    EXPECT_TRUE(matches_isbn(m, "978-83-7578-063-5"));
    EXPECT_FALSE(matches_isbn(m, " "));
    FetchedMetadata ten;
    ten.isbn10 = "837578063X";
    EXPECT_FALSE(matches_isbn(ten, "978-83-7578-063-5"));
    EXPECT_TRUE(matches_isbn(ten, "83-7578-063-X"));
    EXPECT_FALSE(matches_isbn(FetchedMetadata{}, "1"));
}

// ---- the provider against the loopback fixture --------------------------------------------

class LubimyczytacProviderTest : public ::testing::Test {
protected:
    void SetUp() override { server_.clear(); }
    static FixtureServer server_;
    runtime::Runtime rt_{1};
    ManualClock clock_;
};
FixtureServer LubimyczytacProviderTest::server_;

std::string results_page(const std::string& base, int cards) {
    std::string page = R"(<div id="ksiazkiPaginator">)";
    for (int i = 1; i <= cards; ++i) {
        const std::string href = i % 2 ? "/ksiazka/" + std::to_string(i) + "/t" : base + "/ksiazka/" + std::to_string(i) + "/t";
        page += R"(<div class="book-card"><a class="book-card__title" href=")" + href + R"(">x</a></div>)";
    }
    return page + "</div>";
}

std::string page_with_isbn(const std::string& isbn) {
    return R"(<meta property="books:isbn" content=")" + isbn + R"("><h1 class="book__title">T</h1>)";
}

TEST_F(LubimyczytacProviderTest, SearchEncodesThePhraseAndStopsAtTenCandidates) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/szukaj/ksiazki"}, {"body", results_page(server_.base(), 12)}});
    for (int i = 1; i <= 12; ++i) {
        server_.route({{"path", "/ksiazka/" + std::to_string(i) + "/t"}, {"body", page_with_isbn("978000000000" + std::to_string(i % 10))}});
    }
    LubimyczytacProvider provider(server_.endpoints(), clock_);
    FetchMetadataRequest request;
    request.title = "  Chłopi ";
    request.author = "Anna Nowak";
    const auto found = rt_.block_on(provider.search(BookQuery{}, request));
    ASSERT_EQ(found.size(), 10u);
    EXPECT_EQ(found[0].lubimyczytac_id, "1");
    EXPECT_EQ(found[9].lubimyczytac_id, "10");
    const auto sent = server_.requests();
    EXPECT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[0].at("raw_query"), "phrase=Ch%C5%82opi&author=Anna%20Nowak");
    EXPECT_EQ(testing::header_of(sent[0], "user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

    server_.clear();
    request.title = "   ";
    EXPECT_TRUE(rt_.block_on(provider.search(BookQuery{}, request)).empty());
    EXPECT_TRUE(server_.requests().empty());
    server_.route({{"path", "/szukaj/ksiazki"}, {"body", "<html></html>"}});
    request.title = "x";
    request.author = "";
    EXPECT_TRUE(rt_.block_on(provider.search(BookQuery{}, request)).empty());
    EXPECT_EQ(server_.requests().at(0).at("raw_query"), "phrase=x&author=");
}

TEST_F(LubimyczytacProviderTest, IsbnFilterAndFailedBookPages) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/szukaj/ksiazki"}, {"body", results_page(server_.base(), 4)}});
    server_.route({{"path", "/ksiazka/1/t"}, {"status", 404}, {"body", page_with_isbn("9788375780635")}});
    server_.route({{"path", "/ksiazka/2/t"}, {"reset_in_body", true}, {"body", "<html>"}});
    server_.route({{"path", "/ksiazka/3/t"}, {"body", page_with_isbn("837578063X")}});
    server_.route({{"path", "/ksiazka/4/t"}, {"body", page_with_isbn("978-83-7578-063-5")}});
    LogCapture logs;
    LubimyczytacProvider provider(server_.endpoints(), clock_);
    FetchMetadataRequest request;
    request.title = "Chłopi";
    request.isbn = "978-83-7578-063-5";
    const auto found = rt_.block_on(provider.search(BookQuery{}, request));
    ASSERT_EQ(found.size(), 1u) << "a 404 page is read like any other; 3 has only an ISBN-10; 4 has 17 characters";
    EXPECT_EQ(found[0].lubimyczytac_id, "1");
    const auto text = logs.all();
    EXPECT_NE(text.find("WARN Failed to parse LubimyCzytac detail url=" + server_.base() + "/ksiazka/2/t error=LubimyCzytac response error: "),
              std::string::npos) << text;
    EXPECT_TRUE(clock_.sleeps().empty()) << "a body failure is not retried";
}

TEST_F(LubimyczytacProviderTest, TransientFailuresAreRetriedThreeTimesWithGrowingPauses) {
    FOLIOARK_REQUIRE_FIXTURE(server_);
    server_.route({{"path", "/szukaj/ksiazki"}, {"reset", true}});
    LogCapture logs;
    LubimyczytacProvider provider(server_.endpoints(), clock_);
    FetchMetadataRequest request;
    request.title = "x";
    try {
        rt_.block_on(provider.search(BookQuery{}, request));
        ADD_FAILURE();
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload().rfind("LubimyCzytac: all 3 retries failed: ", 0), 0u) << e.payload();
    }
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 3000ms}));
    EXPECT_EQ(server_.requests().size(), 3u);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].rfind("WARN LubimyCzytac retry attempt=" + std::to_string(i + 1), 0), 0u) << lines[i];

    server_.clear();
    server_.route({{"path", "/szukaj/ksiazki"}, {"reset", true}, {"times", 1}});
    server_.route({{"path", "/szukaj/ksiazki"}, {"body", "<html></html>"}});
    EXPECT_TRUE(rt_.block_on(provider.search(BookQuery{}, request)).empty()) << "the second attempt succeeds";
    EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace folioark::metadata::providers::lubimyczytac
