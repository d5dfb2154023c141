/*
 * Carries one review from its typed members to the JSON names in json_record, the one place where
 * the two are tied together.
 */
#pragma once
// One stored public review as the web client reads it.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::book_reviews {

// The three plain members are the ones json_record lists as required; the std::optional ones are
// listed as optional, so a value the provider did not give stays distinct from zero or an empty
// text.
struct BookReviewDto {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string metadata_provider;
    std::optional<std::string> reviewer_name;
    std::optional<std::string> title;
    std::optional<double> rating;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::optional<std::string> country;
    std::optional<bool> spoiler;
    std::optional<std::int32_t> followers_count;
    std::optional<std::int32_t> text_reviews_count;

    static constexpr auto json_record() {
        using S = BookReviewDto;
        using namespace json;
        // A member added to the struct must be listed here too, or the record does not know it.
        return record("BookReviewDto", required("id", &S::id), required("bookId", &S::book_id),
                      required("metadataProvider", &S::metadata_provider), optional("reviewerName", &S::reviewer_name),
                      optional("title", &S::title), optional("rating", &S::rating), optional("date", &S::date),
                      optional("body", &S::body), optional("country", &S::country), optional("spoiler", &S::spoiler),
                      optional("followersCount", &S::followers_count),
                      optional("textReviewsCount", &S::text_reviews_count));
    }
};

}  // namespace folioark::api::book_reviews
