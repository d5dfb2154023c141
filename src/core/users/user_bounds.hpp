#pragma once
// What a caller can make the server keep, declared once. Every table of the catalogue is named
// here: either as a kind of record a request makes the server keep (its owner, its bound in rows
// per owner, the bound in bytes of each field a request fills and of the whole row, how long it
// is kept) or as one the server keeps for its own reasons, with the reason.
//
// Writes of a kept kind go through `repository::kept::write` (core/repository/kept.hpp), which
// takes the kind: it checks each field and the row, and after the write, on the writer and in one
// transaction, the owner's rows of the kind and the owner's bytes in all, so that two writes at
// once cannot both take the last place. A create past a count answers 409 and `user_bound_text`,
// a field past its bound 400 and `size_bound_text`, a write that would take the owner past their
// bytes in all 409 and `user_bytes_text`. An edit that does not grow what the owner keeps is never
// refused, and catalogues that already hold more than a bound keep every record and keep working:
// only growth is refused.
//
// What each owner keeps is counted as it changes: the `user_kept` table holds each user's rows
// and bytes of each kind, kept true by triggers made from this declaration (kept_totals.hpp), so
// no write scans a table to count.
//
// The docs (docs/reference/limits-and-shares.md, written by scripts/docs-reference from
// folioark-doc-tables), the schema walk that fails for a table this declaration does not name,
// and the route tests that fill each kind through every road that writes it are read from here:
// a kind added here is documented and tested by adding it here.

#include "core/db/connection.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::users {

struct UserBound {
    // The name the docs and the tests use.
    std::string_view name;
    std::int64_t max = 0;
    // What is counted, in the refusal's words ("shelves").
    std::string_view noun;
    // Where it is counted: the table and its owner column (fixed texts, never input). Empty for
    // a bound its route counts itself.
    std::string_view table;
    std::string_view owner_column;
};

namespace bound {
inline constexpr UserBound shelves{"shelves", 500, "shelves", "shelf", "user_id"};
inline constexpr UserBound magic_shelves{"magic_shelves", 100, "magic shelves", "magic_shelf", "user_id"};
inline constexpr UserBound bookmarks{"bookmarks", 20000, "bookmarks", "book_marks", "user_id"};
inline constexpr UserBound annotations{"annotations", 50000, "annotations", "annotation", "user_id"};
inline constexpr UserBound book_notes{"book_notes", 20000, "book notes", "book_notes", "user_id"};
inline constexpr UserBound book_notes_v2{"book_notes_v2", 50000, "notes", "book_notes_v2", "user_id"};
inline constexpr UserBound reading_sessions{"reading_sessions", 200000, "reading sessions", "reading_sessions",
                                            "user_id"};
inline constexpr UserBound email_recipients{"email_recipients", 100, "email recipients", "email_recipient_v2",
                                            "user_id"};
inline constexpr UserBound email_providers{"email_providers", 20, "email providers", "email_provider_v2", "user_id"};
inline constexpr UserBound opds_users{"opds_users", 20, "OPDS users", "opds_user_v2", "user_id"};
inline constexpr UserBound kobo_devices{"kobo_devices", 20, "Kobo devices", "kobo_device", "user_id"};
inline constexpr UserBound user_settings{"user_settings", 200, "settings", "user_settings", "user_id"};
// States a Kobo keeps under ids that are no book here (the vendor store's books on the device):
// its route counts them itself, the user's states of books of this catalogue aside.
inline constexpr UserBound kobo_foreign_reading_states{"kobo_foreign_reading_states", 1000,
                                                       "Kobo reading states of books from outside the library", "", ""};
}  // namespace bound

// Every count bound, in the order the docs list them.
inline constexpr std::array user_bounds{
    bound::shelves,          bound::magic_shelves,   bound::bookmarks,  bound::annotations,
    bound::book_notes,       bound::book_notes_v2,   bound::reading_sessions, bound::email_recipients,
    bound::email_providers,  bound::opds_users,      bound::kobo_devices,     bound::user_settings,
    bound::kobo_foreign_reading_states,
};

// How large one field of a kept record may be. A create or an edit with a field past it is
// refused with 400 and `size_bound_text` before anything is written. Free texts and reader
// locations take 64 KiB (the web readers' and Kobo's location bound), names and short labels
// 1,000 characters. Records stored before a bound existed are read as they are.
struct SizeBound {
    // The name the docs and the tests use.
    std::string_view name;
    std::int64_t max = 0;
    // The field, in the refusal's words (its key in the request).
    std::string_view field;
    // Counted in characters (code points) rather than bytes.
    bool characters = false;

    // The most bytes a value within the bound takes (a character is at most four).
    constexpr std::int64_t max_bytes() const { return characters ? 4 * max : max; }
};

