#pragma once
// Awards a book has won; (book, name, category, date) is unique.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct BookAwardRow {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string name;
    std::string awarded_at;
    std::string category;
    std::string designation;

    static constexpr auto columns() {
        using S = BookAwardRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("book_id", &S::book_id),
            fields::column("name", &S::name),
            fields::column("awarded_at", &S::awarded_at),
            fields::column("category", &S::category),
            fields::column("designation", &S::designation));
    }
    static BookAwardRow from_row(const db::Row& r);
};

namespace book_award {
// Most recent first, then by name.
std::vector<BookAwardRow> find_for_book(db::Connection& c, std::int64_t book_id);
// The ids of the same rows, in the same order.
std::vector<std::int64_t> ids_for_book(db::Connection& c, std::int64_t book_id);
std::optional<BookAwardRow> find_by_id(db::Connection& c, std::int64_t id);
// Throws ApiError::Internal "Award not found after insert".
BookAwardRow create(db::Connection& c, std::int64_t book_id, std::string_view name, std::string_view awarded_at,
                    std::string_view category, std::string_view designation);
void remove(db::Connection& c, std::int64_t id);
// Only when the award belongs to that book; whether a row went.
bool remove_for_book(db::Connection& c, std::int64_t book_id, std::int64_t id);
}  // namespace book_award

}  // namespace folioark::core::repository
