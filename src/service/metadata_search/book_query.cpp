/*
 * Builds the query handed to the metadata providers from stored book data, by two routes.
 * build_fetch_query works on rows its caller has already read, while load_search_context reads
 * everything itself through one connection and refuses an unknown book. Both go through copy_ids
 * and names_of, so a provider id added to copy_ids reaches both.
 */
#include "service/metadata_search/book_query.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"

namespace folioark::service::metadata_search {

namespace repo = core::repository;
using core::models::enums::BookFileType;

namespace {

void copy_ids(metadata::BookQuery& q, const repo::book_metadata::BookMetadataRow& row) {
    q.asin = row.asin;
    q.goodreads_id = row.goodreads_id;
    q.hardcover_id = row.hardcover_id;
    q.comicvine_id = row.comicvine_id;
    q.audible_id = row.audible_id;
    q.ranobedb_id = row.ranobedb_id;
    q.lubimyczytac_id = row.lubimyczytac_id;
    q.google_id = row.google_id;
}

// Rows without a name are skipped, so the result can be shorter than the input; the order of the
// rest is kept.
std::vector<std::string> names_of(const std::vector<repo::book_metadata::AuthorRow>& authors) {
    std::vector<std::string> names;
    names.reserve(authors.size());
    for (const auto& a : authors) {
        if (a.name) names.push_back(*a.name);
    }
    return names;
}

}  // namespace

metadata::BookQuery build_fetch_query(const repo::book_metadata::BookMetadataRow& row,
                                      const std::vector<repo::book_metadata::AuthorRow>& authors) {
    metadata::BookQuery q;
    q.authors = names_of(authors);
    q.title = row.title;
    // With only an ISBN-10 stored, that one is passed on as it stands, unconverted.
    q.isbn = row.isbn_13 ? row.isbn_13 : row.isbn_10;
    copy_ids(q, row);
    return q;
}

metadata::BookQuery load_search_context(core::db::Connection& conn, std::int64_t book_id) {
    if (!repo::book::find_by_id(conn, book_id)) {
        throw core::ApiError::not_found("Book " + std::to_string(book_id) + " not found");
    }
    metadata::BookQuery q;
    // Without a metadata row the title, ISBN and provider ids stay unset, and the query rests on
    // the file name and authors.
    if (const auto row = repo::book_metadata::find_by_book_id(conn, book_id)) {
        q.title = row->title;
        q.isbn = row->isbn_13;
        copy_ids(q, *row);
    }
    if (const auto file = repo::book_file::find_primary(conn, book_id)) {
        q.file_name = file->file_name;
        q.prefer_audiobook = file->book_type == BookFileType::Audiobook;
    }
    q.authors = names_of(repo::book_metadata::find_authors(conn, book_id));
    return q;
}

}  // namespace folioark::service::metadata_search
