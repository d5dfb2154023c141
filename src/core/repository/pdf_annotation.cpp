/*
 * Saves, reads and deletes one annotation document for a user and book. A save passes through
 * kept::write, which receives the document text under its size kind together with the lambda that
 * does the writing; that step looks the pair up first and then picks insert or update. Mind the
 * argument order: saving takes the user before the book, while lookup and removal take the book
 * first, and the compiler cannot tell the two integers apart.
 */
#include "core/repository/pdf_annotation.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

PdfAnnotationRow PdfAnnotationRow::from_row(const db::Row& r) {
    return fields::decode_strict<PdfAnnotationRow>(r);
}

namespace pdf_annotation {
namespace {

void save_in(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view data,
             std::int64_t version) {
    const auto existing = find(c, book_id, user_id);
    if (!existing) {
        c.execute("INSERT INTO pdf_annotations (user_id, book_id, data, version) VALUES (?, ?, ?, ?)", user_id,
                  book_id, data, version);
    } else {
        // Addressed by the id just found; created_at keeps its first value, while updated_at is
        // set by hand to SQLite's current UTC time.
        c.execute("UPDATE pdf_annotations SET data = ?, version = ?, updated_at = datetime('now') WHERE id = ?", data,
                  version, existing->id);
    }
}

}  // namespace

std::optional<PdfAnnotationRow> find(db::Connection& c, std::int64_t book_id, std::int64_t user_id) {
    return c.fetch_optional<PdfAnnotationRow>("SELECT * FROM pdf_annotations WHERE book_id = ? AND user_id = ?",
                                              book_id, user_id);
}

void save(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view data,
          std::int64_t version) {
    kept::write(c, users::kind::pdf_annotations, user_id, {{users::size::pdf_annotation_data, data}},
                [&](db::Connection& w) { save_in(w, user_id, book_id, data, version); });
}

void remove(db::Connection& c, std::int64_t book_id, std::int64_t user_id) {
    c.execute("DELETE FROM pdf_annotations WHERE book_id = ? AND user_id = ?", book_id, user_id);
}

}  // namespace pdf_annotation
}  // namespace folioark::core::repository
