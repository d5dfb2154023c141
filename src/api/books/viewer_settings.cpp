// The caller's per-book viewer settings: read for the format of a named file, stored group by
// group. Values are the web client's vocabulary, each bounded in length.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/handlers.hpp"
#include "api/books/query_records.hpp"
#include "api/books/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/viewer_preference.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::books {

namespace repo = core::repository;
namespace prefs = core::repository::viewer_preference;

namespace {

// The groups stored for the user and book that fit a file of `type`.
BookViewerSettings read_settings(core::db::Connection& conn, std::int64_t user_id, std::int64_t book_id, BookFileType type) {
    // Starts with no group set, and a group without a stored row stays that way, so a reader can
    // tell "nothing saved" from saved values.
    BookViewerSettings out;
    switch (type) {
        case BookFileType::Pdf:
            // The two PDF viewers keep separate rows and are looked up independently: a user who
            // saved only the new viewer's settings gets new_pdf_settings filled and pdf_settings
            // unset.
            if (auto r = prefs::find_pdf(conn, user_id, book_id)) out.pdf_settings = PdfSettingsDto{r->zoom, r->spread};
            if (auto r = prefs::find_new_pdf(conn, user_id, book_id)) {
                // Filled by position. All six members are optional strings, so two swapped values
                // would still compile and come out under the wrong key; keep this order equal to
                // the member order of NewPdfSettingsDto.
                out.new_pdf_settings = NewPdfSettingsDto{r->zoom,        r->spread,           r->fit_mode,
                                                         r->scroll_mode, r->background_color, r->view_mode};
            }
            break;
        case BookFileType::Cbx:
            if (auto r = prefs::find_cbx(conn, user_id, book_id)) {
                // Also by position: the row's view_mode lands in the fifth member, page_view_mode,
                // which is answered as "pageViewMode".
                out.cbx_settings = CbxSettingsDto{r->fit_mode,         r->page_spread, r->scroll_mode,
                                                  r->background_color, r->view_mode,   r->reading_direction};
            }
            break;
        // Has its own case so that it does not reach the default and pick up e-book settings; the
        // answer then carries no group.
        case BookFileType::Audiobook:
            break;
        // A format added to BookFileType lands here and is read as an e-book until it gets a case
        // of its own.
        default:  // the e-book formats
            if (auto r = prefs::find_ebook(conn, user_id, book_id)) {
                out.ebook_settings = EbookSettingsDto{r->font_family,      r->font_size,      r->gap,
                                                      r->hyphenate,        r->is_dark,        r->justify,
                                                      r->line_height,      r->max_block_size, r->max_column_count,
                                                      r->max_inline_size,  r->theme,          r->flow};
            }
            break;
    }
    return out;
}

}  // namespace

// Access to the book is checked before the file is looked up, so a caller refused the book learns
// nothing about whether the file id exists. The check's result is not used: a refusal has to
// arrive as an exception.
runtime::Task<http::Response> get_viewer_setting(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<ViewerSettingQuery>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const std::int64_t user_id = caller.user_id;
    const std::int64_t file_id = query.book_file_id;
    // The file only chooses which groups are read; it need not belong to the book.
    auto settings = co_await state.db.read([=](core::db::Connection& conn) {
        const auto file = repo::book_file::find_by_id(conn, file_id);
        if (!file) throw core::ApiError::not_found("Book file not found");
        // Settings are keyed by user and book, not by file: two PDF files of one book give the
        // same answer.
        return read_settings(conn, user_id, book_id, file->book_type);
    });
    co_return http::Response::json(200, json::write_json(settings));
}

// Unlike the read, this takes no file id, so a request may store groups for several formats at
// once, whatever files the book has.
runtime::Task<http::Response> update_viewer_setting(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto body = co_await http::json_body<BookViewerSettings>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const std::int64_t user_id = caller.user_id;
    // A body without any group opens no transaction and still gets the 204 below.
    if (body.pdf_settings || body.new_pdf_settings || body.ebook_settings || body.cbx_settings) {
        // Every group or none: a value past its bound leaves the settings as they were. A book
        // deleted since the access check is not found before any group is written.
        co_await state.db.transaction([&](core::db::Connection& conn) {
            if (!repo::book::find_by_id_including_deleted(conn, book_id)) throw core::ApiError::not_found("Book not found");
            // An absent group is skipped and its stored row left alone. A group that is present is
            // handed over whole: with only zoom sent, spread is passed as an empty optional, not
            // filled in from the stored row here.
            if (const auto& p = body.pdf_settings) prefs::upsert_pdf(conn, user_id, book_id, p->zoom, p->spread);
            if (const auto& p = body.new_pdf_settings) {
                prefs::upsert_new_pdf(conn, user_id, book_id,
                                      {p->zoom, p->spread, p->fit_mode, p->scroll_mode, p->background_color, p->view_mode});
            }
            if (const auto& p = body.ebook_settings) {
                prefs::upsert_ebook(conn, user_id, book_id,
                                    {p->font_family, p->font_size, p->gap, p->hyphenate, p->is_dark, p->justify,
                                     p->line_height, p->max_block_size, p->max_column_count, p->max_inline_size,
                                     p->theme, p->flow});
            }
            if (const auto& p = body.cbx_settings) {
                // page_view_mode goes fifth, matching where read_settings takes view_mode from;
                // change both places together.
                prefs::upsert_cbx(conn, user_id, book_id,
                                  {p->fit_mode, p->page_spread, p->scroll_mode, p->background_color, p->page_view_mode,
                                   p->reading_direction});
            }
        });
    }
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::books
