#pragma once
// The metadata match score: how completely a book is described, 0 to 100, from the weighted
// presence of 24 items. Callers always pass default_match_weights(); the weights setting that
// the web client edits is kept as an opaque value and never consulted here.

#include "core/db/database.hpp"

#include <cstdint>

namespace folioark::core::repository::book_metadata {

struct MetadataMatchWeights {
    std::uint32_t title = 10;
    std::uint32_t description = 10;
    std::uint32_t authors = 10;
    std::uint32_t categories = 10;
    std::uint32_t subtitle = 1;
    std::uint32_t publisher = 5;
    std::uint32_t isbn10 = 5;
    std::uint32_t cover_image = 5;
    std::uint32_t goodreads_rating = 4;
    std::uint32_t published_date = 3;
    std::uint32_t isbn13 = 3;
    std::uint32_t amazon_rating = 3;
    std::uint32_t series_name = 2;
    std::uint32_t series_number = 2;
    std::uint32_t language = 2;
    std::uint32_t amazon_review_count = 2;
    std::uint32_t goodreads_review_count = 2;
    std::uint32_t hardcover_rating = 2;
    std::uint32_t ranobedb_rating = 2;
    std::uint32_t audible_rating = 2;
    std::uint32_t page_count = 1;
    std::uint32_t series_total = 1;
    std::uint32_t hardcover_review_count = 1;
    std::uint32_t audible_review_count = 1;
};

inline const MetadataMatchWeights& default_match_weights() {
    static constexpr MetadataMatchWeights weights{};
    return weights;
}

// Throws NotFound "Book metadata for {id} not found" without a metadata row, and the
// row-not-found DatabaseError when the book row is gone at the cover read.
double compute_match_score(db::Connection& conn, std::int64_t book_id, const MetadataMatchWeights& weights);
// Computes the score and stores it with the current time as the book's metadata update time.
void record_match_score(db::Connection& conn, std::int64_t book_id, const MetadataMatchWeights& weights);


}  // namespace folioark::core::repository::book_metadata
