/*
 * Fixes the exact text that candidate_json writes for a metadata candidate, byte for byte,
 * including member order, number forms and escapes. Each test fills a few fields of a
 * FetchedMetadata and compares the whole output, so a member that should have been left out fails
 * the test as surely as a wrong value. Fields that are not set are omitted, while records and
 * numbers that are set are written even when they are empty or zero.
 */
#include "metadata/candidate_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace folioark::metadata {
namespace {

TEST(CandidateJson, EmptyCandidateAndNoCandidate) {
    EXPECT_EQ(candidate_json(FetchedMetadata{}), "{}");
    // No candidate at all is null, which a reader can tell from a candidate without data.
    EXPECT_EQ(candidate_json(std::optional<FetchedMetadata>{}), "null");
    FetchedMetadata only_title;
    only_title.title = "T";
    EXPECT_EQ(candidate_json(only_title), R"({"title":"T"})") << "an empty author list is left out";
}

TEST(CandidateJson, FloatForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a ".0" so that they still read as floating point. 1234567890123456.0 is
    // written out in full, while 1e16 switches to an exponent, with a plus sign when it is
    // positive. JSON has no NaN or infinity, so both become null instead of being left out.
    const Case cases[] = {
        {2.0, "2.0"},       {2.5, "2.5"},       {0.0, "0.0"},       {-3.0, "-3.0"},
        {1e16, "1e+16"},    {1.5e-6, "1.5e-6"}, {2.5e300, "2.5e+300"}, {0.00001, "0.00001"},
        {1234567890123456.0, "1234567890123456.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        FetchedMetadata m;
        m.amazon_rating = c.value;
        EXPECT_EQ(candidate_json(m), std::string(R"({"amazonRating":)") + c.text + "}") << c.text;
    }
}

TEST(CandidateJson, StringEscapes) {
    FetchedMetadata m;
    m.title = "a\"b\\c\nd\x01\x1f/é中";
    EXPECT_EQ(candidate_json(m), "{\"title\":\"a\\\"b\\\\c\\nd\\u0001\\u001f/é中\"}");
}

TEST(CandidateJson, MemberOrderAndNestedRecords) {
    // The fields are set in a different order from the expected text, since the writer alone
    // decides the order of the members.
    FetchedMetadata m;
    m.provider = MetadataProvider::GoodReads;
    m.title = "T";
    m.authors = {"A", "B"};
    m.series_number = 3.0;
    m.lubimyczytac_rating = 4.0;
    m.ranobedb_rating = 4.5;
    m.audible_review_count = 7;
    m.douban_id = "d";
    m.goodreads_id = "g";
    FetchedReview empty_review;
    FetchedReview review;
    review.rating = 4.0;
    review.spoiler = false;
    review.body = "b";
    // The second review has no data and must still appear as an empty object, so the list keeps
    // its length.
    m.book_reviews = {review, empty_review};
    FetchedComicMetadata comic;
    comic.issue_number = "1";
    // Creators write name and role in any case: the empty name stays as an empty string.
    comic.creators = {{"", "Writer"}, {"N", "Penciller"}};
    m.comic_metadata = comic;
    FetchedAudiobookMetadata audio;
    audio.duration = "1h";
    m.audiobook_metadata = audio;
    EXPECT_EQ(candidate_json(m),
              R"({"title":"T","seriesNumber":3.0,"authors":["A","B"],"provider":"GoodReads","goodreadsId":"g",)"
              R"("doubanId":"d","lubimyczytacRating":4.0,"ranobedbRating":4.5,"audibleReviewCount":7,)"
              R"("bookReviews":[{"rating":4.0,"body":"b","spoiler":false},{}],)"
              R"("comicMetadata":{"issueNumber":"1","creators":[{"name":"","role":"Writer"},{"name":"N","role":"Penciller"}]},)"
              R"("audiobookMetadata":{"duration":"1h"}})");
    FetchedAudiobookMetadata chapters;
    // Zero is a value: durationMs and startMs are both written. The empty comic record below
    // likewise appears as an empty object because it was set.
    chapters.duration_ms = 0;
    chapters.chapters = {{"One", 0, 10}};
    FetchedMetadata a;
    a.audiobook_metadata = chapters;
    a.comic_metadata = FetchedComicMetadata{};
    EXPECT_EQ(candidate_json(a), R"({"comicMetadata":{},"audiobookMetadata":{"durationMs":0,"chapters":[{"title":"One","startMs":0,"endMs":10}]}})");
}

}  // namespace
}  // namespace folioark::metadata
