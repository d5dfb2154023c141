/*
 * Grows a big catalogue of rows inside one SQLite transaction, so a failure part way rolls the
 * whole growth back. A temporary table of integers drives the bulk inserts: row i of that table
 * becomes book i, author i, highlight i and so on, with its columns computed from i.
 * grow_large_catalogue first makes the libraries and reads the highest ids in use, then puts those
 * offsets and the sizes into the SQL templates through fill and runs them with exec. Library
 * access, restrictions and the reader's history come after the books, because they refer to rows
 * made before them.
 */
#include "support/large_catalogue.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace folioark::testing {

namespace {

using Handle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// Runs one or more statements separated by semicolons and stops at the first that fails. Those
// before it have taken effect by then, so undoing them is left to the transaction of the caller.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied into the string before it is freed.
        // Freeing null does nothing.
        std::string text = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        // A filled template runs to thousands of characters, hence the cut. The excerpt shows the
        // start of the batch, which need not be the statement that failed.
        throw std::runtime_error("large catalogue: " + text + " in: " + sql.substr(0, 200));
    }
}

// Reads the first column of the first row as an integer; no row gives 0, as does a NULL.
std::int64_t scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("large catalogue: ") + sqlite3_errmsg(db));
    }
    std::int64_t out = 0;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
    // A statement left open would make sqlite3_close refuse to close the connection, so it is
    // finalized before the value is returned.
    sqlite3_finalize(stmt);
    return out;
}

// Gives digits with at most a leading minus, so the result can be joined into SQL without quotes.
std::string n(std::int64_t v) { return std::to_string(v); }

using Values = std::vector<std::pair<std::string, std::string>>;

// Replaces every "{name}" of `sql` by its value.
std::string fill(std::string sql, const Values& values) {
    for (const auto& [name, value] : values) {
        // Both braces belong to the mark, so {A} does not match inside {A0}, nor {L} inside
        // {LIB0}. A name that the text does not use changes nothing, which lets one list serve
        // several templates; a mark without a value stays in the text and SQLite rejects it.
        const std::string mark = "{" + name + "}";
        // The search goes on behind the inserted value, so a value that held its own mark would
        // not loop for ever. With B = 12, "{B} + 1 + i" becomes "12 + 1 + i".
        for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + value.size())) {
            sql.replace(at, mark.size(), value);
        }
    }
    return sql;
}

