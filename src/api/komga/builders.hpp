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
#include <map>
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

// The record of one series from its books (series order, at least one), in four batch reads.
KomgaSeriesDto build_series_dto(core::db::Connection& conn, std::string_view series_name,
                                std::span<const BookRow> books, std::int64_t library_id);

// The live books of the library whose series key equals `name_key` exactly and that the
// restrictions let through, in series order.
std::vector<BookRow> find_books_by_series_key(core::db::Connection& conn, std::int64_t library_id,
                                              std::string_view name_key,
                                              const core::query::ContentRestrictionFilter& restrictions);

// The same for many keys of one library: key -> books. `known_names`, when given, are every
// series name of the library's visible books (a listing already holds them); otherwise they
// are read first.
std::map<std::string, std::vector<BookRow>, std::less<>> find_books_by_series_keys(
    core::db::Connection& conn, std::int64_t library_id, std::span<const std::string> name_keys,
    const core::query::ContentRestrictionFilter& restrictions,
    std::optional<std::span<const std::string>> known_names = std::nullopt);

}  // namespace folioark::api::komga
