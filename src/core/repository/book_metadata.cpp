/*
 * Reads a book's metadata row and its linked authors, categories, tags and moods, and holds two
 * writes: one sets a title, the other copies one book's data onto another. The wide row is decoded
 * by macros that expand the shared field and lock lists, so the struct and its decoding stay in
 * step. Author and term lists for several books are flat pairs led by the book id, and the
 * category, tag and mood forms share one path through term_tables. Nothing here opens a
 * transaction, so a caller that needs several statements to hold together must supply it.
 */
#include "core/repository/book_metadata.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::book_metadata {

namespace {

// Required columns read NULL as their empty value; the NOT NULL constraints make that rare.
template <class T>
T get_or_default(const db::Row& r, std::string_view column) {
    return r.get<std::optional<T>>(column).value_or(T{});
}

template <class T>
T get_field(const db::Row& r, std::string_view column) {
    // A plain text column gets the empty text for NULL. Other kinds go straight to get, so an
    // optional text, which is not std::string, keeps NULL apart from an empty value.
    if constexpr (std::is_same_v<T, std::string>) {
        return get_or_default<std::string>(r, column);
    } else {
        return r.get<T>(column);
    }
}

}  // namespace

BookMetadataRow BookMetadataRow::from_row(const db::Row& r) {
    BookMetadataRow row;
    row.book_id = get_or_default<std::int64_t>(r, "book_id");
// The column name serves both as the member and, stringised, as the name looked up in the result.
// A new entry in the field list is therefore decoded without a change here, but each query that
// fills this row must select its column.
#define FOLIOARK_BM_DECODE(column, camel, kind, lock, clear, extract) \
    row.column = get_field<row_type::kind>(r, #column);
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_DECODE)
#undef FOLIOARK_BM_DECODE
#define FOLIOARK_BM_DECODE_LOCK(lock, camel) row.lock = get_or_default<bool>(r, #lock);
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_DECODE_LOCK)
#undef FOLIOARK_BM_DECODE_LOCK
    row.auto_book_search = get_or_default<bool>(r, "auto_book_search");
    return row;
}

// The lock list expands to "true && row.a && row.b" and so on, so one cleared flag gives false. A
// NULL flag was decoded as false and has the same effect.
bool all_fields_locked(const BookMetadataRow& row) {
    return true
#define FOLIOARK_BM_ALL(lock, camel) &&row.lock
        FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_ALL)
#undef FOLIOARK_BM_ALL
        ;
}

TermRow TermRow::from_row(const db::Row& r) { return fields::decode_strict<TermRow>(r); }

BookTextRow BookTextRow::from_row(const db::Row& r) { return fields::decode_strict<BookTextRow>(r); }

// Entries must stand in the order of TermKind, because its value is the index: Tag is 1 and picks
// the tag tables. The array is static, so the returned reference stays valid after the call.
const TermTables& term_tables(TermKind kind) {
    static constexpr TermTables tables[] = {
        {"category", "book_metadata_category_mapping", "category_id"},
        {"tag", "book_metadata_tag_mapping", "tag_id"},
        {"mood", "book_metadata_mood_mapping", "mood_id"},
    };
    return tables[static_cast<int>(kind)];
}

std::optional<BookMetadataRow> find_by_book_id(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<BookMetadataRow>("SELECT * FROM book_metadata WHERE book_id = ?", book_id);
}

std::vector<AuthorRow> find_authors(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<AuthorRow>(
        "SELECT a.* FROM author a JOIN book_metadata_author_mapping bam ON a.id = bam.author_id "
        "WHERE bam.book_id = ? ORDER BY a.name COLLATE NOCASE",
        book_id);
}

std::vector<TermRow> find_categories(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<TermRow>(
        "SELECT c.* FROM category c JOIN book_metadata_category_mapping bcm ON c.id = bcm.category_id "
        "WHERE bcm.book_id = ? ORDER BY c.name",
        book_id);
}

std::vector<TermRow> find_tags(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<TermRow>(
        "SELECT t.* FROM tag t JOIN book_metadata_tag_mapping btm ON t.id = btm.tag_id WHERE btm.book_id = ? ORDER BY t.name",
        book_id);
}

std::vector<TermRow> find_moods(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_all<TermRow>(
        "SELECT m.* FROM mood m JOIN book_metadata_mood_mapping bmm ON m.id = bmm.mood_id WHERE bmm.book_id = ? ORDER BY m.name",
        book_id);
}

std::vector<BookMetadataRow> find_by_book_ids(db::Connection& conn, std::span<const std::int64_t> book_ids) {
    // Rows come back by book id, not in the order of the list, and a book without a metadata row
    // has no entry, so match results by book_id rather than by position.
    return fetch_all_in<BookMetadataRow>(conn, "SELECT * FROM book_metadata WHERE book_id IN ({placeholders}) ORDER BY book_id",
                                         book_ids);
}

std::vector<std::pair<std::int64_t, AuthorRow>> find_authors_for_books(db::Connection& conn,
                                                                      std::span<const std::int64_t> book_ids) {
    std::vector<std::pair<std::int64_t, AuthorRow>> out;
    if (book_ids.empty()) return out;
    auto st = conn.prepare(expand_placeholders(
        "SELECT bam.book_id, a.* FROM author a JOIN book_metadata_author_mapping bam ON a.id = bam.author_id "
        "WHERE bam.book_id IN ({placeholders}) ORDER BY bam.book_id, a.name COLLATE NOCASE",
        book_ids.size()));
    detail::bind_ids(*st, 1, book_ids);
    while (st->step()) {
        const db::Row r = st->row();
        // The mapping table supplies book_id and a.* the author's columns, so one result row gives
        // both halves of the pair. An author linked to two of the books appears twice, once under
        // each.
        out.emplace_back(r.get<std::int64_t>("book_id"), AuthorRow::from_row(r));
    }
    return out;
}