namespace size {
inline constexpr std::int64_t text = 64 * 1024;
inline constexpr std::int64_t name = 1000;
inline constexpr SizeBound shelf_name{"shelf_name", name, "Shelf name", true};
inline constexpr SizeBound shelf_icon{"shelf_icon", name, "Shelf icon", true};
inline constexpr SizeBound shelf_icon_type{"shelf_icon_type", name, "Shelf icon type", true};
inline constexpr SizeBound magic_shelf_name{"magic_shelf_name", name, "Magic shelf name", true};
inline constexpr SizeBound magic_shelf_icon{"magic_shelf_icon", name, "Magic shelf icon", true};
inline constexpr SizeBound magic_shelf_icon_type{"magic_shelf_icon_type", name, "Magic shelf icon type", true};
// The stored rule of one magic shelf, in bytes of its compact JSON text.
inline constexpr SizeBound magic_shelf_rule{"magic_shelf_rule", text, "Filter JSON"};
inline constexpr SizeBound bookmark_cfi{"bookmark_cfi", text, "cfi"};
inline constexpr SizeBound bookmark_title{"bookmark_title", name, "title", true};
inline constexpr SizeBound bookmark_color{"bookmark_color", name, "color", true};
inline constexpr SizeBound bookmark_notes{"bookmark_notes", text, "notes"};
inline constexpr SizeBound annotation_cfi{"annotation_cfi", text, "cfi"};
inline constexpr SizeBound annotation_text{"annotation_text", text, "text"};
inline constexpr SizeBound annotation_note{"annotation_note", text, "note"};
inline constexpr SizeBound annotation_color{"annotation_color", name, "color", true};
inline constexpr SizeBound annotation_style{"annotation_style", name, "style", true};
inline constexpr SizeBound annotation_chapter_title{"annotation_chapter_title", name, "chapterTitle", true};
// A Kobo's own id of a highlight and where the device places it (its location object).
inline constexpr SizeBound annotation_external_id{"annotation_external_id", 128, "id", true};
inline constexpr SizeBound annotation_external_location{"annotation_external_location", 4096, "location"};
inline constexpr SizeBound book_note_title{"book_note_title", name, "title", true};
inline constexpr SizeBound book_note_content{"book_note_content", text, "content"};
inline constexpr SizeBound note_v2_cfi{"note_v2_cfi", text, "cfi"};
inline constexpr SizeBound note_v2_selected_text{"note_v2_selected_text", text, "selectedText"};
inline constexpr SizeBound note_v2_content{"note_v2_content", text, "noteContent"};
inline constexpr SizeBound note_v2_color{"note_v2_color", name, "color", true};
inline constexpr SizeBound note_v2_chapter_title{"note_v2_chapter_title", name, "chapterTitle", true};
inline constexpr SizeBound reading_session_start_location{"reading_session_start_location", text, "startLocation"};
inline constexpr SizeBound reading_session_end_location{"reading_session_end_location", text, "endLocation"};
inline constexpr SizeBound reading_session_duration_formatted{"reading_session_duration_formatted", text,
                                                              "durationFormatted"};
inline constexpr SizeBound progress_position_data{"progress_position_data", text, "positionData"};
inline constexpr SizeBound progress_position_href{"progress_position_href", text, "positionHref"};
// A reader's place in a book as KOReader, Kobo and the web reader report it.
// An XPointer or a device name is a few dozen bytes: KOReader's own fields are bounded at a few KiB.
inline constexpr SizeBound koreader_progress{"koreader_progress", 4096, "progress"};
inline constexpr SizeBound koreader_device{"koreader_device", 1024, "device"};
inline constexpr SizeBound koreader_device_id{"koreader_device_id", 1024, "device_id"};
inline constexpr SizeBound kobo_location{"kobo_location", text, "Location.Value"};
inline constexpr SizeBound kobo_location_type{"kobo_location_type", text, "Location.Type"};
inline constexpr SizeBound kobo_location_source{"kobo_location_source", text, "Location.Source"};
inline constexpr SizeBound epub_progress{"epub_progress", text, "cfi"};
inline constexpr SizeBound epub_progress_href{"epub_progress_href", text, "href"};
// A Kobo's reading state of one book as stored: its id and the three parts of its report, each
// kept as the device's JSON (the bookmark holds two 64 KiB locations).
inline constexpr SizeBound kobo_state_entitlement{"kobo_state_entitlement", 256, "EntitlementId"};
inline constexpr SizeBound kobo_state_bookmark{"kobo_state_bookmark", 3 * text, "CurrentBookmark"};
inline constexpr SizeBound kobo_state_statistics{"kobo_state_statistics", 4096, "Statistics"};
inline constexpr SizeBound kobo_state_status{"kobo_state_status", 4096, "StatusInfo"};
inline constexpr SizeBound kobo_state_stamp{"kobo_state_stamp", 256, "PriorityTimestamp"};
inline constexpr SizeBound email_recipient_email{"email_recipient_email", name, "email", true};
inline constexpr SizeBound email_recipient_name{"email_recipient_name", name, "name", true};
inline constexpr SizeBound email_provider_name{"email_provider_name", name, "name", true};
inline constexpr SizeBound email_provider_host{"email_provider_host", name, "host", true};
inline constexpr SizeBound email_provider_username{"email_provider_username", name, "username", true};
inline constexpr SizeBound email_provider_password{"email_provider_password", name, "password", true};
inline constexpr SizeBound email_provider_from_address{"email_provider_from_address", name, "fromAddress", true};
inline constexpr SizeBound opds_user_username{"opds_user_username", name, "username", true};
inline constexpr SizeBound koreader_user_username{"koreader_user_username", name, "username", true};
inline constexpr SizeBound kobo_device_id{"kobo_device_id", 128, "x-kobo-deviceid"};
inline constexpr SizeBound user_setting_key{"user_setting_key", name, "key", true};
inline constexpr SizeBound user_setting_value{"user_setting_value", text, "value"};
// The Hardcover token, as given (it is kept sealed, in a setting's value).
inline constexpr SizeBound hardcover_api_key{"hardcover_api_key", 4096, "hardcoverApiKey"};
// The PDF reader's whole set of marks for one book (drawings among them), kept as one text.
inline constexpr SizeBound pdf_annotation_data{"pdf_annotation_data", 1024 * 1024, "data"};
// Each value of a book's viewer settings: the web readers' own words ("auto", "#1e1e1e",
// "page-fit", a font's name), 256 characters at most.
inline constexpr std::int64_t viewer_value = 256;
inline constexpr SizeBound viewer_ebook_font_family{"viewer_ebook_font_family", viewer_value, "ebookSettings.fontFamily", true};
inline constexpr SizeBound viewer_ebook_theme{"viewer_ebook_theme", viewer_value, "ebookSettings.theme", true};
inline constexpr SizeBound viewer_ebook_flow{"viewer_ebook_flow", viewer_value, "ebookSettings.flow", true};
inline constexpr SizeBound viewer_pdf_zoom{"viewer_pdf_zoom", viewer_value, "pdfSettings.zoom", true};
inline constexpr SizeBound viewer_pdf_spread{"viewer_pdf_spread", viewer_value, "pdfSettings.spread", true};
inline constexpr SizeBound viewer_new_pdf_zoom{"viewer_new_pdf_zoom", viewer_value, "newPdfSettings.zoom", true};
inline constexpr SizeBound viewer_new_pdf_spread{"viewer_new_pdf_spread", viewer_value, "newPdfSettings.spread", true};
inline constexpr SizeBound viewer_new_pdf_fit_mode{"viewer_new_pdf_fit_mode", viewer_value, "newPdfSettings.fitMode", true};
inline constexpr SizeBound viewer_new_pdf_scroll_mode{"viewer_new_pdf_scroll_mode", viewer_value, "newPdfSettings.scrollMode", true};
inline constexpr SizeBound viewer_new_pdf_background_color{"viewer_new_pdf_background_color", viewer_value, "newPdfSettings.backgroundColor", true};
inline constexpr SizeBound viewer_new_pdf_view_mode{"viewer_new_pdf_view_mode", viewer_value, "newPdfSettings.viewMode", true};
inline constexpr SizeBound viewer_cbx_fit_mode{"viewer_cbx_fit_mode", viewer_value, "cbxSettings.fitMode", true};
inline constexpr SizeBound viewer_cbx_page_spread{"viewer_cbx_page_spread", viewer_value, "cbxSettings.pageSpread", true};
inline constexpr SizeBound viewer_cbx_scroll_mode{"viewer_cbx_scroll_mode", viewer_value, "cbxSettings.scrollMode", true};
inline constexpr SizeBound viewer_cbx_background_color{"viewer_cbx_background_color", viewer_value, "cbxSettings.backgroundColor", true};
inline constexpr SizeBound viewer_cbx_page_view_mode{"viewer_cbx_page_view_mode", viewer_value, "cbxSettings.pageViewMode", true};
inline constexpr SizeBound viewer_cbx_reading_direction{"viewer_cbx_reading_direction", viewer_value, "cbxSettings.readingDirection", true};
}  // namespace size

