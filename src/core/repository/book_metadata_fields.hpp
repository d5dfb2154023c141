#pragma once
// The book metadata field catalogue: every column of `book_metadata` and every lock column is
// declared once here. The row record and its decoder, the constant UPDATE texts, the bulk lock
// statement, the update payload and clear flags, the change tests and all_fields_locked are
// expanded from these two lists, so adding a column touches one line.
//
// FOLIOARK_BOOK_METADATA_FIELDS(F): F(column, camelKey, Kind, Lock, Clear, Extract), row order.
//   Kind     RequiredText | Text | Int32 | Real | Bool
//   Lock     L: guarded by `column_locked` and written by metadata updates; N: derived, no lock
//   Clear    C: the update's clear flags carry `column`; N: no clear flag
//   Extract  G: written from file metadata unless locked; U: written from file metadata whatever
//            the lock (provider ids and ratings); N: not written from file metadata
//
// FOLIOARK_BOOK_METADATA_LOCKS(X): X(lock_column, camelKey), the 47 lock columns in their
// stored order (the order of the bulk lock statement and of the update's lock flags).

#include <cstdint>
#include <optional>
#include <string>

#define FOLIOARK_BOOK_METADATA_FIELDS(F)                                            \
    F(title, title, RequiredText, L, C, G)                                          \
    F(subtitle, subtitle, Text, L, C, G)                                            \
    F(publisher, publisher, Text, L, C, G)                                          \
    F(published_date, publishedDate, Text, L, C, G)                                 \
    F(description, description, Text, L, C, G)                                      \
    F(isbn_13, isbn13, Text, L, C, G)                                               \
    F(isbn_10, isbn10, Text, L, C, G)                                               \
    F(page_count, pageCount, Int32, L, C, G)                                        \
    F(language, language, Text, L, C, G)                                            \
    F(rating, rating, Real, L, N, G)                                                \
    F(review_count, reviewCount, Int32, N, N, N)                                    \
    F(cover_updated_on, coverUpdatedOn, Text, N, N, N)                              \
    F(audiobook_cover_updated_on, audiobookCoverUpdatedOn, Text, N, N, N)           \
    F(series_name, seriesName, Text, L, C, G)                                       \
    F(series_number, seriesNumber, Real, L, C, G)                                   \
    F(series_total, seriesTotal, Int32, L, C, G)                                    \
    F(asin, asin, Text, L, C, G)                                                    \
    F(goodreads_id, goodreadsId, Text, L, C, U)                                     \
    F(hardcover_id, hardcoverId, Text, L, C, U)                                     \
    F(hardcover_book_id, hardcoverBookId, Text, L, C, U)                            \
    F(google_id, googleId, Text, L, C, U)                                           \
    F(comicvine_id, comicvineId, Text, L, C, U)                                     \
    F(lubimyczytac_id, lubimyczytacId, Text, L, C, U)                               \
    F(ranobedb_id, ranobedbId, Text, L, C, U)                                       \
    F(audible_id, audibleId, Text, L, C, N)                                         \
    F(amazon_rating, amazonRating, Real, L, C, U)                                   \
    F(amazon_review_count, amazonReviewCount, Int32, L, C, U)                       \
    F(goodreads_rating, goodreadsRating, Real, L, C, U)                             \
    F(goodreads_review_count, goodreadsReviewCount, Int32, L, C, U)                 \
    F(hardcover_rating, hardcoverRating, Real, L, C, U)                             \
    F(hardcover_review_count, hardcoverReviewCount, Int32, L, C, U)                 \
    F(lubimyczytac_rating, lubimyczytacRating, Real, L, C, U)                       \
    F(ranobedb_rating, ranobedbRating, Real, L, C, U)                               \
    F(audible_rating, audibleRating, Real, L, C, N)                                 \
    F(audible_review_count, audibleReviewCount, Int32, L, C, N)                     \
    F(douban_id, doubanId, Text, L, C, N)                                           \
    F(douban_rating, doubanRating, Real, L, C, N)                                   \
    F(douban_review_count, doubanReviewCount, Int32, L, C, N)                       \
    F(narrator, narrator, Text, L, C, G)                                            \
    F(abridged, abridged, Bool, L, C, N)                                            \
    F(age_rating, ageRating, Int32, L, C, G)                                        \
    F(content_rating, contentRating, Text, L, C, G)                                 \
    F(embedding_vector, embeddingVector, Text, N, N, N)                             \
    F(embedding_updated_at, embeddingUpdatedAt, Text, N, N, N)                      \
    F(search_text, searchText, Text, N, N, N)                                       \
    F(cover_palette, coverPalette, Text, N, N, N)

