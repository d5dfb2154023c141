#pragma once
// One page of the author listing: authors filtered and sorted, each with how many of the
// user's visible books they have and how far the user has read them. The books that count are
// exactly those of the caller's BrowseContext (visible libraries, content restrictions, facets).

#include "core/db/connection.hpp"
#include "core/query/browse_model.hpp"
#include "core/repository/row_columns.hpp"
#include "core/repository/row_fields.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace folioark::core::query {

enum class AuthorReadState { AllRead, InProgress, SomeRead, NoneRead };
// "all-read", "in-progress", "some-read", "unread"; anything else is no filter.
std::optional<AuthorReadState> parse_author_read_state(std::string_view text);

struct AuthorListQuery {
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> min_books;
    std::optional<std::int64_t> max_books;
    std::optional<std::string> sort;  // "name", "addedOn", "matched", "bookCount", "lastReadTime"; "-" for descending
    std::optional<std::string> name;
    std::optional<std::string> category;
    std::optional<std::vector<std::int64_t>> include_ids;
    std::optional<std::vector<std::int64_t>> exclude_ids;
    std::int64_t offset = 0;
    std::int64_t limit = 20;
    bool include_empty = false;
    std::optional<bool> matched;
    std::optional<AuthorReadState> read_state;
};

struct AuthorSummaryRow {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> sort_name;
    std::optional<std::string> asin;
    std::int64_t book_count = 0;
    std::int64_t read_count = 0;
    std::int64_t reading_count = 0;
    std::int64_t series_count = 0;
    std::vector<std::int64_t> library_ids;
    std::optional<std::string> latest_added_on;
    std::optional<std::string> last_read_time;
    std::optional<double> avg_personal_rating;
    std::vector<std::string> categories;  // at most 10, most frequent first
};

struct AuthorListPage {
    std::vector<AuthorSummaryRow> authors;
    std::int64_t total = 0;
};

// One statistics row as read, before the fold.
struct AuthorStatsRow {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> sort_name;
    std::optional<std::string> asin;
    std::int64_t book_count = 0;
    std::int64_t read_count = 0;
    std::int64_t reading_count = 0;
    std::int64_t series_count = 0;
    std::optional<std::string> library_ids;
    std::optional<std::string> latest_added_on;
    std::optional<std::string> last_read_time;
    std::optional<double> avg_personal_rating;

    // GROUP_CONCAT of integers reads back as text, or as an integer for a single value.
    static std::optional<std::string> read_library_ids(const db::Row& r, std::string_view column);
    static constexpr auto columns() {
        using S = AuthorStatsRow;
        using repository::fields::column;
        return repository::fields::columns(
            column("id", &S::id), column("name", &S::name), column("sort_name", &S::sort_name),
            column("asin", &S::asin), column("book_count", &S::book_count),
            column("read_count", &S::read_count, repository::fields::or_empty<std::int64_t>),
            column("reading_count", &S::reading_count, repository::fields::or_empty<std::int64_t>),
            column("series_count", &S::series_count), column("library_ids", &S::library_ids, &S::read_library_ids),
            column("latest_added_on", &S::latest_added_on), column("last_read_time", &S::last_read_time),
            column("avg_personal_rating", &S::avg_personal_rating));
    }
    static AuthorStatsRow from_row(const db::Row& r);  // repository::fields::decode_strict
};

namespace book_aggregates {

// Whether the author has a book among those of `ctx` (visible libraries, content restrictions).
bool author_has_visible_book(db::Connection& conn, const BrowseContext& ctx, std::int64_t author_id);

// BadRequest "Unknown sort key: {}" before any statement for a sort outside the list.
AuthorListPage list_author_ids(db::Connection& conn, const BrowseContext& ctx, const AuthorListQuery& query);
// The same page as its ids alone, in page order, and the total; its summaries are read apart
// (author_summaries), a few at a time for an answer sent in pieces.
struct AuthorIdPage {
    std::vector<std::int64_t> ids;
    std::int64_t total = 0;
};
AuthorIdPage list_author_page_ids(db::Connection& conn, const BrowseContext& ctx, const AuthorListQuery& query);
// The summaries of `ids` over the books of `ctx`, in the order of `ids` (an author gone since is
// left out), with at most ten categories each.
std::vector<AuthorSummaryRow> author_summaries(db::Connection& conn, const BrowseContext& ctx,
                                               std::span<const std::int64_t> ids);
// One entry of the whole author list: the author, with its books among those of the context.
struct AuthorListRow {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> asin;
    std::int64_t book_count = 0;
    std::optional<std::string> sort_key;  // COALESCE(sort_name, name)
};
// Where a walk of the whole list stands: the last entry's sort key and id.
struct AuthorListCursor {
    std::optional<std::string> sort_key;
    std::int64_t id = 0;
};

// The whole author list, in the order of the sort key (sort name, else name, under NOCASE;
// equal keys by id), read a step at a time from the sort index: at most `count` entries after
// `after` (from the first when absent). `include_empty` lists the authors without a counted book
// too. Each step is a seek and a walk of its own entries; nothing sorts or holds the list.
std::vector<AuthorListRow> author_list_step(db::Connection& conn, const BrowseContext& ctx, bool include_empty,
                                            const std::optional<AuthorListCursor>& after, std::size_t count);
// How many entries the whole list has.
std::int64_t author_list_total(db::Connection& conn, const BrowseContext& ctx, bool include_empty);

// Rows by author id; "library_ids" split at "," keeping the pieces that read as integers.
std::unordered_map<std::int64_t, AuthorSummaryRow> author_rows_by_id(const std::vector<AuthorStatsRow>& rows);

}  // namespace book_aggregates
}  // namespace folioark::core::query