// Every tenth book stands alone; the others fall into {S} series. A third of the series
// number only even positions (gaps), and some numbers are halves.
constexpr const char* catalogue_sql =
    "INSERT INTO book (id, library_id, library_path_id, added_on, book_cover_hash) "
    "  SELECT {B} + 1 + i, {LIB0} + i % {L}, {PATH0} + i % {L}, "
    "         strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 613, 'unixepoch'), printf('h%06d', i) "
    "  FROM temp.seq WHERE i < {N};"
    "INSERT INTO book_metadata (book_id, title, subtitle, publisher, published_date, description, isbn_13, "
    "  page_count, language, rating, series_name, series_number, series_total, age_rating, content_rating, "
    "  search_text) "
    "  SELECT {B} + 1 + i, "
    "    printf('%s %s %d', CASE i % 7 WHEN 0 THEN 'The' WHEN 1 THEN 'A' WHEN 2 THEN 'Night' WHEN 3 THEN 'Winter' "
    "      WHEN 4 THEN 'Silver' WHEN 5 THEN 'Quiet' ELSE 'Last' END, "
    "      CASE i % 5 WHEN 0 THEN 'River' WHEN 1 THEN 'Mountain' WHEN 2 THEN 'Garden' WHEN 3 THEN 'Harbor' "
    "      ELSE 'Lantern' END, i), "
    "    CASE WHEN i % 3 = 0 THEN printf('Part %d', i % 40) END, printf('Publisher %03d', i % 300), "
    "    printf('%04d-%02d-%02d', 1900 + i % 125, 1 + i % 12, 1 + i % 28), "
    "    printf('Description of book %d, a story of rivers and lanterns.', i), printf('978%010d', i), "
    "    50 + i % 900, CASE i % 4 WHEN 0 THEN 'en' WHEN 1 THEN 'de' WHEN 2 THEN 'fr' ELSE 'ja' END, "
    "    CASE WHEN i % 6 = 0 THEN NULL ELSE 1 + (i % 9) * 0.5 END, "
    "    CASE WHEN i % 10 <> 0 THEN printf('Series %04d', i % {S}) END, "
    "    CASE WHEN i % 10 = 0 THEN NULL "
    "         WHEN (i % {S}) % 3 = 0 THEN 2.0 * (1 + i / {S}) "
    "         WHEN i % 97 = 0 THEN 0.5 + i / {S} ELSE 1 + i / {S} END, "
    "    CASE WHEN i % 10 <> 0 AND (i % {S}) % 4 = 1 THEN ({N} / {S}) + 2 END, "
    "    CASE WHEN i % 5 = 0 THEN 18 WHEN i % 5 = 1 THEN 12 END, "
    "    CASE WHEN i % 11 = 0 THEN 'MATURE' WHEN i % 11 = 1 THEN 'TEEN' END, "
    "    printf('book %d author %d', i, i % {A}) "
    "  FROM temp.seq WHERE i < {N};"
    "INSERT INTO author (id, name, sort_name) "
    "  SELECT {A0} + 1 + i, printf('Author %05d', i), printf('%05d, Author', i) FROM temp.seq WHERE i < {A};"
    "INSERT INTO book_metadata_author_mapping (book_id, author_id) "
    "  SELECT {B} + 1 + i, {A0} + 1 + i % {A} FROM temp.seq WHERE i < {N};"
    "INSERT OR IGNORE INTO book_metadata_author_mapping (book_id, author_id) "
    "  SELECT {B} + 1 + i, {A0} + 1 + (i * 7 + 3) % {A} FROM temp.seq WHERE i < {N} AND i % 4 = 0;"
    "INSERT INTO category (id, name) SELECT {C0} + 1 + i, printf('Category %04d', i) FROM temp.seq WHERE i < {C};"
    "INSERT INTO book_metadata_category_mapping (book_id, category_id) "
    "  SELECT {B} + 1 + i, {C0} + 1 + i % {C} FROM temp.seq WHERE i < {N};"
    "INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) "
    "  SELECT {B} + 1 + i, {C0} + 1 + (i * 31 + 7) % {C} FROM temp.seq WHERE i < {N};"
    "INSERT INTO tag (id, name) SELECT {T0} + 1 + i, printf('Tag %03d', i) FROM temp.seq WHERE i < {T};"
    "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) "
    "  SELECT {B} + 1 + i, {T0} + 1 + i % {T} FROM temp.seq WHERE i < {N};"
    "INSERT OR IGNORE INTO book_metadata_tag_mapping (book_id, tag_id) "
    "  SELECT {B} + 1 + i, {T0} + 1 + (i * 13 + 5) % {T} FROM temp.seq WHERE i < {N} AND i % 3 = 0;"
    "INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, file_size_kb, current_hash, added_on, "
    "  file_size_bytes) "
    "  SELECT {B} + 1 + i, printf('grown-%06d.%s', i, CASE WHEN i % 20 = 0 THEN 'pdf' WHEN i % 25 = 0 THEN 'cbz' "
    "      ELSE 'epub' END), printf('s%02d', i % 50), "
    "    CASE WHEN i % 20 = 0 THEN 'PDF' WHEN i % 25 = 0 THEN 'CBX' ELSE 'EPUB' END, 100 + i % 5000, "
    "    printf('c%08x', i), strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 613, 'unixepoch'), "
    "    (100 + i % 5000) * 1024 "
    "  FROM temp.seq WHERE i < {N};";

// The reader has read a fifth of the catalogue, spread over it; the highlights and sessions
// fall on those books.
constexpr const char* history_sql =
    "INSERT OR IGNORE INTO user_book_progress (user_id, book_id, last_read_time, read_status, "
    "  epub_progress_percent, koreader_progress_percent, date_finished, personal_rating) "
    "  SELECT {R}, {B} + 1 + (i * 5) % {N}, "
    "    strftime('%Y-%m-%dT%H:%M:%SZ', 1650000000 + i * 3571, 'unixepoch'), "
    "    CASE i % 5 WHEN 0 THEN 'READ' WHEN 1 THEN 'READING' WHEN 2 THEN 'PAUSED' WHEN 3 THEN 'UNREAD' "
    "      ELSE 'WONT_READ' END, (i % 100) * 1.0, CASE WHEN i % 2 = 0 THEN (i % 100) * 1.0 END, "
    "    CASE WHEN i % 5 = 0 THEN strftime('%Y-%m-%dT%H:%M:%SZ', 1650000000 + i * 3571, 'unixepoch') END, "
    "    CASE WHEN i % 3 = 0 THEN 1 + i % 5 END "
    "  FROM temp.seq WHERE i < {P};"
    "INSERT INTO annotation (user_id, book_id, cfi, text, color, style, note, chapter_title, created_at, "
    "  updated_at) "
    "  SELECT {R}, {B} + 1 + ((i % {P}) * 5) % {N}, printf('epubcfi(/6/%d!/4/2/%d)', 2 + i % 40, i % 300), "
    "    printf('A highlighted passage %d about the river.', i), "
    "    CASE i % 3 WHEN 0 THEN '#ffeb3b' WHEN 1 THEN '#8bc34a' ELSE '#03a9f4' END, 'highlight', "
    "    CASE WHEN i % 4 = 0 THEN printf('note %d', i) END, printf('Chapter %d', 1 + i % 30), "
    "    strftime('%Y-%m-%d %H:%M:%S', 1650000000 + i * 1307, 'unixepoch'), "
    "    strftime('%Y-%m-%d %H:%M:%S', 1650000000 + i * 1307, 'unixepoch') "
    "  FROM temp.seq WHERE i < {H};"
    "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds, "
    "  start_progress, end_progress, progress_delta) "
    "  SELECT {R}, {B} + 1 + ((i % {P}) * 5) % {N}, 'EPUB', "
    "    strftime('%Y-%m-%dT%H:%M:%SZ', 1650000000 + i * 487, 'unixepoch'), "
    "    strftime('%Y-%m-%dT%H:%M:%SZ', 1650000000 + i * 487 + 60 + i % 3000, 'unixepoch'), 60 + i % 3000, "
    "    (i % 90) * 1.0, (i % 90) + 1.5, 1.5 "
    "  FROM temp.seq WHERE i < {RS};";

}  // namespace