#define FOLIOARK_BOOK_METADATA_LOCKS(X)                               \
    X(title_locked, titleLocked)                                      \
    X(subtitle_locked, subtitleLocked)                                \
    X(publisher_locked, publisherLocked)                              \
    X(published_date_locked, publishedDateLocked)                     \
    X(description_locked, descriptionLocked)                          \
    X(isbn_13_locked, isbn13Locked)                                   \
    X(isbn_10_locked, isbn10Locked)                                   \
    X(page_count_locked, pageCountLocked)                             \
    X(language_locked, languageLocked)                                \
    X(rating_locked, ratingLocked)                                    \
    X(cover_locked, coverLocked)                                      \
    X(series_name_locked, seriesNameLocked)                           \
    X(series_number_locked, seriesNumberLocked)                       \
    X(series_total_locked, seriesTotalLocked)                         \
    X(authors_locked, authorsLocked)                                  \
    X(categories_locked, categoriesLocked)                            \
    X(tags_locked, tagsLocked)                                        \
    X(moods_locked, moodsLocked)                                      \
    X(asin_locked, asinLocked)                                        \
    X(narrator_locked, narratorLocked)                                \
    X(abridged_locked, abridgedLocked)                                \
    X(age_rating_locked, ageRatingLocked)                             \
    X(content_rating_locked, contentRatingLocked)                     \
    X(audiobook_cover_locked, audiobookCoverLocked)                   \
    X(douban_id_locked, doubanIdLocked)                               \
    X(douban_rating_locked, doubanRatingLocked)                       \
    X(douban_review_count_locked, doubanReviewCountLocked)            \
    X(reviews_locked, reviewsLocked)                                  \
    X(goodreads_id_locked, goodreadsIdLocked)                         \
    X(comicvine_id_locked, comicvineIdLocked)                         \
    X(hardcover_id_locked, hardcoverIdLocked)                         \
    X(hardcover_book_id_locked, hardcoverBookIdLocked)                \
    X(google_id_locked, googleIdLocked)                               \
    X(amazon_rating_locked, amazonRatingLocked)                       \
    X(amazon_review_count_locked, amazonReviewCountLocked)            \
    X(goodreads_rating_locked, goodreadsRatingLocked)                 \
    X(goodreads_review_count_locked, goodreadsReviewCountLocked)      \
    X(hardcover_rating_locked, hardcoverRatingLocked)                 \
    X(hardcover_review_count_locked, hardcoverReviewCountLocked)      \
    X(lubimyczytac_id_locked, lubimyczytacIdLocked)                   \
    X(lubimyczytac_rating_locked, lubimyczytacRatingLocked)           \
    X(ranobedb_id_locked, ranobedbIdLocked)                           \
    X(ranobedb_rating_locked, ranobedbRatingLocked)                   \
    X(audible_id_locked, audibleIdLocked)                             \
    X(audible_rating_locked, audibleRatingLocked)                     \
    X(audible_review_count_locked, audibleReviewCountLocked)          \
    X(external_url_locked, externalUrlLocked)

// Helpers that select on the catalogue's flags: FOLIOARK_BM_IF_<flag>(code).
#define FOLIOARK_BM_IF_L(...) __VA_ARGS__
#define FOLIOARK_BM_IF_C(...) __VA_ARGS__
#define FOLIOARK_BM_IF_G(...) __VA_ARGS__
#define FOLIOARK_BM_IF_U(...) __VA_ARGS__
#define FOLIOARK_BM_IF_N(...)
// Extract flag: G and U both mean "written from file metadata".
#define FOLIOARK_BM_EXTRACTED_G(...) __VA_ARGS__
#define FOLIOARK_BM_EXTRACTED_U(...) __VA_ARGS__
#define FOLIOARK_BM_EXTRACTED_N(...)
// The lock condition of the extracted write: only G carries one.
#define FOLIOARK_BM_GUARD_G(column) " AND " #column "_locked = 0"
#define FOLIOARK_BM_GUARD_U(column) ""
#define FOLIOARK_BM_GUARD_N(column) ""
// "Empty" in the fill-when-empty statement: NULL or '' for text, NULL for numbers and flags.
#define FOLIOARK_BM_EMPTY_RequiredText(column) "(" #column " IS NULL OR " #column " = '')"
#define FOLIOARK_BM_EMPTY_Text(column) "(" #column " IS NULL OR " #column " = '')"
#define FOLIOARK_BM_EMPTY_Int32(column) #column " IS NULL"
#define FOLIOARK_BM_EMPTY_Real(column) #column " IS NULL"
#define FOLIOARK_BM_EMPTY_Bool(column) #column " IS NULL"

namespace folioark::core::repository::book_metadata {

// Stored form of each kind in BookMetadataRow.
namespace row_type {
using RequiredText = std::string;
using Text = std::optional<std::string>;
using Int32 = std::optional<std::int32_t>;
using Real = std::optional<double>;
using Bool = std::optional<bool>;
}  // namespace row_type

// Incoming form of each kind in update and extracted records: absent or a value.
namespace value_type {
using RequiredText = std::optional<std::string>;
using Text = std::optional<std::string>;
using Int32 = std::optional<std::int32_t>;
using Real = std::optional<double>;
using Bool = std::optional<bool>;
}  // namespace value_type

inline constexpr int lock_column_count = 0
#define FOLIOARK_BM_COUNT(lock, camel) +1
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_COUNT)
#undef FOLIOARK_BM_COUNT
    ;
static_assert(lock_column_count == 47);

}  // namespace folioark::core::repository::book_metadata
