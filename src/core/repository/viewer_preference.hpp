/*
 * Carries the reader settings of one user for one book between the database and the callers. Each
 * row type mirrors a result row: columns() ties SQL names to members and from_row builds the
 * record. The smaller value types hold the settings alone, and the user and book ids travel beside
 * them as arguments of the upsert. As a save writes the whole set, changing one setting means
 * finding the row, copying its settings into the value type, altering one and passing them all
 * back.
 */
#pragma once
// How each user views each book, one table per reader family. An upsert replaces every
// preference column (an absent value clears it), except the comic reading direction, which a
// save without one keeps: a right-to-left comic stays right to left.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::core::repository {

using OptText = std::optional<std::string>;

// The three ids are plain integers and always hold a value, while every setting is optional. An
// absent setting means the user has chosen nothing, which is not the same as an empty string, so a
// caller has to test for presence before reading.
struct CbxViewerPreferenceRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    OptText fit_mode, page_spread, scroll_mode, background_color, view_mode, reading_direction;
    // Pairs each SQL name with the member that holds it. The compiler checks the member but not
    // the text of the name, and since the settings here share one type, two swapped names would
    // still compile. A new setting needs its member, an entry here and, to be saved, a member in
    // the value type as well.
    static constexpr auto columns() {
        using S = CbxViewerPreferenceRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("fit_mode", &S::fit_mode),
            fields::column("page_spread", &S::page_spread),
            fields::column("scroll_mode", &S::scroll_mode),
            fields::column("background_color", &S::background_color),
            fields::column("view_mode", &S::view_mode),
            fields::column("reading_direction", &S::reading_direction));
    }
    static CbxViewerPreferenceRow from_row(const db::Row& r);
};

struct PdfViewerPreferenceRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    OptText zoom, spread;
    static constexpr auto columns() {
        using S = PdfViewerPreferenceRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("zoom", &S::zoom),
            fields::column("spread", &S::spread));
    }
    static PdfViewerPreferenceRow from_row(const db::Row& r);
};

// Has both settings of the plain PDF row and four more. The two are unrelated types with their own
// find and upsert calls, so a zoom saved through one is not carried over to the other by anything
// declared here.
struct NewPdfViewerPreferenceRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    OptText zoom, spread, fit_mode, scroll_mode, background_color, view_mode;
    static constexpr auto columns() {
        using S = NewPdfViewerPreferenceRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("zoom", &S::zoom),
            fields::column("spread", &S::spread),
            fields::column("fit_mode", &S::fit_mode),
            fields::column("scroll_mode", &S::scroll_mode),
            fields::column("background_color", &S::background_color),
            fields::column("view_mode", &S::view_mode));
    }
    static NewPdfViewerPreferenceRow from_row(const db::Row& r);
};

struct EbookViewerPreferenceRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    OptText font_family;
    std::optional<std::int32_t> font_size;
    std::optional<double> gap;
    // Three states each: absent, false and true. Testing the optional itself asks whether a choice
    // was made, not what it was: an is_dark holding false still converts to true in a condition,
    // so read the value with value_or or after a presence check.
    std::optional<bool> hyphenate, is_dark, justify;
    std::optional<double> line_height;
    std::optional<std::int32_t> max_block_size, max_column_count, max_inline_size;
    OptText theme, flow;
    static constexpr auto columns() {
        using S = EbookViewerPreferenceRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("font_family", &S::font_family),
            fields::column("font_size", &S::font_size),
            fields::column("gap", &S::gap),
            fields::column("hyphenate", &S::hyphenate),
            fields::column("is_dark", &S::is_dark),
            fields::column("justify", &S::justify),
            fields::column("line_height", &S::line_height),
            fields::column("max_block_size", &S::max_block_size),
            fields::column("max_column_count", &S::max_column_count),
            fields::column("max_inline_size", &S::max_inline_size),
            fields::column("theme", &S::theme),
            fields::column("flow", &S::flow));
    }
    static EbookViewerPreferenceRow from_row(const db::Row& r);
};

// The values an upsert writes (the row's id, user and book aside).
struct CbxViewerPreference {
    // With only fit_mode set, an upsert stores that value and clears page_spread, scroll_mode,
    // background_color and view_mode, but leaves the stored reading_direction alone. An absent
    // direction therefore cannot be used to reset it.
    OptText fit_mode, page_spread, scroll_mode, background_color, view_mode, reading_direction;
};
struct NewPdfViewerPreference {
    OptText zoom, spread, fit_mode, scroll_mode, background_color, view_mode;
};
// Keeps the settings of the ebook row with the same names, types and order, so that a loaded row
// can be copied across member by member without conversion.
struct EbookViewerPreference {
    OptText font_family;
    std::optional<std::int32_t> font_size;
    std::optional<double> gap;
    std::optional<bool> hyphenate, is_dark, justify;
    std::optional<double> line_height;
    std::optional<std::int32_t> max_block_size, max_column_count, max_inline_size;
    OptText theme, flow;
};

namespace viewer_preference {
// An empty result stands for no saved row, which differs from a row whose settings are all absent.
// The user id comes before the book id here and in the upserts; both are 64-bit integers, so
// swapped arguments compile without complaint.
std::optional<CbxViewerPreferenceRow> find_cbx(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
std::optional<PdfViewerPreferenceRow> find_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
std::optional<NewPdfViewerPreferenceRow> find_new_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
std::optional<EbookViewerPreferenceRow> find_ebook(db::Connection& c, std::int64_t user_id, std::int64_t book_id);

void upsert_cbx(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const CbxViewerPreference& p);
// Takes its two settings as separate arguments instead of a record. Both have the same type, so
// their order, zoom and then spread, is the caller's to keep.
void upsert_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const OptText& zoom,
                const OptText& spread);
void upsert_new_pdf(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const NewPdfViewerPreference& p);
void upsert_ebook(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const EbookViewerPreference& p);
}  // namespace viewer_preference

}  // namespace folioark::core::repository