// A column of a kept table that a request fills, its bound, and how many of the table's indexes
// keep a copy of it (a name that is unique for its owner is stored twice, say).
struct FieldColumn {
    std::string_view column;
    const SizeBound* bound = nullptr;
    int copies = 0;
};

// Who a kept record belongs to: the user it was made for (a device's records are its user's),
// or the network an anonymous request came from.
enum class Owner { user, network };

struct KeptKind {
    // The name the docs, the tests and the running totals use.
    std::string_view name;
    // One record, as a refusal names it ("An annotation").
    std::string_view record;
    std::string_view table;
    Owner owner = Owner::user;
    // The owner of a row, as SQL over the row called `{row}` (a column of it, or a look-up).
    std::string_view owner_of;
    // The bound in rows per owner; when there is none, what bounds them (`rows_per`).
    const UserBound* rows = nullptr;
    std::string_view rows_per;
    // Every text column a request fills, with its bound.
    std::span<const FieldColumn> fields;
    // The text columns the server fills itself (times, sources, sealed forms), space-separated.
    std::string_view server_columns;
    // The bound in bytes of one whole row, as it is counted (`row_bytes_of`).
    std::int64_t row_bytes = 0;
    // How long a record is kept.
    std::string_view retention;
    // Counted in the owner's bytes in all.
    bool in_user_total = true;
    // The roads that write it (for the docs).
    std::string_view roads;
    // For an owner found through another table (`owner_of` looks it up): that table, whose
    // `user_id` owns the rows, and the column of this one naming its `id`. Its deletion takes the
    // rows with it, and their owner with them, so it counts them out first.
    std::string_view parent_table = {};
    std::string_view parent_key = {};
};

