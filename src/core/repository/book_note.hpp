#pragma once
// Simple per-book notes (`book_notes`) and notes anchored at a position with the selected
// text (`book_notes_v2`).

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct BookNoteRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::optional<std::string> title;
    std::string content;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = BookNoteRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("title", &S::title),
            fields::column("content", &S::content),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static BookNoteRow from_row(const db::Row& r);
};

struct BookNoteV2Row {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::optional<std::string> selected_text;
    std::string note_content;
    std::optional<std::string> color;
    std::optional<std::string> chapter_title;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = BookNoteV2Row;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("cfi", &S::cfi),
            fields::column("selected_text", &S::selected_text),
            fields::column("note_content", &S::note_content),
            fields::column("color", &S::color),
            fields::column("chapter_title", &S::chapter_title),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static BookNoteV2Row from_row(const db::Row& r);
};

struct NewBookNoteV2 {
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::optional<std::string> selected_text;
    std::string note_content;
    std::optional<std::string> color;
    std::optional<std::string> chapter_title;
};

struct BookNoteV2Changes {
    std::optional<std::string> cfi;
    std::optional<std::string> selected_text;
    std::optional<std::string> note_content;
    std::optional<std::string> color;
    std::optional<std::string> chapter_title;
};

namespace book_note {
// The ids of the user's notes of the book, most recently changed first; read back row by row.
std::vector<std::int64_t> find_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id);
std::optional<BookNoteRow> find_by_id(db::Connection& c, std::int64_t id);
// Throws ApiError::Internal "BookNote not found after insert".
BookNoteRow create(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                   const std::optional<std::string>& title, std::string_view content);
// Sets both columns: an absent title clears the stored one.
void update(db::Connection& c, std::int64_t user_id, const std::optional<std::string>& title, std::string_view content,
            std::int64_t id);
void remove(db::Connection& c, std::int64_t id);

// The ids of the user's notes of the book, newest first; read back row by row.
std::vector<std::int64_t> find_v2_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id);
std::optional<BookNoteV2Row> find_v2_by_id(db::Connection& c, std::int64_t id);
// Throws ApiError::Internal "BookNoteV2 not found after insert".
BookNoteV2Row create_v2(db::Connection& c, const NewBookNoteV2& n);
// Present values replace stored ones.
void update_v2(db::Connection& c, std::int64_t user_id, const BookNoteV2Changes& ch, std::int64_t id);
void remove_v2(db::Connection& c, std::int64_t id);
}  // namespace book_note

}  // namespace folioark::core::repository
