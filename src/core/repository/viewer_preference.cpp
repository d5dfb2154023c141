/*
 * Keeps each user's display settings per book, with a separate table for each of four viewers.
 * Every save follows the same path: the upsert reads the current row, hands the new and old texts
 * in pairs to kept::write, and the row writer then runs the statement inside the callback. A save
 * replaces the whole group, so a caller must send all its fields and not just the changed ones;
 * the CBX reading direction is the one field that survives a null.
 */
#include "core/repository/viewer_preference.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

CbxViewerPreferenceRow CbxViewerPreferenceRow::from_row(const db::Row& r) { return fields::decode_strict<CbxViewerPreferenceRow>(r); }

PdfViewerPreferenceRow PdfViewerPreferenceRow::from_row(const db::Row& r) { return fields::decode_strict<PdfViewerPreferenceRow>(r); }

NewPdfViewerPreferenceRow NewPdfViewerPreferenceRow::from_row(const db::Row& r) { return fields::decode_strict<NewPdfViewerPreferenceRow>(r); }

EbookViewerPreferenceRow EbookViewerPreferenceRow::from_row(const db::Row& r) { return fields::decode_strict<EbookViewerPreferenceRow>(r); }

namespace viewer_preference {

// In all four lookups an empty result means that the user has saved nothing for this book in this
// viewer. No defaults are filled in here.
std::optional<CbxViewerPreferenceRow> find_cbx(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<CbxViewerPreferenceRow>(
        "SELECT * FROM cbx_viewer_preference WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

std::optional<PdfViewerPreferenceRow> find_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<PdfViewerPreferenceRow>(
        "SELECT * FROM pdf_viewer_preference WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

// This viewer has a table of its own, so settings saved through upsert_pdf are not seen here.
std::optional<NewPdfViewerPreferenceRow> find_new_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<NewPdfViewerPreferenceRow>(
        "SELECT * FROM new_pdf_viewer_preferences WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

std::optional<EbookViewerPreferenceRow> find_ebook(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<EbookViewerPreferenceRow>(
        "SELECT * FROM ebook_viewer_preference WHERE user_id = ? AND book_id = ?", user_id, book_id);
}

namespace size = users::size;

// Declared ahead so that each upsert can stand above the writer it calls. The row writers do not
// go through kept::write themselves, so call them from within its callback, as the upserts do; a
// direct call would pass by the size kinds.
void upsert_cbx_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const CbxViewerPreference& p);
void upsert_pdf_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const OptText& zoom,
                    const OptText& spread);
void upsert_new_pdf_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const NewPdfViewerPreference& p);
void upsert_ebook_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const EbookViewerPreference& p);

// Each upsert compares with what the row holds: a client sends the whole group back, values an
// earlier build kept past today's bounds included, and saving them unchanged keeps nothing more.

void upsert_cbx(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const CbxViewerPreference& p) {
    // Must be read before the write, or the old values would already be the new ones. Without a
    // row, a default row stands in, so the first save is compared with that row's initial values.
    const auto was = find_cbx(c, user_id, book_id).value_or(CbxViewerPreferenceRow{});
    // Each entry pairs the new text with the old one of the same field. A mismatched pair would
    // still compile but would compare a value with another setting's. A new text field needs an
    // entry here as well as a place in the row writer.
    kept::write(c, users::kind::cbx_viewer_settings, user_id,
                {kept::Value::kept(size::viewer_cbx_fit_mode, p.fit_mode, was.fit_mode),
                 kept::Value::kept(size::viewer_cbx_page_spread, p.page_spread, was.page_spread),
                 kept::Value::kept(size::viewer_cbx_scroll_mode, p.scroll_mode, was.scroll_mode),
                 kept::Value::kept(size::viewer_cbx_background_color, p.background_color, was.background_color),
                 kept::Value::kept(size::viewer_cbx_page_view_mode, p.view_mode, was.view_mode),
                 kept::Value::kept(size::viewer_cbx_reading_direction, p.reading_direction, was.reading_direction)},
                [&](db::Connection& w) { upsert_cbx_row(w, user_id, book_id, p); });
}

// A null reading direction keeps the stored one, while a null in another field clears it. With
// "rtl" stored, a save that has neither a direction nor a fit mode leaves "rtl" and sets the fit
// mode to null. The COALESCE works only on the conflict path; a first insert has no older value to
// fall back on.
void upsert_cbx_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const CbxViewerPreference& p) {
    c.execute(
        "INSERT INTO cbx_viewer_preference (user_id, book_id, fit_mode, page_spread, scroll_mode, background_color, "
        "view_mode, reading_direction) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, book_id) DO UPDATE SET "
        "fit_mode = excluded.fit_mode, page_spread = excluded.page_spread, scroll_mode = excluded.scroll_mode, "
        "background_color = excluded.background_color, view_mode = excluded.view_mode, "
        "reading_direction = COALESCE(excluded.reading_direction, reading_direction)",
        user_id, book_id, p.fit_mode, p.page_spread, p.scroll_mode, p.background_color, p.view_mode,
        p.reading_direction);
}