// What every row is counted beyond its fields (each with its copies in indexes): its numbers,
// its times and the server's own texts (at most 1 KiB), and its share of the table's pages and
// indexes (64 bytes).
inline constexpr std::int64_t row_allowance = 1024;
inline constexpr std::int64_t row_overhead = 64;
constexpr std::int64_t fields_bytes(std::span<const FieldColumn> fields) {
    std::int64_t sum = row_allowance;
    for (const auto& f : fields) sum += (1 + f.copies) * f.bound->max_bytes();
    return sum;
}

// Retentions, in the docs' words.
inline constexpr std::string_view for_good = "until its owner deletes it (or the book, or the account)";
inline constexpr std::string_view one_for_good = "for good: replaced in place, removed with the account";

namespace fields {
inline constexpr FieldColumn shelves[] = {{"name", &size::shelf_name, 3},
                                          {"icon", &size::shelf_icon},
                                          {"icon_type", &size::shelf_icon_type}};
inline constexpr FieldColumn magic_shelves[] = {{"name", &size::magic_shelf_name, 3},
                                                {"icon", &size::magic_shelf_icon},
                                                {"icon_type", &size::magic_shelf_icon_type},
                                                {"filter_json", &size::magic_shelf_rule}};
inline constexpr FieldColumn bookmarks[] = {{"cfi", &size::bookmark_cfi},
                                            {"title", &size::bookmark_title},
                                            {"color", &size::bookmark_color},
                                            {"notes", &size::bookmark_notes}};
inline constexpr FieldColumn annotations[] = {{"cfi", &size::annotation_cfi},
                                              {"text", &size::annotation_text},
                                              {"note", &size::annotation_note},
                                              {"color", &size::annotation_color},
                                              {"style", &size::annotation_style},
                                              {"chapter_title", &size::annotation_chapter_title},
                                              {"external_id", &size::annotation_external_id, 1},
                                              {"external_location", &size::annotation_external_location}};
inline constexpr FieldColumn book_notes[] = {{"title", &size::book_note_title}, {"content", &size::book_note_content}};
inline constexpr FieldColumn book_notes_v2[] = {{"cfi", &size::note_v2_cfi},
                                                {"selected_text", &size::note_v2_selected_text},
                                                {"note_content", &size::note_v2_content},
                                                {"color", &size::note_v2_color},
                                                {"chapter_title", &size::note_v2_chapter_title}};
inline constexpr FieldColumn reading_sessions[] = {{"start_location", &size::reading_session_start_location},
                                                   {"end_location", &size::reading_session_end_location},
                                                   {"duration_formatted", &size::reading_session_duration_formatted}};
inline constexpr FieldColumn pdf_annotations[] = {{"data", &size::pdf_annotation_data}};
inline constexpr FieldColumn book_progress[] = {{"koreader_progress", &size::koreader_progress},
                                                {"koreader_device", &size::koreader_device},
                                                {"koreader_device_id", &size::koreader_device_id},
                                                {"kobo_location", &size::kobo_location},
                                                {"kobo_location_type", &size::kobo_location_type},
                                                {"kobo_location_source", &size::kobo_location_source},
                                                {"epub_progress", &size::epub_progress},
                                                {"epub_progress_href", &size::epub_progress_href}};
inline constexpr FieldColumn book_file_progress[] = {{"progress", &size::progress_position_data},
                                                     {"position_href", &size::progress_position_href}};
inline constexpr FieldColumn kobo_reading_states[] = {{"entitlement_id", &size::kobo_state_entitlement, 2},
                                                      {"current_bookmark_json", &size::kobo_state_bookmark},
                                                      {"statistics_json", &size::kobo_state_statistics},
                                                      {"status_info_json", &size::kobo_state_status},
                                                      {"priority_timestamp", &size::kobo_state_stamp}};
inline constexpr FieldColumn ebook_viewer[] = {
    {"font_family", &size::viewer_ebook_font_family},
    {"theme", &size::viewer_ebook_theme},
    {"flow", &size::viewer_ebook_flow}};
inline constexpr FieldColumn pdf_viewer[] = {
    {"zoom", &size::viewer_pdf_zoom},
    {"spread", &size::viewer_pdf_spread}};
inline constexpr FieldColumn new_pdf_viewer[] = {
    {"zoom", &size::viewer_new_pdf_zoom},
    {"spread", &size::viewer_new_pdf_spread},
    {"fit_mode", &size::viewer_new_pdf_fit_mode},
    {"scroll_mode", &size::viewer_new_pdf_scroll_mode},
    {"background_color", &size::viewer_new_pdf_background_color},
    {"view_mode", &size::viewer_new_pdf_view_mode}};
inline constexpr FieldColumn cbx_viewer[] = {
    {"fit_mode", &size::viewer_cbx_fit_mode},
    {"page_spread", &size::viewer_cbx_page_spread},
    {"scroll_mode", &size::viewer_cbx_scroll_mode},
    {"background_color", &size::viewer_cbx_background_color},
    {"view_mode", &size::viewer_cbx_page_view_mode},
    {"reading_direction", &size::viewer_cbx_reading_direction}};
inline constexpr FieldColumn user_settings[] = {{"setting_key", &size::user_setting_key, 1},
                                                {"setting_value", &size::user_setting_value},
                                                {"setting_value", &size::hardcover_api_key}};
inline constexpr FieldColumn email_recipients[] = {{"email", &size::email_recipient_email, 1},
                                                   {"name", &size::email_recipient_name}};
inline constexpr FieldColumn email_providers[] = {{"name", &size::email_provider_name, 1},
                                                  {"host", &size::email_provider_host},
                                                  {"username", &size::email_provider_username},
                                                  {"password", &size::email_provider_password},
                                                  {"from_address", &size::email_provider_from_address}};
inline constexpr FieldColumn opds_users[] = {{"username", &size::opds_user_username, 1}};
inline constexpr FieldColumn koreader_users[] = {{"username", &size::koreader_user_username, 1}};
inline constexpr FieldColumn kobo_devices[] = {{"hardware_id", &size::kobo_device_id, 1}};
}  // namespace fields

