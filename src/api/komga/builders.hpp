#pragma once
// The one place where catalogue rows become Komga records: books (with their media and
// metadata), series (computed from their books at request time) and the series lookup that
// turns a series id back into its books. All of it runs on a connection the caller holds, so
// a handler reads its rows in one trip; nothing here writes.
//
// The protocol knows nothing the catalogue lacks, so most Komga-specific fields carry fixed
// values: no read progress, one page per book, no links.

#include "api/komga/records.hpp"
#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::komga {

using core::repository::book::BookRow;
using core::repository::book_file::BookFileRow;
using core::repository::book_metadata::BookMetadataRow;

// The file that stands for the book: the first (by id) marked as the book itself, else the
// first file, else none. `files` in file-id order.
const BookFileRow* primary_file(std::span<const BookFileRow> files);
const BookFileRow* primary_file(std::span<const BookFileRow* const> files);

// "0 B", "512.0 KiB", "2.5 MiB" (one decimal, ties to even).
std::string size_text(std::int64_t size_bytes);

// What a series-books answer puts in every record in place of the book's own series.
struct SeriesOverride {
    std::string id;
    std::string title;
};

struct BookDtoInputs {
    const BookRow* book = nullptr;
    const BookMetadataRow* metadata = nullptr;
    const BookFileRow* file = nullptr;
    std::vector<std::string> authors;
    double number_source = 0;
    std::string series_id;
    std::string series_title;
    std::string timestamp;
};

KomgaBookDto build_book_dto(const BookDtoInputs& in);

// The records of `books` in order, from three batch reads; a book without metadata is left out
// but keeps its place in the numbering (positions count from `first_position` over `books`:
// a later batch of one list goes on from where the one before it ended).
std::vector<KomgaBookDto> build_book_dtos(core::db::Connection& conn, std::span<const BookRow> books,
                                          const std::optional<SeriesOverride>& series = std::nullopt,
                                          std::int64_t first_position = 1);

// The most distinct names a series record lists as its authors, its genres and its tags, each:
// as many as one book may carry. A series of more books lists the first it meets, its books
// taken by id, each book's names in their own order; a name is listed once (an author by name
// and role), however many books carry it.
inline constexpr std::size_t series_names_bound = 100;

// The record of one series from the ids of its books (series order, at least one): a handful of
// reads for the series, then three small reads a book until its lists are full. It holds the
// ids and the record, never the books' rows.
KomgaSeriesDto build_series_dto(core::db::Connection& conn, std::string_view series_name,
                                std::span<const std::int64_t> book_ids, std::int64_t library_id);

// The ids of the books of the series `key` of one library that the restrictions let through,
// in series order (every stored name that gives the key: Batman and batman).
std::vector<std::int64_t> series_book_ids_by_key(core::db::Connection& conn, std::int64_t library_id,
                                                 std::string_view key,
                                                 const core::query::ContentRestrictionFilter& restrictions);

}  // namespace folioark::api::komga
