#pragma once
// A catalogue of a hundred thousand books grown with plain SQL over a migrated database file,
// as a benchmark fixture would: three libraries, twenty thousand authors, five thousand
// series with gaps in their numbers, two thousand categories, five hundred tags, one file per
// book, content restrictions of a restricted member, and one reader with twenty thousand
// progress rows, fifty thousand highlights and two hundred thousand reading sessions.
//
// The books the caller imported for real before (any rows already in `book`) stay as they
// are; the grown rows follow them. The users are the caller's (their account and permission
// rows, made through the application): the fixture only gives them libraries and history.
//
//   LargeCatalogueUsers users{.reader_id = reader, .restricted_id = restricted, .other_ids = {other}};
//   const LargeCatalogue made = grow_large_catalogue(app.dir() / "folioark.db", users);
//
// Nothing else may write to the file while it grows (the server's writer waits on the lock).
// Every figure is a pure function of the sizes, so two runs make the same file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace folioark::testing {

struct LargeCatalogueSize {
    std::int64_t books = 100'000;
    std::int64_t authors = 20'000;
    std::int64_t series = 5'000;
    std::int64_t categories = 2'000;
    std::int64_t tags = 500;
    std::int64_t libraries = 3;
    // The reader's history.
    std::int64_t progress_rows = 20'000;
    std::int64_t highlights = 50'000;
    std::int64_t reading_sessions = 200'000;
};

struct LargeCatalogueUsers {
    // Given every library and the whole history; 0 for none.
    std::int64_t reader_id = 0;
    // Given every library and the content restrictions; 0 for none.
    std::int64_t restricted_id = 0;
    // Given every library and nothing else (another user who signs in and reads a page).
    std::vector<std::int64_t> other_ids;
};

struct LargeCatalogue {
    std::vector<std::int64_t> library_ids;
    // The grown books are first_book .. last_book; every one has metadata and one EPUB file row
    // (whose file does not exist: they are rows, not files).
    std::int64_t first_book = 0;
    std::int64_t last_book = 0;
    // A magic shelf of the reader whose rule is over series (gaps), and a shelf of the reader
    // holding every hundredth grown book.
    std::int64_t series_magic_shelf_id = 0;
    std::int64_t shelf_id = 0;
    // A series name with gaps in its numbers, an author id with books and a category name.
    std::string series_name;
    std::int64_t author_id = 0;
    std::string category_name;
};

// Grows the catalogue in the migrated database file at `db_path`. Throws std::runtime_error
// with SQLite's text when a statement fails (the file is then left as it was).
LargeCatalogue grow_large_catalogue(const std::filesystem::path& db_path, const LargeCatalogueUsers& users,
                                    const LargeCatalogueSize& size = {});

}  // namespace folioark::testing