namespace kind {
inline constexpr KeptKind shelves{"shelves", "A shelf", "shelf", Owner::user, "{row}.user_id", &bound::shelves, "",
                                  fields::shelves, "sort", fields_bytes(fields::shelves), for_good, true,
                                  "`POST /api/v1/shelves`, `PUT /api/v1/shelves/{id}`"};
inline constexpr KeptKind shelf_books{
    "shelf_books", "A book on a shelf", "book_shelf_mapping", Owner::user,
    "(SELECT user_id FROM shelf WHERE shelf.id = {row}.shelf_id)", nullptr, "one a shelf and book", {}, "",
    fields_bytes({}), "until the book leaves the shelf (or the shelf, the book or the account goes)", true,
    "`POST /api/v1/books/shelves`, `POST /api/v1/shelves/{id}/books/bulk`, the Kobo sync's own shelf", "shelf",
    "shelf_id"};
inline constexpr KeptKind magic_shelves{"magic_shelves", "A magic shelf", "magic_shelf", Owner::user, "{row}.user_id",
                                        &bound::magic_shelves, "", fields::magic_shelves, "created_at updated_at",
                                        fields_bytes(fields::magic_shelves), for_good, true, "`POST /api/magic-shelves`"};
inline constexpr KeptKind bookmarks{"bookmarks", "A bookmark", "book_marks", Owner::user, "{row}.user_id",
                                    &bound::bookmarks, "", fields::bookmarks, "created_at updated_at",
                                    fields_bytes(fields::bookmarks), for_good, true,
                                    "`POST /api/v1/bookmarks`, `PUT /api/v1/bookmarks/{id}`"};
inline constexpr KeptKind annotations{
    "annotations", "An annotation", "annotation", Owner::user, "{row}.user_id", &bound::annotations, "",
    fields::annotations, "created_at updated_at source", fields_bytes(fields::annotations), for_good, true,
    "`POST /api/v1/annotations`, `PUT /api/v1/annotations/{id}`, a Kobo's "
    "`PATCH /api/v3/content/{id}/annotations`"};
inline constexpr KeptKind book_notes{"book_notes", "A book note", "book_notes", Owner::user, "{row}.user_id",
                                     &bound::book_notes, "", fields::book_notes, "created_at updated_at",
                                     fields_bytes(fields::book_notes), for_good, true, "`POST /api/v1/book-notes`"};
inline constexpr KeptKind book_notes_v2{"book_notes_v2", "A note", "book_notes_v2", Owner::user, "{row}.user_id",
                                        &bound::book_notes_v2, "", fields::book_notes_v2, "created_at updated_at",
                                        fields_bytes(fields::book_notes_v2), for_good, true,
                                        "`POST /api/v2/book-notes`, `PUT /api/v2/book-notes/{id}`"};
inline constexpr KeptKind reading_sessions{
    "reading_sessions", "A reading session", "reading_sessions", Owner::user, "{row}.user_id", &bound::reading_sessions,
    "", fields::reading_sessions, "book_type start_time end_time created_at", fields_bytes(fields::reading_sessions),
    for_good, true, "`POST /api/v1/reading-sessions`, a Kobo's `PUT /api/kobo/{token}/v1/library/{id}/state`"};
inline constexpr KeptKind pdf_annotations{"pdf_annotations", "A book's PDF annotations", "pdf_annotations", Owner::user,
                                          "{row}.user_id", nullptr, "one a book", fields::pdf_annotations,
                                          "created_at updated_at", fields_bytes(fields::pdf_annotations), one_for_good,
                                          true, "`PUT /api/v1/pdf-annotations/book/{bookId}`"};
inline constexpr KeptKind book_progress{
    "book_progress", "A book's reading progress", "user_book_progress", Owner::user, "{row}.user_id", nullptr,
    "one a book",
    fields::book_progress,
    "last_read_time read_status date_finished koreader_last_sync_time kobo_progress_received_time "
    "kobo_status_sent_time kobo_progress_sent_time read_status_modified_time",
    fields_bytes(fields::book_progress), one_for_good, true,
    "`POST /api/v1/books/progress`, `POST /api/v1/books/status`, `PUT /api/v1/books/personal-rating`, "
    "`PUT /api/mobile/v1/books/{id}/status`, `PUT /api/mobile/v1/books/{id}/rating`, KOReader's "
    "`PUT /api/koreader/syncs/progress`, a Kobo's state and rating"};
inline constexpr KeptKind book_file_progress{"book_file_progress", "A file's reading progress", "user_book_file_progress",
                                             Owner::user, "{row}.user_id", nullptr, "one a book file",
                                             fields::book_file_progress, "last_read_time",
                                             fields_bytes(fields::book_file_progress), one_for_good, true,
                                             "`POST /api/v1/books/progress`, a Kobo's state"};
inline constexpr KeptKind kobo_reading_states{
    "kobo_reading_states", "A Kobo reading state", "kobo_reading_state", Owner::user, "{row}.user_id", nullptr,
    "one a book, and at most 1,000 under ids that are no book here (`kobo_foreign_reading_states`)",
    fields::kobo_reading_states, "created last_modified last_modified_string", fields_bytes(fields::kobo_reading_states),
    one_for_good, true, "a Kobo's `PUT /api/kobo/{token}/v1/library/{id}/state`"};
inline constexpr KeptKind ebook_viewer_settings{"ebook_viewer_settings", "A book's e-book viewer settings",
                                                "ebook_viewer_preference", Owner::user, "{row}.user_id", nullptr,
                                                "one a book", fields::ebook_viewer, "",
                                                fields_bytes(fields::ebook_viewer), one_for_good, true,
                                                "`PUT /api/v1/books/{bookId}/viewer-setting` (`ebookSettings`)"};
inline constexpr KeptKind pdf_viewer_settings{"pdf_viewer_settings", "A book's PDF viewer settings",
                                              "pdf_viewer_preference", Owner::user, "{row}.user_id", nullptr, "one a book",
                                              fields::pdf_viewer, "", fields_bytes(fields::pdf_viewer), one_for_good, true,
                                              "`PUT /api/v1/books/{bookId}/viewer-setting` (`pdfSettings`)"};
inline constexpr KeptKind new_pdf_viewer_settings{
    "new_pdf_viewer_settings", "A book's new PDF viewer settings", "new_pdf_viewer_preferences", Owner::user,
    "{row}.user_id", nullptr, "one a book", fields::new_pdf_viewer, "", fields_bytes(fields::new_pdf_viewer),
    one_for_good, true, "`PUT /api/v1/books/{bookId}/viewer-setting` (`newPdfSettings`)"};
inline constexpr KeptKind cbx_viewer_settings{"cbx_viewer_settings", "A book's comic viewer settings",
                                              "cbx_viewer_preference", Owner::user, "{row}.user_id", nullptr, "one a book",
                                              fields::cbx_viewer, "", fields_bytes(fields::cbx_viewer), one_for_good,
                                              true, "`PUT /api/v1/books/{bookId}/viewer-setting` (`cbxSettings`)"};
inline constexpr KeptKind user_settings{
    "user_settings", "A setting", "user_settings", Owner::user, "{row}.user_id", &bound::user_settings, "",
    fields::user_settings, "created_at updated_at",
    2 * size::user_setting_key.max_bytes() + size::user_setting_value.max_bytes() + row_allowance, for_good, true,
    "`PUT /api/v1/users/{id}/settings`, `PUT /api/v1/hardcover-sync-settings`"};
inline constexpr KeptKind email_recipients{"email_recipients", "An e-mail recipient", "email_recipient_v2", Owner::user,
                                           "{row}.user_id", &bound::email_recipients, "", fields::email_recipients,
                                           "created_at", fields_bytes(fields::email_recipients), for_good, true,
                                           "`POST /api/v2/email/recipients`, `PUT /api/v2/email/recipients/{id}`"};
inline constexpr KeptKind email_providers{
    "email_providers", "An e-mail provider", "email_provider_v2", Owner::user, "{row}.user_id", &bound::email_providers,
    "", fields::email_providers, "created_at provider_type",
    // The password is kept sealed, longer than given.
    fields_bytes(fields::email_providers) + 4096, for_good, true,
    "`POST /api/v2/email/providers`, `PUT /api/v2/email/providers/{id}`"};
inline constexpr KeptKind email_provider_choices{
    "email_provider_choices", "A default e-mail provider", "user_email_provider_preference", Owner::user,
    "{row}.user_id", nullptr, "one a user", {}, "", fields_bytes({}), one_for_good, true,
    "`PATCH /api/v2/email/providers/{id}/set-default`"};
inline constexpr KeptKind opds_users{"opds_users", "An OPDS account", "opds_user_v2", Owner::user, "{row}.user_id",
                                     &bound::opds_users, "", fields::opds_users,
                                     "password_hash sort_order created_at updated_at", fields_bytes(fields::opds_users),
                                     for_good, true,
                                     "`POST /api/v2/opds-users`, `PATCH /api/v2/opds-users/{id}`"};
inline constexpr KeptKind koreader_users{"koreader_users", "A KOReader account", "koreader_user", Owner::user,
                                         "{row}.folioark_user_id", nullptr, "one a user", fields::koreader_users,
                                         "password password_md5 created_at updated_at",
                                         fields_bytes(fields::koreader_users), one_for_good, true,
                                         "`PUT /api/v1/koreader-users/me`"};
inline constexpr KeptKind kobo_settings{"kobo_settings", "A user's Kobo settings", "kobo_user_settings", Owner::user,
                                        "{row}.user_id", nullptr, "one a user", {}, "token hardcover_api_key",
                                        fields_bytes({}), one_for_good, true,
                                        "`PUT /api/v1/kobo-settings`, `PUT /api/v1/kobo-settings/token`"};
inline constexpr KeptKind kobo_devices{"kobo_devices", "A Kobo device", "kobo_device", Owner::user, "{row}.user_id",
                                       &bound::kobo_devices, "", fields::kobo_devices, "last_seen_at",
                                       fields_bytes(fields::kobo_devices), for_good, true,
                                       "a Kobo's library sync (`x-kobo-deviceid`)"};
}  // namespace kind

