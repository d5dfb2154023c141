#include "metadata/providers/douban/douban.hpp"
#include "metadata/providers/google/google_books.hpp"
#include "metadata/providers/lubimyczytac/lubimyczytac.hpp"
#include "metadata/providers/ranobedb/ranobedb.hpp"
#include "metadata/traits.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata {
namespace {

static_assert(MetadataParser<providers::google::GoogleBooksProvider>);
static_assert(MetadataParser<providers::douban::DoubanProvider>);
static_assert(MetadataParser<providers::lubimyczytac::LubimyczytacProvider>);
static_assert(MetadataParser<providers::ranobedb::RanobeDbProvider>);

TEST(MetadataParserFetch, DefaultTakesTheFirstCandidateRanobeDbFetchesTheFirstHitOnly) {
    testing::FixtureServer server;
    FOLIOARK_REQUIRE_FIXTURE(server);
    runtime::Runtime rt(1);
    testing::ManualClock clock;
    server.route({{"path", "/szukaj/ksiazki"}, {"body", R"(<div id="ksiazkiPaginator">
        <div class="book-card"><a class="book-card__title" href="/ksiazka/1/a">a</a></div>
        <div class="book-card"><a class="book-card__title" href="/ksiazka/2/b">b</a></div></div>)"}});
    server.route({{"path", "/ksiazka/1/a"}, {"body", R"(<h1 class="book__title">First</h1>)"}});
    server.route({{"path", "/ksiazka/2/b"}, {"body", R"(<h1 class="book__title">Second</h1>)"}});
    providers::lubimyczytac::LubimyczytacProvider lubimyczytac(server.endpoints(), clock);
    FetchMetadataRequest request;
    request.title = "x";
    const auto first = rt.block_on(fetch_metadata(lubimyczytac, BookQuery{}, request));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "First");
    request.title.reset();
    EXPECT_FALSE(rt.block_on(fetch_metadata(lubimyczytac, BookQuery{}, request)));

    server.clear();
    server.route({{"path", "/api/v0/books"}, {"body", R"({"books": [{"id": 3}, {"id": 4}]})"}});
    server.route({{"path", "/api/v0/book/3"}, {"status", 500}, {"body", "x"}});
    providers::ranobedb::RanobeDbProvider ranobedb(server.endpoints(), clock);
    BookQuery query;
    query.title = "t";
    EXPECT_FALSE(rt.block_on(fetch_metadata(ranobedb, query, {}))) << "the first hit's missing detail is the answer";
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace folioark::metadata
