#pragma once
// Physical books: catalogue entries for books that exist on paper only, a book row flagged
// physical with its metadata, authors and categories and no files.

#include "service/core_names.hpp"

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::books {

struct NewPhysicalBook {
    std::int64_t library_id = 0;
    std::string title;
    std::optional<std::string> isbn;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> language;
    std::optional<std::int32_t> page_count;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::string> thumbnail_url;  // the cover, fetched by the caller once the book exists
};

// The new book's rows, on the library's first path; runs inside the caller's transaction so
// that a failure half-way leaves no book behind. 400 "Library has no paths configured".
std::int64_t insert_physical_book(db::Connection& c, const NewPhysicalBook& book);

}  // namespace folioark::service::books