// Every kept kind, in the order the docs list them.
inline constexpr std::array kept_kinds{
    &kind::shelves,           &kind::shelf_books,         &kind::magic_shelves,         &kind::bookmarks,
    &kind::annotations,       &kind::book_notes,          &kind::book_notes_v2,         &kind::reading_sessions,
    &kind::pdf_annotations,   &kind::book_progress,       &kind::book_file_progress,    &kind::kobo_reading_states,
    &kind::ebook_viewer_settings, &kind::pdf_viewer_settings, &kind::new_pdf_viewer_settings, &kind::cbx_viewer_settings,
    &kind::user_settings,     &kind::email_recipients,    &kind::email_providers,       &kind::email_provider_choices,
    &kind::opds_users,        &kind::koreader_users,      &kind::kobo_settings,         &kind::kobo_devices,
};

// A record the server writes of its own accord while serving a caller, kept only as history (the
// audit log, the task runs) or as a credential it issued (refresh tokens, OpenID sessions). No
// request chooses what such a row holds beyond its texts, and those are cut to their field's bound
// ("…" after the cut, `cut_to`) rather than refused, so the event is still recorded; the rows are
// bounded per owner as they are written, the oldest giving way (or, for the audit log, the
// hour's later entries going unrecorded); and the retention sweep (service/tasks/retention_sweep)
// removes what is past the operator's time.
struct HistoryBound {
    std::int64_t max = 0;
    // What is counted, and what one more does, in the docs' words.
    std::string_view noun;
    std::string_view past;
};