// Both settings are always written together: to change the zoom alone, pass the stored spread
// along with it.
void upsert_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const OptText& zoom,
                const OptText& spread) {
    const auto was = find_pdf(c, user_id, book_id).value_or(PdfViewerPreferenceRow{});
    kept::write(c, users::kind::pdf_viewer_settings, user_id,
                {kept::Value::kept(size::viewer_pdf_zoom, zoom, was.zoom),
                 kept::Value::kept(size::viewer_pdf_spread, spread, was.spread)},
                [&](db::Connection& w) { upsert_pdf_row(w, user_id, book_id, zoom, spread); });
}

// There is no COALESCE here, so a null overwrites. With zoom "120" and spread "odd" stored, a call
// with "150" and a null spread leaves "150" and no spread.
void upsert_pdf_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const OptText& zoom,
                    const OptText& spread) {
    c.execute(
        "INSERT INTO pdf_viewer_preference (user_id, book_id, zoom, spread) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, book_id) DO UPDATE SET zoom = excluded.zoom, spread = excluded.spread",
        user_id, book_id, zoom, spread);
}

// Zoom and spread have size kinds separate from those in upsert_pdf, so a bound changed for one
// PDF viewer does not carry over to the other.
void upsert_new_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const NewPdfViewerPreference& p) {
    const auto was = find_new_pdf(c, user_id, book_id).value_or(NewPdfViewerPreferenceRow{});
    kept::write(c, users::kind::new_pdf_viewer_settings, user_id,
                {kept::Value::kept(size::viewer_new_pdf_zoom, p.zoom, was.zoom),
                 kept::Value::kept(size::viewer_new_pdf_spread, p.spread, was.spread),
                 kept::Value::kept(size::viewer_new_pdf_fit_mode, p.fit_mode, was.fit_mode),
                 kept::Value::kept(size::viewer_new_pdf_scroll_mode, p.scroll_mode, was.scroll_mode),
                 kept::Value::kept(size::viewer_new_pdf_background_color, p.background_color, was.background_color),
                 kept::Value::kept(size::viewer_new_pdf_view_mode, p.view_mode, was.view_mode)},
                [&](db::Connection& w) { upsert_new_pdf_row(w, user_id, book_id, p); });
}

// The values are bound by position, with zoom and spread ahead of the modes. Keep the column list,
// the placeholders and the arguments in the same order, since a swap of two text fields would be
// stored without an error.
void upsert_new_pdf_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const NewPdfViewerPreference& p) {
    c.execute(
        "INSERT INTO new_pdf_viewer_preferences (user_id, book_id, zoom, spread, fit_mode, scroll_mode, "
        "background_color, view_mode) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, book_id) DO UPDATE SET "
        "zoom = excluded.zoom, spread = excluded.spread, fit_mode = excluded.fit_mode, "
        "scroll_mode = excluded.scroll_mode, background_color = excluded.background_color, "
        "view_mode = excluded.view_mode",
        user_id, book_id, p.zoom, p.spread, p.fit_mode, p.scroll_mode, p.background_color, p.view_mode);
}

void upsert_ebook(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const EbookViewerPreference& p) {
    const auto was = find_ebook(c, user_id, book_id).value_or(EbookViewerPreferenceRow{});
    // Only the font family, theme and flow are given a size kind. The remaining fields, such as
    // font_size and line_height, reach the row without passing through this list.
    kept::write(c, users::kind::ebook_viewer_settings, user_id,
                {kept::Value::kept(size::viewer_ebook_font_family, p.font_family, was.font_family),
                 kept::Value::kept(size::viewer_ebook_theme, p.theme, was.theme),
                 kept::Value::kept(size::viewer_ebook_flow, p.flow, was.flow)},
                [&](db::Connection& w) { upsert_ebook_row(w, user_id, book_id, p); });
}

// Nulls overwrite here too, so a field left out of the group loses its stored value.
void upsert_ebook_row(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const EbookViewerPreference& p) {
    // Fourteen values are bound: the two ids and twelve settings, with theme and flow last. A new
    // setting must be added in four places: the column list, the placeholders, the DO UPDATE list
    // and the arguments. If it is missing from the DO UPDATE list, the first save stores it but
    // later saves leave it unchanged.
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
