// The per-field merge of provider candidates, on hand-made candidates: field switches,
// per-field provider orders, first-value-wins, and which name lists gather.

#include "service/metadata_refresh/field_merge.hpp"

#include "platform/json/read.hpp"

#include <gtest/gtest.h>

namespace folioark::service::metadata_refresh {
namespace {

using P = MetadataProvider;
using Names = std::optional<std::vector<std::string>>;

// Merges candidates from three providers under different option texts and checks which provider's
// value each field ends up with. Options are written as JSON and read the way the program reads
// them, context joins them with a provider order, and candidates builds the same input for every
// merge. The candidates overlap on purpose, with empty, zero, repeated and missing values, so that
// each rule of the merge changes a visible result.
MetadataRefreshOptions options(const std::string& json) { return json::read_json<MetadataRefreshOptions>(json); }

// Null options stand for no field settings at all. The context is given the pointer, so the
// options must outlive the merge. Google is in the default order but has no candidate.
MergeContext context(const MetadataRefreshOptions* o, std::vector<P> providers = {P::Hardcover, P::GoodReads, P::Google}) {
    return MergeContext{std::move(providers), o, default_order_only(o)};
}

// Douban has a candidate but is missing from the default order, so none of its values may show up
// in a default merge.
std::map<P, FetchedMetadata> candidates() {
    std::map<P, FetchedMetadata> c;
    auto& hardcover = c[P::Hardcover];
    hardcover.title = "";  // an empty text is a value
    // Zero is a value like any other here and must not be passed over as if the field were unset.
    hardcover.page_count = 0;
    hardcover.series_name = "Tide";
    hardcover.goodreads_id = "gr-from-hardcover";
    // The repeated X is dropped when the lists are gathered; the later "y" from GoodReads differs
    // from "Y" by case and stays.
    hardcover.authors = {"X", "Y", "X"};
    hardcover.categories = {"Fantasy"};
    auto& goodreads = c[P::GoodReads];
    goodreads.title = "Real Title";
    goodreads.series_number = 2;
    goodreads.goodreads_id = "gr-own";
    goodreads.authors = {"Y", "Z", "y"};
    goodreads.categories = {"Adventure"};
    goodreads.tags = {"t1"};
    goodreads.thumbnail_url = "http://img/gr.jpg";
    auto& douban = c[P::Douban];
    douban.title = "Douban";
    douban.douban_id = "d1";
    douban.douban_rating = 4.5;
    douban.abridged = true;
    return c;
}

// Single values come from the first provider in order that has one, while name lists add up: X, Y,
// X followed by Y, Z, y gives X, Y, Z, y.
TEST(FieldMerge, DefaultOrderTakesFirstValueAndGathersLists) {
    const auto p = merge_fetched_metadata(candidates(), context(nullptr));
    EXPECT_EQ(p.title, std::optional<std::string>("")) << "the first candidate's empty title wins";
    EXPECT_EQ(p.page_count, 0);
    EXPECT_EQ(p.series_name, "Tide");
    EXPECT_EQ(p.series_number, 2.0) << "the number may come from the next provider";
    // Order decides even for a provider's own id: Hardcover comes first, so its value beats the
    // one from GoodReads.
    EXPECT_EQ(p.goodreads_id, "gr-from-hardcover");
    EXPECT_EQ(p.authors, Names({"X", "Y", "Z", "y"})) << "gathered, exact repeats dropped, case kept";
    EXPECT_EQ(p.categories, Names({"Fantasy", "Adventure"}));
    EXPECT_EQ(p.tags, Names({"t1"}));
    // A list that no candidate supplies stays absent, which is not the same as an empty list.
    EXPECT_FALSE(p.moods) << "no candidate has moods";
    EXPECT_EQ(p.thumbnail_url, "http://img/gr.jpg");
    EXPECT_FALSE(p.douban_id);
    EXPECT_FALSE(p.douban_rating);
    EXPECT_FALSE(p.abridged);
    EXPECT_FALSE(p.rating);
    EXPECT_FALSE(p.title_locked);
    EXPECT_FALSE(p.comic_metadata);
}

TEST(FieldMerge, FieldOptionsAndSwitches) {
    struct Case {
        const char* why;
        std::string options;
        std::function<void(const core::repository::MetadataUpdatePayload&)> check;
    };
    // In the first case the title's order names only Google, which has no candidate, so the title
    // stays absent and does not fall back to Hardcover.
    const std::vector<Case> cases{
        {"a field's own order is the only one consulted", R"({"fieldOptions":{"title":{"p1":"Google"}}})",
         [](const auto& p) { EXPECT_FALSE(p.title); }},
        {"its own order is followed", R"({"fieldOptions":{"title":{"p1":"GoodReads","p2":"Hardcover"}}})",
         [](const auto& p) { EXPECT_EQ(p.title, "Real Title"); }},
        {"names in another case are no providers: default order", R"({"fieldOptions":{"title":{"p1":"goodreads"}}})",
         [](const auto& p) {
             // Had "goodreads" been accepted as a provider, the title would be "Real Title"; the
             // empty text shows that Hardcover still came first.
             EXPECT_EQ(p.title, "");
             EXPECT_EQ(p.authors, Names({"X", "Y", "Z", "y"})) << "still the default order everywhere";
         }},
        {"an entry under an unknown key stops the gathering", R"({"fieldOptions":{"nothing":{"p1":"Google"}}})",
         [](const auto& p) {
             // Once gathering stops, a list behaves like a single value: Hardcover's X, Y is taken
             // whole and nothing from GoodReads is added.
             EXPECT_EQ(p.authors, Names({"X", "Y"}));
             EXPECT_EQ(p.categories, Names({"Fantasy"}));
         }},
        {"mergeCategories keeps categories gathering",
         R"({"mergeCategories":true,"fieldOptions":{"nothing":{"p1":"Google"}}})",
         [](const auto& p) {
             EXPECT_EQ(p.categories, Names({"Fantasy", "Adventure"}));
             // One tag does not show gathering, since only GoodReads has tags; it shows that a
             // provider without any is passed over.
             EXPECT_EQ(p.tags, Names({"t1"}));
         }},
        {"a switched-off field stays absent; others still refresh", R"({"enabledFields":{"title":false,"cover":false}})",
         [](const auto& p) {
             EXPECT_FALSE(p.title);
             EXPECT_FALSE(p.thumbnail_url);
             EXPECT_EQ(p.series_name, "Tide");
         }},
        {"an empty switch map refreshes everything", R"({"enabledFields":{}})",
         [](const auto& p) { EXPECT_EQ(p.title, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Kept in a named variable because the context points to it during the merge.
        const auto o = options(c.options);
        c.check(merge_fetched_metadata(candidates(), context(&o)));
    }
}

// An empty map is valid input: the result is an update with its fields unset, not an error.
TEST(FieldMerge, NoCandidatesGiveAnEmptyUpdate) {
    const auto p = merge_fetched_metadata({}, context(nullptr));
    EXPECT_FALSE(p.title);
    EXPECT_FALSE(p.authors);
    EXPECT_FALSE(p.thumbnail_url);
}

}  // namespace
}  // namespace folioark::service::metadata_refresh
