#pragma once
// What a format processor found inside a book file. Plain data: absent means only that the
// file did not say; what a consumer keeps or replaces is the consumer's business.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::media::processor {

struct ExtractedMetadata {
    // Descriptive texts.
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;  // as written in the file, never parsed
    std::optional<std::string> language;
    std::optional<std::string> narrator;
    std::optional<std::string> content_rating;  // EVERYONE, TEEN, MATURE, ADULT or EXPLICIT

    // Identifiers of online catalogues.
    std::optional<std::string> isbn_10;
    std::optional<std::string> isbn_13;
    std::optional<std::string> asin;
    std::optional<std::string> google_id;
    std::optional<std::string> goodreads_id;
    std::optional<std::string> hardcover_id;
    std::optional<std::string> hardcover_book_id;
    std::optional<std::string> comicvine_id;
    std::optional<std::string> lubimyczytac_id;
    std::optional<std::string> ranobedb_id;

    // Series.
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;

    // Counts and ratings.
    std::optional<std::int32_t> page_count;
    std::optional<double> rating;
    std::optional<double> amazon_rating;
    std::optional<std::int32_t> amazon_review_count;
    std::optional<double> goodreads_rating;
    std::optional<std::int32_t> goodreads_review_count;
    std::optional<double> hardcover_rating;
    std::optional<std::int32_t> hardcover_review_count;
    std::optional<double> lubimyczytac_rating;
    std::optional<double> ranobedb_rating;
    std::optional<std::int32_t> age_rating;

    // Lists.
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;

    // Audio properties (audiobooks only).
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string> codec;
    std::optional<std::int32_t> chapter_count;
    std::optional<std::string> chapters_json;

    // Comic values (ComicInfo.xml only).
    std::optional<std::string> issue_number;
    std::optional<std::string> volume;
    std::optional<std::string> story_arc;
    std::optional<std::string> reading_direction;

    bool fixed_layout = false;

    bool operator==(const ExtractedMetadata&) const = default;
};

}  // namespace folioark::media::processor