// Needs at least one library, since the first library id is taken without a check, and nonzero
// counts of authors, series, categories and tags, since the SQL divides by them.
LargeCatalogue grow_large_catalogue(const std::filesystem::path& db_path, const LargeCatalogueUsers& users,
                                    const LargeCatalogueSize& size) {
    sqlite3* raw = nullptr;
    // Without the CREATE flag a wrong path is an error instead of a new, empty database.
    if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the error text and has to be
        // closed. The text is copied first, as closing ends its life.
        const std::string text = raw ? sqlite3_errmsg(raw) : "cannot open";
        sqlite3_close(raw);
        throw std::runtime_error("large catalogue: " + text + ": " + db_path.string());
    }
    // From here on the handle closes the connection on return and on a throw alike.
    Handle db(raw, &sqlite3_close);
    sqlite3_busy_timeout(db.get(), 30'000);
    // The file is thrown away if the run dies, so durability buys nothing while it grows.
    exec(db.get(), "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -200000");
    exec(db.get(), "BEGIN IMMEDIATE");
    try {
        LargeCatalogue out;
        // An insert takes the rows with i below its own count, so a count above the length of the
        // table yields only the rows that are there. The default sizes give 200,000 rows, from the
        // reading sessions. The series count is not needed here, as it serves only as a divisor.
        const std::int64_t most =
            std::max({size.books, size.reading_sessions, size.highlights, size.authors, size.categories, size.tags});
        // Counts from 0 to most - 1: for most = 3 the rows are 0, 1 and 2.
        exec(db.get(), "CREATE TEMP TABLE seq (i INTEGER PRIMARY KEY); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i + 1 < " + n(most) + ") INSERT INTO temp.seq SELECT i FROM n");

        for (std::int64_t l = 1; l <= size.libraries; ++l) {
            exec(db.get(), "INSERT INTO library (name, icon) VALUES ('Large catalogue " + n(l) + "', 'book')");
            // Read before the next insert, which would replace the last row id with that of the
            // path.
            const std::int64_t lib = sqlite3_last_insert_rowid(db.get());
            exec(db.get(), "INSERT INTO library_path (library_id, path) VALUES (" + n(lib) + ", '/large/" + n(l) + "')");
            out.library_ids.push_back(lib);
        }
        // Books are dealt out as lib0 + i % libraries, which relies on the new ids being
        // consecutive. With three libraries, book i = 4 goes to lib0 + 1.
        const std::int64_t lib0 = out.library_ids.front();
        // Libraries and their one path each were made in step: path = path0 + (library - lib0).
        const std::int64_t path0 = scalar(db.get(), "SELECT id FROM library_path WHERE library_id = " + n(lib0));
        // MAX over an empty table is NULL, so COALESCE makes the first grown id 1. If the highest
        // id is 12, the default size gives books 13 to 100012.
        const std::int64_t book0 = scalar(db.get(), "SELECT COALESCE(MAX(id), 0) FROM book");
        const std::int64_t author0 = scalar(db.get(), "SELECT COALESCE(MAX(id), 0) FROM author");
        out.first_book = book0 + 1;
        out.last_book = book0 + size.books;

        // B, A0, C0 and T0 are the highest ids already in use, and the SQL adds 1 + i to them. The
        // same formula in every insert ties files, metadata and mappings to their book without a
        // lookup.
        const Values values{{"B", n(book0)},
                            {"N", n(size.books)},
                            {"L", n(size.libraries)},
                            {"LIB0", n(lib0)},
                            {"PATH0", n(path0)},
                            {"A0", n(author0)},
                            {"A", n(size.authors)},
                            {"S", n(size.series)},
                            {"C0", n(scalar(db.get(), "SELECT COALESCE(MAX(id), 0) FROM category"))},
                            {"C", n(size.categories)},
                            {"T0", n(scalar(db.get(), "SELECT COALESCE(MAX(id), 0) FROM tag"))},
                            {"T", n(size.tags)},
                            {"R", n(users.reader_id)},
                            {"P", n(size.progress_rows)},
                            {"H", n(size.highlights)},
                            {"RS", n(size.reading_sessions)}};
        // The second author, category and tag of a book come from another formula that can meet
        // the first one at some sizes, hence OR IGNORE there. With nine authors, i = 4 gives 4 % 9
        // = 4 and (4 * 7 + 3) % 9 = 4.
        exec(db.get(), fill(catalogue_sql, values));

        std::vector<std::int64_t> members = users.other_ids;
        // An id of 0 means there is no such user and gets no access rows.
        if (users.reader_id) members.push_back(users.reader_id);
        if (users.restricted_id) members.push_back(users.restricted_id);
        for (const std::int64_t user : members) {
            for (const std::int64_t lib : out.library_ids) {
                exec(db.get(), "INSERT OR IGNORE INTO user_library_mapping (user_id, library_id) VALUES (" + n(user) +
                                   ", " + n(lib) + ")");
            }
        }
        if (users.restricted_id) {
            // The names must match the zero-padded ones the templates print, and exist only with
            // more than 7 categories and more than 13 tags. The age 16 lies between the two
            // ratings the books carry, 12 and 18.
            exec(db.get(), fill("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES "
                                "({U}, 'CATEGORY', 'EXCLUDE', 'Category 0007'), ({U}, 'TAG', 'EXCLUDE', 'Tag 013'), "
                                "({U}, 'AGE_RATING', 'EXCLUDE', '16'), ({U}, 'CONTENT_RATING', 'EXCLUDE', 'MATURE')",
                                {{"U", n(users.restricted_id)}}));
        }
        if (users.reader_id) {
            // Progress row i falls on book offset i * 5, so 20,000 rows cover every fifth of
            // 100,000 books once. Highlights and sessions wrap at the progress count: highlight
            // 20001 has 20001 % 20000 = 1 and lands on offset 5, the same book as progress row 1.
            exec(db.get(), fill(history_sql, values));
            exec(db.get(), "INSERT INTO magic_shelf (user_id, name, icon, filter_json, is_public) VALUES (" +
                               n(users.reader_id) +
                               ", 'Series with gaps', 'book', '{\"join\":\"and\",\"rules\":[{\"field\":\"seriesGaps\","
                               "\"operator\":\"equals\",\"value\":\"any_gap\"}]}', 0)");
            out.series_magic_shelf_id = sqlite3_last_insert_rowid(db.get());
            exec(db.get(), "INSERT INTO shelf (user_id, name, icon, is_public) VALUES (" + n(users.reader_id) +
                               ", 'Every hundredth', 'heart', 0)");
            out.shelf_id = sqlite3_last_insert_rowid(db.get());
            // Takes offsets 0, 100, 200 and so on, 1,000 books at the default size. The shelf id
            // is known only now, so this text gets its own values.
            exec(db.get(), fill("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT {B} + 1 + i, {SH} "
                                "FROM temp.seq WHERE i < {N} AND i % 100 = 0",
                                {{"B", n(book0)}, {"N", n(size.books)}, {"SH", n(out.shelf_id)}}));
        }
        // Dropped after the last insert that reads it.
        exec(db.get(), "DROP TABLE temp.seq");
        exec(db.get(), "COMMIT");
        // With 5,000 series this one holds offsets 3, 5003, 10003 and on. As 3 % 3 = 0 its numbers
        // are 2.0 * (1 + i / 5000), so 2, 4, 6, with the odd ones absent.
        out.series_name = "Series 0003";
        // The author of offset 0, and so of the first grown book.
        out.author_id = author0 + 1;
        out.category_name = "Category 0001";
        return out;
    } catch (...) {
        // Calls SQLite directly, since exec would throw and hide the first error. SQLite may have
        // rolled back by itself after some errors, and the failure of this call is then ignored.
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace folioark::testing
