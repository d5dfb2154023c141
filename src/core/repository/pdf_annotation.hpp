#pragma once
// The PDF viewer's whole annotation document, one per user and book.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::repository {

struct PdfAnnotationRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string data;
    std::int64_t version = 0;
    std::string created_at;
    std::string updated_at;

    static constexpr auto columns() {
        using S = PdfAnnotationRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("data", &S::data),
            fields::column("version", &S::version),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static PdfAnnotationRow from_row(const db::Row& r);
};

namespace pdf_annotation {
std::optional<PdfAnnotationRow> find(db::Connection& c, std::int64_t book_id, std::int64_t user_id);
// Inserts the document or replaces the stored one (the version is stored as sent). The
// lookup and the write run in one transaction (unless the caller already holds one), so two
// first saves at once still leave one row: the table has no unique key to rely on.
void save(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view data, std::int64_t version);
void remove(db::Connection& c, std::int64_t book_id, std::int64_t user_id);
}  // namespace pdf_annotation

}  // namespace folioark::core::repository