struct HistoryKind {
    std::string_view name;
    std::string_view table;
    std::span<const HistoryBound> rows;
    // Every text column a request's words reach, with the bound it is cut to.
    std::span<const FieldColumn> cut_fields;
    // The text columns the server fills itself (times, digests, the provider's ids).
    std::string_view server_columns;
    // When the sweep removes a row, naming the settings (docs words).
    std::string_view retention;
    std::string_view roads;
};

namespace size {
inline constexpr SizeBound audit_username{"audit_username", 1024, "username"};
inline constexpr SizeBound audit_action{"audit_action", 128, "action"};
inline constexpr SizeBound audit_entity_type{"audit_entity_type", 128, "entityType"};
inline constexpr SizeBound audit_description{"audit_description", 1024, "description"};
inline constexpr SizeBound audit_ip_address{"audit_ip_address", 64, "ipAddress"};
inline constexpr SizeBound audit_country_code{"audit_country_code", 16, "countryCode"};
inline constexpr SizeBound email_send_username{"email_send_username", 1024, "username"};
inline constexpr SizeBound email_send_title{"email_send_title", 4096, "title"};
inline constexpr SizeBound email_send_reason{"email_send_reason", 1024, "reason"};
}  // namespace size

namespace history_bound {
// A household's busiest hour (a bulk deletion is one row, a shelf edited a hundred times a
// hundred) stays far below it; a client renaming a shelf in a loop stops adding rows there.
inline constexpr HistoryBound audit_rows_an_hour{
    1000,
    "rows written within any hour for one owner (a user, or every caller who is none together; a failed sign-in "
    "counts toward the caller's network instead of the account it names)",
    "later entries of that hour are not recorded"};
// Every browser and device a household signs in on keeps one live token: far more than that.
inline constexpr HistoryBound live_refresh_tokens{100, "live tokens a user", "one more revokes the user's oldest live one"};
// Kept so that a token used up a short while ago and presented again is still told apart from one
// the server never issued.
inline constexpr HistoryBound spent_refresh_tokens{100, "revoked tokens a user, the newest", "the oldest is removed"};
// As many as the live refresh tokens: each OpenID sign-in keeps one of each.
inline constexpr HistoryBound live_oidc_sessions{100, "live sessions a user", "one more ends the user's oldest"};
// A household's tasks, by hand and on their schedules, stay far below it in the retention window.
inline constexpr HistoryBound task_runs{10000, "runs in all",
                                        "a finished task removes the oldest, never the last run of a type"};
// The sends of one user that wait for their turn beyond those being sent, and of all users: the
// "mail-sends" row of the places table (platform/runtime/places.cpp) says them too.
inline constexpr HistoryBound waiting_email_sends{8, "waiting sends a user, 64 of all users",
                                                  "one more is refused with 429, or 503 past all users'"};
inline constexpr HistoryBound ended_email_sends{100, "ended sends a user, the newest", "one more removes the oldest"};
}  // namespace history_bound

