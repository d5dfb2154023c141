#pragma once
// Book record assembly: the one way stored rows become the book records a viewing user sees.
//
//   build_book_dtos   many books, a fixed number of statements per kind of related row
//                     (id lists go out in chunks, so any length of list is taken)
//   load_book_dto     one live book by id, with the shelves the viewer may see but no reading
//                     state (NotFound "Book not found" for a missing or soft-deleted book)
//   load_book_details one book with the viewer's reading state and its comic metadata
//   assemble_book_dto the shared last step, for callers that loaded the parts themselves
//
// None of them checks access: the caller has filtered the books already. A user only ever
// sees public shelves and their own (an administrator included). The Connection& forms run
// inside the caller's db.read unit; the AppState forms are that unit. Database failures go up
// as DatabaseError.

#include "api/books/records.hpp"
#include "core/db/connection.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folioark::api {
struct AppState;
}

namespace folioark::api::books {

using core::repository::book::BookRow;

// Everything known about one book for one viewing user.
struct BookDtoParts {
    BookRow book;
    std::optional<core::repository::book_metadata::BookMetadataRow> metadata;
    std::optional<core::repository::UserBookProgressRow> progress;
    std::vector<core::repository::book_file::BookFileRow> files;  // ascending id
    std::string library_path;                                     // empty when the row is missing
    std::string library_name;                                     // empty when the row is missing
    std::vector<ShelfDto> shelves;
    std::vector<AuthorRefDto> authors;
    std::vector<NamedRefDto> categories;
    std::vector<NamedRefDto> tags;
    std::vector<NamedRefDto> moods;
    std::vector<core::repository::FileProgressWithBook> file_progress;
    std::optional<ComicMetadataDto> comic;
    std::optional<std::int32_t> personal_rating;
    std::optional<ReadStatus> read_status;
};

// Cannot fail: unreadable chapter lists and progress texts only leave their own value empty.
BookDto assemble_book_dto(BookDtoParts parts);

// One record per input book, in input order.
std::vector<BookDto> build_book_dtos(core::db::Connection& conn, std::span<const BookRow> books, std::int64_t user_id);
runtime::Task<std::vector<BookDto>> build_book_dtos(const AppState& state, std::vector<BookRow> books,
                                                    std::int64_t user_id);

BookDto load_book_dto(core::db::Connection& conn, std::int64_t book_id, std::int64_t user_id);
runtime::Task<BookDto> load_book_dto(const AppState& state, std::int64_t book_id, std::int64_t user_id);

// The record of GET /api/v1/books/{id}: with the viewer's read status, rating, progress and
// the comic metadata. NotFound "Book not found" for a missing or soft-deleted book.
BookDto load_book_details(core::db::Connection& conn, std::int64_t book_id, std::int64_t user_id);

// The card records of the books for one viewing user, in input order. `metadata` holds the two
// cover times; without a metadata row it is left out, unless `always_metadata` (the
// recommendations), which then gives both as null.
std::vector<BookCardDto> build_book_cards(core::db::Connection& conn, std::span<const BookRow> books,
                                          std::int64_t user_id, bool always_metadata = false);

// The four comic relation lists of one book.
ComicRelations comic_relations_queries(core::db::Connection& conn, std::int64_t book_id);

// The live books of the ids, ascending id, each once; any length of list.
std::vector<BookRow> find_books_by_ids(core::db::Connection& conn, std::span<const std::int64_t> book_ids);

// The rows whose library is in `library_ids` (the caller's libraries), in their order.
std::vector<BookRow> keep_books_in_libraries(std::vector<BookRow> books, const std::vector<std::int64_t>& library_ids);

}  // namespace folioark::api::books
