#pragma once
// Highlights and annotations from the web reader ("WEB") or uploaded by a Kobo device
// ("KOBO", keyed by the device's own id). Ownership checks are the callers'.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct AnnotationRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::string text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;
    std::string created_at;
    std::string updated_at;
    std::string source;
    std::optional<std::string> external_id;
    std::optional<std::string> external_location;
    static constexpr auto columns() {
        using S = AnnotationRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("cfi", &S::cfi),
            fields::column("text", &S::text),
            fields::column("color", &S::color),
            fields::column("style", &S::style),
            fields::column("note", &S::note),
            fields::column("chapter_title", &S::chapter_title),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at),
            fields::column("source", &S::source),
            fields::column("external_id", &S::external_id),
            fields::column("external_location", &S::external_location));
    }

    static AnnotationRow from_row(const db::Row& r);
};

struct NewAnnotation {
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::string text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;
};

// Present values replace stored ones; absent ones keep them.
struct AnnotationChanges {
    std::optional<std::string> cfi;
    std::optional<std::string> text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;
};

struct ExternalAnnotation {
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::string text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::string source;
    std::string external_id;
    std::optional<std::string> external_location;
};

namespace annotation {
// The ids of the user's annotations of the book, newest first: the list is read back row by
// row (api/response/streamed_list.hpp), never whole.
std::vector<std::int64_t> find_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id);
std::optional<AnnotationRow> find_by_id(db::Connection& c, std::int64_t id);
// Throws ApiError::Internal "Annotation not found after insert".
AnnotationRow create(db::Connection& c, const NewAnnotation& a);
void update(db::Connection& c, std::int64_t user_id, const AnnotationChanges& changes, std::int64_t id);
void remove(db::Connection& c, std::int64_t id);
std::optional<AnnotationRow> find_by_external_id(db::Connection& c, std::int64_t user_id, std::string_view source,
                                                 std::string_view external_id);
void delete_by_external_id(db::Connection& c, std::int64_t user_id, std::string_view source,
                           std::string_view external_id);
// A repeated upload of one device annotation updates its row: book, text and note always,
// cfi only when non-empty, colour, style, chapter and location only when given. Throws
// ApiError::Internal "Annotation not found after upsert".
AnnotationRow upsert_external(db::Connection& c, const ExternalAnnotation& a);
}  // namespace annotation

}  // namespace folioark::core::repository
