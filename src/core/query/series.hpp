#pragma once
// The series listing: one row per distinct series name among the books of a browse request,
// with the user's reading counts over those books, and for the rows of one page their
// authors, categories and up to seven cover book ids. Everything counts only the books the
// request matches. A series is its exact stored name: names that differ in case are two.

#include "core/db/connection.hpp"
#include "core/query/browse_model.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query {

enum class SeriesSort { Name, AddedOn, BookCount, ReadCount, LastReadTime };
// "name", "addedOn", "bookCount", "readCount", "lastReadTime" (exact); else nothing.
std::optional<SeriesSort> parse_series_sort(std::string_view key);

struct SeriesListQuery {
    SeriesSort sort = SeriesSort::Name;
    bool descending = false;
    // Narrows by series name (trimmed; "%" and "_" match themselves); blank is none.
    std::optional<std::string> name_filter;
    std::int64_t offset = 0;
    std::int64_t limit = 40;
};

struct SeriesRow {
    std::string name;
    std::int64_t book_count = 0;
    std::int64_t read_count = 0;
    std::optional<std::string> statuses;  // the distinct statuses joined with ","
    std::optional<std::string> last_read_time;
    std::optional<std::string> added_on;
    std::vector<std::string> authors;     // ascending byte order
    std::vector<std::string> categories;  // ascending byte order
    std::vector<std::int64_t> cover_book_ids;
};

struct SeriesListPage {
    std::vector<SeriesRow> rows;
    std::int64_t total = 0;
};

inline constexpr std::size_t max_cover_book_ids = 7;

namespace book_aggregates {
// One page of the listing, each row with its figures: read a group at a time from the series
// index, by name a walk that stops after the page, by a figure one walk of every series holding
// its value and its place. Its rows' covers, authors and categories are read apart.
SeriesListPage list_series(db::Connection& conn, const BrowseContext& ctx, const SeriesListQuery& query);
// The covers, authors and categories of `rows` of the listing: at most seven covers, and at most
// 100 authors and 100 categories a series (as many as one book may carry), read a book at a time.
void fill_series_details(db::Connection& conn, const BrowseContext& ctx, const SeriesListQuery& query,
                         std::span<SeriesRow> rows);
}  // namespace book_aggregates

}  // namespace folioark::core::query
