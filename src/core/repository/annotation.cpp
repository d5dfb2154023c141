#include "core/repository/annotation.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

AnnotationRow AnnotationRow::from_row(const db::Row& r) { return fields::decode_strict<AnnotationRow>(r); }

namespace annotation {

std::vector<std::int64_t> find_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id) {
    return c.fetch_all<std::int64_t>(
        "SELECT id FROM annotation WHERE book_id = ? AND user_id = ? ORDER BY created_at DESC", book_id, user_id);
}

std::optional<AnnotationRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<AnnotationRow>("SELECT * FROM annotation WHERE id = ?", id);
}

namespace {
namespace size = users::size;
AnnotationRow upsert_external_row(db::Connection& c, const ExternalAnnotation& a);
}  // namespace

AnnotationRow create(db::Connection& c, const NewAnnotation& a) {
    return kept::write(c, users::kind::annotations, a.user_id,
                       {{size::annotation_cfi, a.cfi},
                        {size::annotation_text, a.text},
                        {size::annotation_color, a.color},
                        {size::annotation_style, a.style},
                        {size::annotation_note, a.note},
                        {size::annotation_chapter_title, a.chapter_title}},
                       [&](db::Connection& w) {
                           w.execute(
                               "INSERT INTO annotation (user_id, book_id, cfi, text, color, style, note, chapter_title) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               a.user_id, a.book_id, a.cfi, a.text, a.color, a.style, a.note, a.chapter_title);
                           auto row = find_by_id(w, w.last_insert_rowid());
                           if (!row) throw ApiError::internal("Annotation not found after insert");
                           return std::move(*row);
                       });
}

void update(db::Connection& c, std::int64_t user_id, const AnnotationChanges& ch, std::int64_t id) {
    kept::write(c, users::kind::annotations, user_id,
                {{size::annotation_cfi, ch.cfi},
                 {size::annotation_text, ch.text},
                 {size::annotation_color, ch.color},
                 {size::annotation_style, ch.style},
                 {size::annotation_note, ch.note},
                 {size::annotation_chapter_title, ch.chapter_title}},
                [&](db::Connection& w) {
                    w.execute(
                        "UPDATE annotation SET cfi = COALESCE(?, cfi), text = COALESCE(?, text), color = COALESCE(?, color), "
                        "style = COALESCE(?, style), note = COALESCE(?, note), chapter_title = COALESCE(?, chapter_title), "
                        "updated_at = datetime('now') WHERE id = ?",
                        ch.cfi, ch.text, ch.color, ch.style, ch.note, ch.chapter_title, id);
                });
}

void remove(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM annotation WHERE id = ?", id); }

std::optional<AnnotationRow> find_by_external_id(db::Connection& c, std::int64_t user_id, std::string_view source,
                                                 std::string_view external_id) {
    return c.fetch_optional<AnnotationRow>(
        "SELECT * FROM annotation WHERE user_id = ? AND source = ? AND external_id = ?", user_id, source,
        external_id);
}

void delete_by_external_id(db::Connection& c, std::int64_t user_id, std::string_view source,
                           std::string_view external_id) {
    c.execute("DELETE FROM annotation WHERE user_id = ? AND source = ? AND external_id = ?", user_id, source,
              external_id);
}

AnnotationRow upsert_external(db::Connection& c, const ExternalAnnotation& a) {
    return kept::write(c, users::kind::annotations, a.user_id,
                       {{size::annotation_cfi, a.cfi},
                        {size::annotation_text, a.text},
                        {size::annotation_color, a.color},
                        {size::annotation_style, a.style},
                        {size::annotation_note, a.note},
                        {size::annotation_chapter_title, a.chapter_title},
                        {size::annotation_external_id, a.external_id},
                        {size::annotation_external_location, a.external_location}},
                       [&](db::Connection& w) { return upsert_external_row(w, a); });
}

namespace {
AnnotationRow upsert_external_row(db::Connection& c, const ExternalAnnotation& a) {
    c.execute(
        "INSERT INTO annotation (user_id, book_id, cfi, text, color, style, note, chapter_title, created_at, "
        "updated_at, source, external_id, external_location) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "COALESCE(?, datetime('now')), COALESCE(?, datetime('now')), ?, ?, ?) "
        "ON CONFLICT(user_id, source, external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
        "book_id = excluded.book_id, cfi = CASE WHEN excluded.cfi <> '' THEN excluded.cfi ELSE annotation.cfi END, "
        "text = excluded.text, color = COALESCE(excluded.color, annotation.color), "
        "style = COALESCE(excluded.style, annotation.style), note = excluded.note, "
        "chapter_title = COALESCE(excluded.chapter_title, annotation.chapter_title), "
        "external_location = COALESCE(excluded.external_location, annotation.external_location), "
        "updated_at = COALESCE(excluded.updated_at, datetime('now'))",
        a.user_id, a.book_id, a.cfi, a.text, a.color, a.style, a.note, a.chapter_title, a.created_at, a.updated_at,
        a.source, a.external_id, a.external_location);
    auto row = find_by_external_id(c, a.user_id, a.source, a.external_id);
    if (!row) throw ApiError::internal("Annotation not found after upsert");
    return std::move(*row);
}
}  // namespace

}  // namespace annotation
}  // namespace folioark::core::repository
