/*
 * Two shapes carry a review: NewBookReview goes into create without an id, and BookReviewRow comes
 * back with the one the database gave it. The functions in book_review take the caller's
 * connection and keep no state of their own, so several calls form one unit only if the caller
 * wraps them in a transaction.
 */
#pragma once
// Public reviews of a book fetched from metadata providers.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository {

// A stored review. Optional members keep an absent value apart from a real one: no rating is not a
// rating of 0, and an unset spoiler is not false.
struct BookReviewRow {
    std::int64_t id = 0;
    std::string metadata_provider;
    std::int64_t book_id = 0;
    std::optional<std::string> reviewer_name;
    std::optional<std::string> title;
    std::optional<double> rating;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::optional<std::string> country;
    std::optional<bool> spoiler;
    std::optional<std::int32_t> followers_count;
    std::optional<std::int32_t> text_reviews_count;

    // Pairs each column name with the member that holds it. A member added to the struct needs its
    // pair here, with the name spelled as in the table.
    static constexpr auto columns() {
        using S = BookReviewRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("metadata_provider", &S::metadata_provider),
            fields::column("book_id", &S::book_id),
            fields::column("reviewer_name", &S::reviewer_name),
            fields::column("title", &S::title),
            fields::column("rating", &S::rating),
            fields::column("date", &S::date),
            fields::column("body", &S::body),
            fields::column("country", &S::country),
            fields::column("spoiler", &S::spoiler),
            fields::column("followers_count", &S::followers_count),
            fields::column("text_reviews_count", &S::text_reviews_count));
    }
    static BookReviewRow from_row(const db::Row& r);
};

// The input of create: the members of BookReviewRow less its id. The default book_id of 0 is only
// a start value; the caller sets the real one.
struct NewBookReview {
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
};

namespace book_review {
// Newest date first, then higher id; undated reviews last.
std::vector<BookReviewRow> find_for_book(db::Connection& c, std::int64_t book_id);
// The ids of the same rows, in the same order.
std::vector<std::int64_t> ids_for_book(db::Connection& c, std::int64_t book_id);
// Empty when no review has this id.
std::optional<BookReviewRow> find_by_id(db::Connection& c, std::int64_t id);
// Throws ApiError::Internal "Review not found after insert".
BookReviewRow create(db::Connection& c, const NewBookReview& r);
void remove(db::Connection& c, std::int64_t id);
// Returns the number of reviews deleted, 0 when the book had none.
std::uint64_t delete_by_book_id(db::Connection& c, std::int64_t book_id);
}  // namespace book_review

}  // namespace folioark::core::repository
