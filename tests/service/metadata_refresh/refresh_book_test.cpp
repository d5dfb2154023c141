/*
 * Exercises two parts of a metadata refresh against real code: storing fetched reviews for a book,
 * and working out which providers are asked in which order. The review tests run on the fixture's
 * database, feeding a map of candidates keyed by provider and reading the stored rows back as one
 * string. The order tests need no database; they go from per-field choices to a provider list,
 * then pass that list through a registry built from settings.
 */
#include "service/metadata_refresh/refresh_book.hpp"

#include "core/repository/metadata_fixture.hpp"
#include "service/metadata_refresh/provider_order.hpp"

#include <gtest/gtest.h>

namespace folioark::service::metadata_refresh {
namespace {

using core::repository::testing::MetadataFixture;
using core::repository::testing::run;
using P = MetadataProvider;

// The 600-character reviewer name is longer than what gets stored: the tests read back a length of
// 512, so each stored review also proves the cut. Without a provider label of its own, a review is
// stored under the name of the provider it was collected from.
metadata::FetchedReview review(std::string body, std::optional<std::string> provider = std::nullopt) {
    metadata::FetchedReview r;
    r.body = std::move(body);
    r.metadata_provider = std::move(provider);
    r.reviewer_name = std::string(600, 'x');
    r.spoiler = false;
    return r;
}

class PublicReviews : public ::testing::Test, public MetadataFixture {
protected:
    // Gives one "provider:body:name length;" entry per stored review, in insertion order. COALESCE
    // matters because joining NULL with || makes the whole string NULL in SQLite; a row without a
    // reviewer name reads as "Old:old:;".
    std::string bodies() {
        const auto rows = run(db.read([&](core::db::Connection& c) {
            return c.fetch_all<std::string>(
                "SELECT metadata_provider || ':' || body || ':' || COALESCE(length(reviewer_name), '') FROM public_book_review "
                "WHERE book_id = ? ORDER BY id",
                book);
        }));
        std::string out;
        for (const auto& r : rows) out += r + ";";
        return out;
    }
    // Base classes are built before members, so the fixture is ready when this adds the book.
    std::int64_t book = add_book("T");
};

TEST_F(PublicReviews, ReplacedInProviderOrderUnlessLockedOrNoneCame) {
    write("INSERT INTO public_book_review (book_id, metadata_provider, body) VALUES (" + std::to_string(book) + ", 'Old', 'old')");
    CandidateMap none;
    run(persist_public_reviews(db, book, {P::Google}, none));
    EXPECT_EQ(bodies(), "Old:old:;") << "nothing collected: the stored reviews stay";

    CandidateMap candidates;
    candidates[P::Amazon].book_reviews = {review("a1"), review("a2", "Own label")};
    candidates[P::Douban].book_reviews = {review("d1")};
    // The provider list sets the order, not the map. Google has no candidates and adds nothing,
    // and the earlier 'Old' row is replaced.
    run(persist_public_reviews(db, book, {P::Douban, P::Google, P::Amazon}, candidates));
    EXPECT_EQ(bodies(), "Douban:d1:512;Amazon:a1:512;Own label:a2:512;");

    write("UPDATE book_metadata SET reviews_locked = 1 WHERE book_id = " + std::to_string(book));
    // A new review is offered so that an unchanged result can only come from the lock.
    candidates[P::Douban].book_reviews = {review("new")};
    run(persist_public_reviews(db, book, {P::Douban}, candidates));
    EXPECT_EQ(bodies(), "Douban:d1:512;Amazon:a1:512;Own label:a2:512;");
}

TEST(ProviderOrder, FieldOptionsSlotMajorByFieldName) {
    core::models::MetadataRefreshOptions o;
    EXPECT_TRUE(field_option_providers(o).empty());
    o.field_options = std::map<std::string, core::models::FieldProvider>{};
    (*o.field_options)["title"] = {"Google", "Amazon", std::nullopt, std::nullopt};
    (*o.field_options)["authors"] = {"Hardcover", std::nullopt, std::nullopt, std::nullopt};
    (*o.field_options)["publisher"] = {"nobody", "Douban", "google", "Google"};
    (*o.field_options)["tags"] = {"Audible", std::nullopt, std::nullopt, std::nullopt};
    o.enabled_fields = std::map<std::string, bool>{{"tags", false}, {"title", true}};
    // First slots by field name: authors gives Hardcover, publisher's "nobody" is no known
    // provider, tags is switched off, title gives Google. Second slots give Douban, then Amazon.
    // The later "google" and "Google" add no second entry. Fields missing from the switch map,
    // such as authors, still count.
    EXPECT_EQ(field_option_providers(o), (std::vector<P>{P::Hardcover, P::Google, P::Douban, P::Amazon}))
        << "every first choice before any second, fields by name";
    o.enabled_fields = std::map<std::string, bool>{};
    EXPECT_EQ(field_option_providers(o), (std::vector<P>{P::Hardcover, P::Audible, P::Google, P::Douban, P::Amazon}))
        << "an empty switch map switches nothing off";

    config::MetadataConfig config;
    config.endpoints.goodreads_graphql = "https://graphql.example/graphql";
    const auto registry =
        metadata::provider_registry::build_providers(config, metadata::MetadataProviderSettings::parse(R"({"hardcover": {"apiKey": "t"}})"));
    EXPECT_EQ(provider_order(o, registry), (std::vector<P>{P::Hardcover, P::Audible, P::Google, P::Douban, P::Amazon}));
    core::models::MetadataRefreshOptions plain;
    EXPECT_EQ(provider_order(plain, registry),
              (std::vector<P>{P::Google, P::Hardcover, P::Amazon, P::GoodReads, P::Audible, P::Lubimyczytac, P::Ranobedb, P::Douban}))
        << "the default order without ComicVine, which has no key";
    plain.providers = {P::Comicvine, P::Douban, P::Douban};
    // An explicit list is filtered by the registry but keeps its repeats, unlike the list made
    // from field options.
    EXPECT_EQ(provider_order(plain, registry), (std::vector<P>{P::Douban, P::Douban}));
}

}  // namespace
}  // namespace folioark::service::metadata_refresh
