#pragma once
// Bookmarks into an EPUB (cfi) or an audiobook (position and track). A user may hold
// several at one position.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::repository {

struct BookmarkRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::optional<std::string> cfi;
    std::optional<std::int64_t> position_ms;
    std::optional<std::int32_t> track_index;
    std::optional<std::string> title;
    std::optional<std::string> color;
    std::optional<std::string> notes;
    std::optional<std::int32_t> priority;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = BookmarkRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("cfi", &S::cfi),
            fields::column("position_ms", &S::position_ms),
            fields::column("track_index", &S::track_index),
            fields::column("title", &S::title),
            fields::column("color", &S::color),
            fields::column("notes", &S::notes),
            fields::column("priority", &S::priority),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static BookmarkRow from_row(const db::Row& r);
};

struct BookmarkFields {
    std::optional<std::string> cfi;
    std::optional<std::int64_t> position_ms;
    std::optional<std::int32_t> track_index;
    std::optional<std::string> title;
    std::optional<std::string> color;
    std::optional<std::string> notes;
    std::optional<std::int32_t> priority;
};

namespace bookmark {
// The ids of the user's bookmarks of the book: lowest priority first (none before all), then
// newest first. The list is read back row by row, never whole.
std::vector<std::int64_t> find_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id);
std::optional<BookmarkRow> find_by_id(db::Connection& c, std::int64_t id);
// Throws ApiError::Internal "Bookmark not found after insert".
BookmarkRow create(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const BookmarkFields& f);
// Present values replace stored ones; nothing can be cleared this way.
void update(db::Connection& c, std::int64_t user_id, const BookmarkFields& f, std::int64_t id);
void remove(db::Connection& c, std::int64_t id);
}  // namespace bookmark

}  // namespace folioark::core::repository
