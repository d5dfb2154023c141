#pragma once
// A further file of an existing book (another format or a supplementary file), and moving a
// book between libraries and library paths. The routes decode the request and check the
// caller's access; what follows (the rows, the payload, the metadata the new file brings,
// the renamed locations) is here.

#include "core/db/database.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/ingest/ingest.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::book_files {

// 404 "Library not found"; 400 "Format {} is not allowed in library "{}" (allowed: {})".
runtime::Task<void> ensure_format_allowed(const core::db::Database& db, std::int64_t library_id, std::string book_type);

// One further file, its name already checked.
struct NewBookFile {
    std::int64_t book_id = 0;
    std::string file_name;
    std::string extension;  // lower-cased
    bool is_book = false;
    std::optional<std::string> requested_type;  // as sent, any case
    std::optional<std::string> extension_type;  // the book type the extension gives, if any
    std::optional<std::string> description;
    // Whose file work reading a book file is: the uploader's share, stopped when their client leaves.
    runtime::FileWorkFor requester{};
};

struct AddedBookFile {
    std::int64_t id = 0;
    std::string file_name;
    std::string book_type;
    std::optional<std::int64_t> file_size_kb;
};

// 404 "Book not found"; 400 "Unsupported book type: {}", a format the library refuses, or a
// duplicate of a catalogued file. A book file also brings its metadata (the locked fields
// and relations stay) and its cover. A row whose payload could not be stored is taken back
// out, so the book never lists a file it does not have. The spool file stays with the caller.
runtime::Task<AddedBookFile> add_file_to_book(const ingest::IngestServices& services, const ingest::SpooledFile& spooled,
                                              const NewBookFile& file);

struct BookMove {
    std::int64_t book_id = 0;
    std::int64_t target_library_id = 0;
    std::int64_t target_library_path_id = 0;
};

struct MovedBook {
    bool skipped = false;  // a book without files that is not physical stays where it is
    std::int64_t old_library_id = 0;
};

// 404 "Library path {} not found", "Book {} not found"; 400 "Library path {} does not belong
// to library {}". The book's files take their names and folders from the target library's
// naming pattern; the book and its files change in one transaction.
runtime::Task<MovedBook> move_book(const core::db::Database& db, BookMove move);

}  // namespace folioark::service::book_files
