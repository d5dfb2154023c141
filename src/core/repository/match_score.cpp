/*
 * Rates a book's metadata by adding the weights of the items that are present and dividing by the
 * sum of all weights. The facts come from the metadata row, the author and category lists and the
 * cover hash on the book row. Where an item has a lock, the lock alone counts as presence. The
 * recording function runs this calculation first and writes to the book only once it has
 * succeeded.
 */
#include "core/repository/match_score.hpp"

#include "core/repository/book_metadata.hpp"
#include "core/repository/book_metadata_search_text.hpp"

#include <algorithm>

namespace folioark::core::repository::book_metadata {

namespace {
// An empty string counts as missing, the same as no value.
bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }
}  // namespace

double compute_match_score(db::Connection& conn, std::int64_t book_id, const MetadataMatchWeights& w) {
    const BookMetadataRow row = get_by_book_id(conn, book_id);
    const bool has_authors = !find_authors(conn, book_id).empty();
    const bool has_categories = !find_categories(conn, book_id).empty();

    // This sum and the `add` calls below must cover the same items: a weight missing from the
    // calls would put 100 out of reach. The default weights sum to 89, so a book with just title,
    // description, authors and categories scores 40 / 89 * 100, about 44.9.
    const std::uint32_t total = w.title + w.description + w.authors + w.categories + w.subtitle + w.publisher + w.isbn10 +
                                w.cover_image + w.goodreads_rating + w.published_date + w.isbn13 + w.amazon_rating +
                                w.series_name + w.series_number + w.language + w.amazon_review_count +
                                w.goodreads_review_count + w.hardcover_rating + w.ranobedb_rating + w.audible_rating +
                                w.page_count + w.series_total + w.hardcover_review_count + w.audible_review_count;
    // Avoids dividing by zero. The reads above have already run, so a missing metadata row throws
    // even when all weights are 0.
    if (total == 0) return 0.0;

    std::uint32_t counted = 0;
    auto add = [&](bool present, std::uint32_t weight) {
        if (present) counted += weight;
    };
    // A locked field earns its weight even when it is empty, so a field someone has deliberately
    // left blank does not lower the score.
    add(row.title_locked || !row.title.empty(), w.title);
    add(row.description_locked || filled(row.description), w.description);
    add(row.subtitle_locked || filled(row.subtitle), w.subtitle);
    add(row.publisher_locked || filled(row.publisher), w.publisher);
    add(row.isbn_10_locked || filled(row.isbn_10), w.isbn10);
    add(row.published_date_locked || filled(row.published_date), w.published_date);
    add(row.isbn_13_locked || filled(row.isbn_13), w.isbn13);
    add(row.series_name_locked || filled(row.series_name), w.series_name);
    add(row.series_number_locked || row.series_number.has_value(), w.series_number);
    add(row.language_locked || filled(row.language), w.language);
    add(row.page_count_locked || row.page_count.has_value(), w.page_count);
    add(row.series_total_locked || row.series_total.has_value(), w.series_total);

    // The inner optional takes a NULL hash as no cover, while a missing book row is an error of
    // `fetch_one`.
    const auto cover_hash = conn.fetch_one<std::optional<std::string>>("SELECT book_cover_hash FROM book WHERE id = ?", book_id);
    add(row.cover_locked || cover_hash.has_value(), w.cover_image);
    // The ratings and review counts are tested without a lock, and by presence alone: a stored 0
    // earns the full weight.
    add(row.amazon_rating.has_value(), w.amazon_rating);
    add(row.amazon_review_count.has_value(), w.amazon_review_count);
    add(row.goodreads_rating.has_value(), w.goodreads_rating);
    add(row.goodreads_review_count.has_value(), w.goodreads_review_count);
    add(row.hardcover_rating.has_value(), w.hardcover_rating);
    add(row.hardcover_review_count.has_value(), w.hardcover_review_count);
    add(row.ranobedb_rating.has_value(), w.ranobedb_rating);
    add(row.audible_rating.has_value(), w.audible_rating);
    add(row.audible_review_count.has_value(), w.audible_review_count);
    add(row.authors_locked || has_authors, w.authors);
    add(row.categories_locked || has_categories, w.categories);

    // The casts come before the division because integer division would turn any partial score
    // into 0.
    return std::min(static_cast<double>(counted) / static_cast<double>(total) * 100.0, 100.0);
}

void record_match_score(db::Connection& conn, std::int64_t book_id, const MetadataMatchWeights& weights) {
    const double score = compute_match_score(conn, book_id, weights);
    // One statement sets both columns, so the time is renewed even when the score comes out
    // unchanged.
    conn.execute("UPDATE book SET metadata_match_score = ?, metadata_updated_at = ? WHERE id = ?", score,
                 rfc3339_utc(std::chrono::system_clock::now()), book_id);
}

}  // namespace folioark::core::repository::book_metadata
