#pragma once
// Reads of the `book_metadata` row and of a book's author, category, tag and mood lists, for
// one book or for a page of books (one statement per kind whatever the page size).
//
// Each operation runs inside a caller's db.read / db.write / db.transaction. Failures are
// DatabaseError.

#include "core/db/database.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book_metadata_fields.hpp"
#include "core/repository/row_columns.hpp"
#include "core/repository/row_fields.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace folioark::core::repository::book_metadata {

// One row of `book_metadata`: 47 values, 47 lock flags, auto_book_search; decoded by column
// name, so every statement that fills it selects all columns.
struct BookMetadataRow {
    std::int64_t book_id = 0;
#define FOLIOARK_BM_MEMBER(column, camel, kind, lock, clear, extract) row_type::kind column{};
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_MEMBER)
#undef FOLIOARK_BM_MEMBER
#define FOLIOARK_BM_LOCK_MEMBER(lock, camel) bool lock = false;
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_LOCK_MEMBER)
#undef FOLIOARK_BM_LOCK_MEMBER
    bool auto_book_search = false;

    static BookMetadataRow from_row(const db::Row& r);
};

// True when all 47 lock flags of the row are set.
bool all_fields_locked(const BookMetadataRow& row);

// A category, tag or mood.
struct TermRow {
    std::int64_t id = 0;
    std::string name;
    bool operator==(const TermRow&) const = default;
    static constexpr auto columns() {
        using S = TermRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("name", &S::name, fields::or_empty<std::string>));
    }
    static TermRow from_row(const db::Row& r);
};

// An `author` row as linked to a book, decoded as the author repository reads it.
using AuthorRow = author::AuthorRow;

// The texts of one live book, as the recommendation task reads them.
struct BookTextRow {
    std::int64_t book_id = 0;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> series_name;
    static constexpr auto columns() {
        using S = BookTextRow;
        return fields::columns(
            fields::column("book_id", &S::book_id),
            fields::column("title", &S::title),
            fields::column("description", &S::description),
            fields::column("publisher", &S::publisher),
            fields::column("series_name", &S::series_name));
    }
    static BookTextRow from_row(const db::Row& r);
};

// The three kinds of named terms, each with its fixed tables. The table names come from
// this enum only, never from a request.
enum class TermKind { Category, Tag, Mood };
struct TermTables {
    const char* table;
    const char* mapping_table;
    const char* key_column;
};
const TermTables& term_tables(TermKind kind);

std::optional<BookMetadataRow> find_by_book_id(db::Connection& conn, std::int64_t book_id);
std::vector<AuthorRow> find_authors(db::Connection& conn, std::int64_t book_id);
std::vector<TermRow> find_categories(db::Connection& conn, std::int64_t book_id);
std::vector<TermRow> find_tags(db::Connection& conn, std::int64_t book_id);
std::vector<TermRow> find_moods(db::Connection& conn, std::int64_t book_id);

// Many books: flat lists in statement order (book id, then name); the entries of one book are
// adjacent. An empty id list returns at once without touching the database.
std::vector<BookMetadataRow> find_by_book_ids(db::Connection& conn, std::span<const std::int64_t> book_ids);
std::vector<std::pair<std::int64_t, AuthorRow>> find_authors_for_books(db::Connection& conn,
                                                                      std::span<const std::int64_t> book_ids);
std::vector<std::pair<std::int64_t, TermRow>> find_terms_for_books(db::Connection& conn, TermKind kind,
                                                                  std::span<const std::int64_t> book_ids);
std::vector<std::pair<std::int64_t, TermRow>> find_categories_for_books(db::Connection& conn,
                                                                       std::span<const std::int64_t> book_ids);
std::vector<std::pair<std::int64_t, TermRow>> find_tags_for_books(db::Connection& conn,
                                                                 std::span<const std::int64_t> book_ids);
std::vector<std::pair<std::int64_t, TermRow>> find_moods_for_books(db::Connection& conn,
                                                                  std::span<const std::int64_t> book_ids);

// Every book that is not soft-deleted.
std::vector<BookTextRow> find_live_book_texts(db::Connection& conn);

// Sets the title whatever its lock.
void set_title(db::Connection& writer, std::int64_t book_id, std::string_view title);
// Copies the descriptive fields, provider ids, ratings and audiobook facts of the source's row
// onto the target's (lock columns and covers stay as they are), and adds the source's
// authors, categories, tags and moods to the target. A source without a row changes nothing.
void copy_descriptive_fields(db::Connection& writer, std::int64_t target_book_id, std::int64_t source_book_id);

// The "Book metadata for {id} not found" error.
[[noreturn]] void throw_metadata_not_found(std::int64_t book_id);
// find_by_book_id, with a missing row thrown as that error.
BookMetadataRow get_by_book_id(db::Connection& conn, std::int64_t book_id);


}  // namespace folioark::core::repository::book_metadata