std::vector<std::pair<std::int64_t, TermRow>> find_terms_for_books(db::Connection& conn, TermKind kind,
                                                                  std::span<const std::int64_t> book_ids) {
    const TermTables& t = term_tables(kind);
    std::vector<std::pair<std::int64_t, TermRow>> out;
    // Table and column names cannot be bound as parameters, so they are taken from the fixed
    // entries of term_tables; only the ids come from the caller.
    for (auto& [book_id, id, name] : fetch_names_in(conn, t.table, t.mapping_table, t.key_column, book_ids)) {
        out.emplace_back(book_id, TermRow{id, std::move(name)});
    }
    return out;
}

std::vector<std::pair<std::int64_t, TermRow>> find_categories_for_books(db::Connection& conn,
                                                                       std::span<const std::int64_t> book_ids) {
    return find_terms_for_books(conn, TermKind::Category, book_ids);
}
std::vector<std::pair<std::int64_t, TermRow>> find_tags_for_books(db::Connection& conn,
                                                                 std::span<const std::int64_t> book_ids) {
    return find_terms_for_books(conn, TermKind::Tag, book_ids);
}
std::vector<std::pair<std::int64_t, TermRow>> find_moods_for_books(db::Connection& conn,
                                                                  std::span<const std::int64_t> book_ids) {
    return find_terms_for_books(conn, TermKind::Mood, book_ids);
}

std::vector<BookTextRow> find_live_book_texts(db::Connection& conn) {
    // A NULL deleted flag counts as live, and without ORDER BY the order of the books is not
    // defined.
    return conn.fetch_all<BookTextRow>(
        "SELECT bm.book_id, bm.title, bm.description, bm.publisher, bm.series_name FROM book_metadata bm "
        "JOIN book b ON b.id = bm.book_id WHERE b.deleted = 0 OR b.deleted IS NULL");
}

void throw_metadata_not_found(std::int64_t book_id) {
    throw ApiError::not_found("Book metadata for " + std::to_string(book_id) + " not found");
}

BookMetadataRow get_by_book_id(db::Connection& conn, std::int64_t book_id) {
    auto row = find_by_book_id(conn, book_id);
    if (!row) throw_metadata_not_found(book_id);
    // The call above does not return when the row is missing, so row holds a value here.
    return std::move(*row);
}

void set_title(db::Connection& writer, std::int64_t book_id, std::string_view title) {
    writer.execute("UPDATE book_metadata SET title = ? WHERE book_id = ?", title, book_id);
}

void copy_descriptive_fields(db::Connection& writer, std::int64_t target_book_id, std::int64_t source_book_id) {
    // The source is the same table under the alias s, and the bare names left of each = belong to
    // the target. Values are replaced without a test for NULL: a publisher missing in the source
    // also empties the target's.
    writer.execute(
        "UPDATE book_metadata SET title = s.title, subtitle = s.subtitle, publisher = s.publisher, "
        "published_date = s.published_date, description = s.description, isbn_13 = s.isbn_13, "
        "isbn_10 = s.isbn_10, page_count = s.page_count, language = s.language, rating = s.rating, "
        "review_count = s.review_count, series_name = s.series_name, series_number = s.series_number, "
        "series_total = s.series_total, asin = s.asin, goodreads_id = s.goodreads_id, "
        "hardcover_id = s.hardcover_id, hardcover_book_id = s.hardcover_book_id, google_id = s.google_id, "
        "comicvine_id = s.comicvine_id, lubimyczytac_id = s.lubimyczytac_id, ranobedb_id = s.ranobedb_id, "
        "audible_id = s.audible_id, amazon_rating = s.amazon_rating, "
        "amazon_review_count = s.amazon_review_count, goodreads_rating = s.goodreads_rating, "
        "goodreads_review_count = s.goodreads_review_count, hardcover_rating = s.hardcover_rating, "
        "hardcover_review_count = s.hardcover_review_count, lubimyczytac_rating = s.lubimyczytac_rating, "
        "ranobedb_rating = s.ranobedb_rating, audible_rating = s.audible_rating, "
        "audible_review_count = s.audible_review_count, narrator = s.narrator, abridged = s.abridged, "
        "age_rating = s.age_rating, content_rating = s.content_rating "
        "FROM book_metadata AS s WHERE book_metadata.book_id = ? AND s.book_id = ?",
        target_book_id, source_book_id);
    // Links are added, not replaced: a target with authors 1 and 2 and a source with 2 and 3 ends
    // with 1, 2 and 3, OR IGNORE passing over the pair already there. In each text the first mark
    // is the target and the second the source, so one bind order fits them all.
    for (const char* mapping : {
             "INSERT OR IGNORE INTO book_metadata_author_mapping (book_id, author_id) "
             "SELECT ?, author_id FROM book_metadata_author_mapping WHERE book_id = ?",
             "INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) "
             "SELECT ?, category_id FROM book_metadata_category_mapping WHERE book_id = ?",
             "INSERT OR IGNORE INTO book_metadata_tag_mapping (book_id, tag_id) "
             "SELECT ?, tag_id FROM book_metadata_tag_mapping WHERE book_id = ?",
             "INSERT OR IGNORE INTO book_metadata_mood_mapping (book_id, mood_id) "
             "SELECT ?, mood_id FROM book_metadata_mood_mapping WHERE book_id = ?",
         }) {
        writer.execute(mapping, target_book_id, source_book_id);
    }
}

}  // namespace folioark::core::repository::book_metadata
