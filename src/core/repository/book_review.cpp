/*
 * Stores and reads the reviews of a book through plain statements on the caller's connection. Rows
 * come back through BookReviewRow, and create reads its new row again by id, so the caller sees
 * what the database holds.
 */
#include "core/repository/book_review.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

BookReviewRow BookReviewRow::from_row(const db::Row& r) { return fields::decode_strict<BookReviewRow>(r); }

namespace book_review {

// SQLite sorts NULL below every value, so the descending order puts undated reviews at the end; id
// settles equal dates.
std::vector<BookReviewRow> find_for_book(db::Connection& c, std::int64_t book_id) {
    return c.fetch_all<BookReviewRow>("SELECT * FROM public_book_review WHERE book_id = ? ORDER BY date DESC, id DESC",
                                      book_id);
}

// The ORDER BY must stay identical to the one in find_for_book, or the ids no longer line up with
// its rows.
std::vector<std::int64_t> ids_for_book(db::Connection& c, std::int64_t book_id) {
    return c.fetch_all<std::int64_t>("SELECT id FROM public_book_review WHERE book_id = ? ORDER BY date DESC, id DESC", book_id);
}

std::optional<BookReviewRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<BookReviewRow>("SELECT * FROM public_book_review WHERE id = ?", id);
}

BookReviewRow create(db::Connection& c, const NewBookReview& r) {
    c.execute(
        "INSERT INTO public_book_review (book_id, metadata_provider, reviewer_name, title, rating, date, body, "
        "country, spoiler, followers_count, text_reviews_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.book_id, r.metadata_provider, r.reviewer_name, r.title, r.rating, r.date, r.body, r.country, r.spoiler,
        r.followers_count, r.text_reviews_count);
    // The last rowid belongs to the connection, so this must run on the inserting one, before any
    // other insert there.
    auto row = find_by_id(c, c.last_insert_rowid());
    if (!row) throw ApiError::internal("Review not found after insert");
    // The move spares a copy of the row's strings, since the optional is about to go.
    return std::move(*row);
}

// An unknown id deletes nothing, and the caller isn't told.
void remove(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM public_book_review WHERE id = ?", id); }

std::uint64_t delete_by_book_id(db::Connection& c, std::int64_t book_id) {
    return c.execute("DELETE FROM public_book_review WHERE book_id = ?", book_id);
}

}  // namespace book_review
}  // namespace folioark::core::repository