namespace history_fields {
inline constexpr FieldColumn audit_log[] = {{"username", &size::audit_username},
                                            {"action", &size::audit_action},
                                            {"entity_type", &size::audit_entity_type},
                                            {"description", &size::audit_description},
                                            {"ip_address", &size::audit_ip_address},
                                            {"country_code", &size::audit_country_code}};
inline constexpr HistoryBound audit_rows[] = {history_bound::audit_rows_an_hour};
inline constexpr HistoryBound refresh_tokens[] = {history_bound::live_refresh_tokens, history_bound::spent_refresh_tokens};
inline constexpr HistoryBound oidc_sessions[] = {history_bound::live_oidc_sessions};
inline constexpr HistoryBound task_runs[] = {history_bound::task_runs};
inline constexpr FieldColumn email_sends[] = {{"username", &size::email_send_username},
                                              {"recipient", &size::email_recipient_email},
                                              {"title", &size::email_send_title},
                                              {"reason", &size::email_send_reason}};
inline constexpr HistoryBound email_send_rows[] = {history_bound::waiting_email_sends, history_bound::ended_email_sends};
}  // namespace history_fields

namespace history {
inline constexpr HistoryKind audit_log{
    "audit_log", "audit_log", history_fields::audit_rows, history_fields::audit_log, "created_at counted_to",
    "older than `server.audit_retention_days` (90), and past `server.audit_max_rows` (100,000) the oldest, strangers' "
    "failed sign-ins (counted toward their network) before the rest",
    "sign-ins and their failures, sign-outs, and the edits the audit log records (shelves, settings, users, "
    "Kobo sync, e-mail sends, …)"};
inline constexpr HistoryKind refresh_tokens{
    "refresh_tokens", "refresh_token", history_fields::refresh_tokens, {}, "token expiry_date revocation_date",
    "revoked, or expired, more than `server.spent_credential_days` (7) ago",
    "`POST /api/v1/auth/login`, `POST /api/v1/auth/refresh`, `POST /api/v1/setup`, an OpenID sign-in, a remote "
    "header sign-in"};
inline constexpr HistoryKind oidc_sessions{
    "oidc_sessions", "oidc_session", history_fields::oidc_sessions, {},
    "oidc_subject oidc_issuer oidc_session_id id_token_hint created_at last_refreshed_at",
    "ended and begun more than `server.spent_credential_days` (7) ago", "an OpenID sign-in"};
inline constexpr HistoryKind task_runs{
    "task_runs", "task_history", history_fields::task_runs, {},
    "id type status created_at updated_at completed_at message error_details task_options",
    "begun more than `server.task_history_days` (90) ago, each type's last run aside",
    "every task, run by hand or on its schedule"};
inline constexpr HistoryKind email_sends{
    "email_sends", "email_send", history_fields::email_send_rows, history_fields::email_sends,
    "status created_at ended_at",
    "none by age: a user's ended sends past the newest 100 go as new ones are kept, and all with the account",
    "`POST /api/v2/email/book`, `POST /api/v2/email/book/{bookId}`"};
}  // namespace history

// Every kind kept as history, in the order the docs list them.
inline constexpr std::array history_kinds{&history::audit_log, &history::refresh_tokens, &history::oidc_sessions,
                                          &history::task_runs, &history::email_sends};

// `text` within `bound`: whole when it fits, else its start with "…" after it, in at most the
// bound's bytes.
std::string cut_to(const SizeBound& bound, std::string_view text);
std::string cut_to(const SizeBound& bound, const std::string& text);
std::optional<std::string> cut_to(const SizeBound& bound, const std::optional<std::string>& text);

// A table no request makes the server keep at will, and why.
struct ServerTable {
    std::string_view table;
    std::string_view reason;
};

// Every table of the catalogue that is not a kept kind, with the reason.
std::span<const ServerTable> server_tables();

// Every field bound of the kinds, each once, in the kinds' order.
std::vector<SizeBound> size_bounds();

// The kind kept in `table`, if any.
const KeptKind* kind_of_table(std::string_view table);
const KeptKind* kind_named(std::string_view name);

// What one user may keep in all, by default: far past what a household's reader keeps (at the
// bounds in rows, with texts of the size readers make, a reader keeps a few tens of MB), and
// few enough that a hundred accounts cannot fill a small box's disk.
inline constexpr std::int64_t default_user_kept_bytes = 256LL * 1024 * 1024;

// "cfi must be at most 65536 bytes", "title must be at most 1000 characters".
std::string size_bound_text(const SizeBound& bound);
// Throws BadRequest `size_bound_text` when `value` is over `bound`; an absent value passes.
void check_size(const SizeBound& bound, std::string_view value);
void check_size(const SizeBound& bound, const std::string& value);
void check_size(const SizeBound& bound, const std::optional<std::string>& value);
// Whether `value` is within `bound`.
bool fits(const SizeBound& bound, std::string_view value);

// "A user may keep at most 500 shelves".
std::string user_bound_text(const UserBound& bound);
// "An annotation must be at most 200704 bytes in all".
std::string row_bytes_text(const KeptKind& kind);
// "A user may keep at most 268435456 bytes in all".
std::string user_bytes_text(std::int64_t max);
// The records of `bound` that `user_id` keeps now, counted in its table.
std::int64_t kept(db::Connection& conn, const UserBound& bound, std::int64_t user_id);

}  // namespace folioark::core::users
