#include "core/repository/viewer_preference.hpp"

namespace folioark::core::repository {

CbxViewerPreferenceRow CbxViewerPreferenceRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"),         r.get<std::int64_t>("user_id"),   r.get<std::int64_t>("book_id"),
            r.get<OptText>("fit_mode"),        r.get<OptText>("page_spread"),    r.get<OptText>("scroll_mode"),
            r.get<OptText>("background_color"), r.get<OptText>("view_mode"),     r.get<OptText>("reading_direction")};
}

PdfViewerPreferenceRow PdfViewerPreferenceRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"), r.get<std::int64_t>("user_id"), r.get<std::int64_t>("book_id"),
            r.get<OptText>("zoom"), r.get<OptText>("spread")};
}

NewPdfViewerPreferenceRow NewPdfViewerPreferenceRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"),     r.get<std::int64_t>("user_id"),    r.get<std::int64_t>("book_id"),
            r.get<OptText>("zoom"),        r.get<OptText>("spread"),          r.get<OptText>("fit_mode"),
            r.get<OptText>("scroll_mode"), r.get<OptText>("background_color"), r.get<OptText>("view_mode")};
}

EbookViewerPreferenceRow EbookViewerPreferenceRow::from_row(const db::Row& r) {
    using OptInt = std::optional<std::int32_t>;
    return {r.get<std::int64_t>("id"),
            r.get<std::int64_t>("user_id"),
            r.get<std::int64_t>("book_id"),
            r.get<OptText>("font_family"),
            r.get<OptInt>("font_size"),
            r.get<std::optional<double>>("gap"),
            r.get<std::optional<bool>>("hyphenate"),
            r.get<std::optional<bool>>("is_dark"),
            r.get<std::optional<bool>>("justify"),
            r.get<std::optional<double>>("line_height"),
            r.get<OptInt>("max_block_size"),
            r.get<OptInt>("max_column_count"),
            r.get<OptInt>("max_inline_size"),
            r.get<OptText>("theme"),
            r.get<OptText>("flow")};
}

namespace viewer_preference {

std::optional<CbxViewerPreferenceRow> find_cbx(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<CbxViewerPreferenceRow>(
        "SELECT * FROM cbx_viewer_preference WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

std::optional<PdfViewerPreferenceRow> find_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<PdfViewerPreferenceRow>(
        "SELECT * FROM pdf_viewer_preference WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

std::optional<NewPdfViewerPreferenceRow> find_new_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<NewPdfViewerPreferenceRow>(
        "SELECT * FROM new_pdf_viewer_preferences WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

std::optional<EbookViewerPreferenceRow> find_ebook(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<EbookViewerPreferenceRow>(
        "SELECT * FROM ebook_viewer_preference WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

void upsert_cbx(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const CbxViewerPreference& p) {
    c.execute(
        "INSERT INTO cbx_viewer_preference (user_id, book_id, fit_mode, page_spread, scroll_mode, background_color, "
        "view_mode, reading_direction) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, book_id) DO UPDATE SET "
        "fit_mode = excluded.fit_mode, page_spread = excluded.page_spread, scroll_mode = excluded.scroll_mode, "
        "background_color = excluded.background_color, view_mode = excluded.view_mode, "
        "reading_direction = COALESCE(excluded.reading_direction, reading_direction)",
        user_id, book_id, p.fit_mode, p.page_spread, p.scroll_mode, p.background_color, p.view_mode,
        p.reading_direction);
}

void upsert_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const OptText& zoom,
                const OptText& spread) {
    c.execute(
        "INSERT INTO pdf_viewer_preference (user_id, book_id, zoom, spread) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, book_id) DO UPDATE SET zoom = excluded.zoom, spread = excluded.spread",
        user_id, book_id, zoom, spread);
}

void upsert_new_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const NewPdfViewerPreference& p) {
    c.execute(
        "INSERT INTO new_pdf_viewer_preferences (user_id, book_id, zoom, spread, fit_mode, scroll_mode, "
        "background_color, view_mode) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, book_id) DO UPDATE SET "
        "zoom = excluded.zoom, spread = excluded.spread, fit_mode = excluded.fit_mode, "
        "scroll_mode = excluded.scroll_mode, background_color = excluded.background_color, "
        "view_mode = excluded.view_mode",
        user_id, book_id, p.zoom, p.spread, p.fit_mode, p.scroll_mode, p.background_color, p.view_mode);
}

void upsert_ebook(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const EbookViewerPreference& p) {
    c.execute(
        "INSERT INTO ebook_viewer_preference (user_id, book_id, font_family, font_size, gap, hyphenate, is_dark, "
        "justify, line_height, max_block_size, max_column_count, max_inline_size, theme, flow) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, book_id) DO UPDATE SET "
        "font_family = excluded.font_family, font_size = excluded.font_size, gap = excluded.gap, "
        "hyphenate = excluded.hyphenate, is_dark = excluded.is_dark, justify = excluded.justify, "
        "line_height = excluded.line_height, max_block_size = excluded.max_block_size, "
        "max_column_count = excluded.max_column_count, max_inline_size = excluded.max_inline_size, "
        "theme = excluded.theme, flow = excluded.flow",
        user_id, book_id, p.font_family, p.font_size, p.gap, p.hyphenate, p.is_dark, p.justify, p.line_height,
        p.max_block_size, p.max_column_count, p.max_inline_size, p.theme, p.flow);
}

}  // namespace viewer_preference
}  // namespace folioark::core::repository
