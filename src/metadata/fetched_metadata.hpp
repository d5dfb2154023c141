#pragma once
// The records every metadata provider reads and fills: the book as the providers see it,
// the fetch request of the web client, and the candidate metadata with its public reviews.

#include "core/models/enums.hpp"
#include "metadata/fetched_chapter.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::metadata {

using core::models::enums::MetadataProvider;

// The book-side input of every provider search, filled from the stored book.
struct BookQuery {
    std::vector<std::string> authors;
    std::optional<std::string> title;
    std::optional<std::string> isbn;
    std::optional<std::string> asin;
    // The whole file name, extension included.
    std::optional<std::string> file_name;
    std::optional<std::string> goodreads_id;
    std::optional<std::string> hardcover_id;
    std::optional<std::string> comicvine_id;
    std::optional<std::string> audible_id;
    std::optional<std::string> ranobedb_id;
    std::optional<std::string> lubimyczytac_id;
    std::optional<std::string> google_id;
    bool prefer_audiobook = false;
};
using BookFetchQuery = BookQuery;

struct FetchMetadataRequest {
    std::optional<std::int64_t> book_id;
    std::vector<MetadataProvider> providers;
    std::optional<std::string> isbn;
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> asin;

    // Read only, never written back. In the array form only `providers` may be left out.
    static constexpr auto json_record() {
        using S = FetchMetadataRequest;
        using namespace json;
        return record("FetchMetadataRequest", optional("bookId", &S::book_id), defaulted("providers", &S::providers),
                      optional("isbn", &S::isbn), optional("title", &S::title), optional("author", &S::author),
                      optional("asin", &S::asin));
    }
};

struct FetchedReview {
    std::optional<std::string> reviewer_name;
    std::optional<std::string> title;
    std::optional<double> rating;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::optional<std::string> country;
    std::optional<bool> spoiler;
    std::optional<std::int32_t> followers_count;
    std::optional<std::int32_t> text_reviews_count;
    std::optional<std::string> metadata_provider;
};

// The audiobook part of a candidate: its running time and, when known, its chapters.
struct FetchedAudiobookMetadata {
    std::optional<std::int64_t> duration_ms;
    std::vector<FetchedAudiobookChapter> chapters;
    std::optional<std::string> duration;
};

struct FetchedComicCreator {
    std::string name;
    std::string role;
};

// The comic part of a candidate.
struct FetchedComicMetadata {
    std::optional<std::string> issue_number;
    std::optional<std::string> volume_name;
    std::optional<std::int32_t> volume_number;
    std::optional<std::string> story_arc;
    std::optional<std::int32_t> story_arc_number;
    std::optional<std::string> alternate_series;
    std::optional<std::string> alternate_issue;
    std::optional<std::string> imprint;
    std::optional<std::string> format;
    std::optional<bool> black_and_white;
    std::optional<bool> manga;
    std::optional<std::string> reading_direction;
    std::optional<std::string> web_link;
    std::optional<std::string> notes;
    std::vector<std::string> characters;
    std::vector<std::string> teams;
    std::vector<std::string> locations;
    std::vector<FetchedComicCreator> creators;
};

// One candidate; members named after their JSON keys. A fresh record has every optional
// absent and every list empty.
struct FetchedMetadata {
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> isbn13;
    std::optional<std::string> isbn10;
    std::optional<std::string> narrator;
    std::optional<bool> abridged;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> moods;
    std::vector<std::string> tags;
    std::optional<MetadataProvider> provider;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> external_url;
    std::optional<std::string> asin;
    std::optional<std::string> goodreads_id;
    std::optional<std::string> hardcover_id;
    std::optional<std::string> hardcover_book_id;
    std::optional<std::string> google_id;
    std::optional<std::string> comicvine_id;
    std::optional<std::string> lubimyczytac_id;
    std::optional<std::string> ranobedb_id;
    std::optional<std::string> audible_id;
    std::optional<std::string> douban_id;
    std::optional<double> amazon_rating;
    std::optional<std::int32_t> amazon_review_count;
    std::optional<double> goodreads_rating;
    std::optional<std::int32_t> goodreads_review_count;
    std::optional<double> hardcover_rating;
    std::optional<std::int32_t> hardcover_review_count;
    std::optional<double> douban_rating;
    std::optional<std::int32_t> douban_review_count;
    std::optional<double> lubimyczytac_rating;
    std::optional<double> ranobedb_rating;
    std::optional<double> audible_rating;
    std::optional<std::int32_t> audible_review_count;
    std::optional<std::int32_t> age_rating;
    std::optional<std::string> content_rating;
    std::vector<FetchedReview> book_reviews;
    std::optional<FetchedComicMetadata> comic_metadata;
    std::optional<FetchedAudiobookMetadata> audiobook_metadata;
};

}  // namespace folioark::metadata
