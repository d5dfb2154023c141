#pragma once
// How much one user may keep. Every kind of record a user makes at will has a maximum here, so
// that one account's keeping cannot multiply what the routes other users call read and write.
// A create past a count is refused with 409 and `user_bound_text`; an edit of a record the
// user already has is never refused. Catalogues that already hold more than a bound keep
// every record and keep working: only new records are refused.
//
// The count and the insert it guards run in one call on the writer (the database's single
// writing connection), so two creates at once cannot both take the last place.
//
// The docs' list of bounds (docs/reference/limits-and-shares.md) and the route test that fills each one
// are read from `user_bounds`: a bound added here is documented and tested by adding it here.

#include "core/db/connection.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::users {

struct UserBound {
    // The name the docs and the tests use.
    std::string_view name;
    std::int64_t max = 0;
    // What is counted, in the refusal's words ("shelves").
    std::string_view noun;
    // Where it is counted: the table and its owner column (fixed texts, never input). Empty for
    // a bound on the size of one record, which its route checks itself.
    std::string_view table;
    std::string_view owner_column;
};

namespace bound {
inline constexpr UserBound shelves{"shelves", 500, "shelves", "shelf", "user_id"};
inline constexpr UserBound magic_shelves{"magic_shelves", 100, "magic shelves", "magic_shelf", "user_id"};
// The stored rule of one magic shelf, in bytes of its compact JSON text.
inline constexpr UserBound magic_shelf_rule_bytes{"magic_shelf_rule_bytes", 65536, "bytes in a magic shelf rule", "", ""};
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

// Every bound, in the order the docs list them.
inline constexpr std::array user_bounds{
    bound::shelves,          bound::magic_shelves,    bound::magic_shelf_rule_bytes, bound::bookmarks,
    bound::annotations,      bound::book_notes,       bound::book_notes_v2,          bound::reading_sessions,
    bound::email_recipients, bound::email_providers,  bound::opds_users,             bound::kobo_devices,
    bound::user_settings,    bound::kobo_foreign_reading_states,
};

// How large one text field of a record a user makes may be. Each field a user fills at will has
// a maximum here; a create or an edit with a field past it is refused with 400 and
// `size_bound_text` before anything is written. Free texts and reader locations take 64 KiB
// (the web readers' and Kobo's location bound), names and short labels 1,000 characters.
// Records stored before a bound existed are read as they are.
//
// The docs' list (docs/reference/limits-and-shares.md) and the route test that checks each
// field at its bound and one byte past it are read from `size_bounds`.
struct SizeBound {
    // The name the docs and the tests use.
    std::string_view name;
    std::int64_t max = 0;
    // The field, in the refusal's words (its key in the request).
    std::string_view field;
    // Counted in characters (code points) rather than bytes.
    bool characters = false;
};

namespace size {
inline constexpr std::int64_t text = 64 * 1024;
inline constexpr std::int64_t name = 1000;
inline constexpr SizeBound shelf_name{"shelf_name", name, "Shelf name", true};
inline constexpr SizeBound magic_shelf_name{"magic_shelf_name", name, "Magic shelf name", true};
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
inline constexpr SizeBound email_recipient_email{"email_recipient_email", name, "email", true};
inline constexpr SizeBound email_recipient_name{"email_recipient_name", name, "name", true};
inline constexpr SizeBound email_provider_name{"email_provider_name", name, "name", true};
inline constexpr SizeBound email_provider_host{"email_provider_host", name, "host", true};
inline constexpr SizeBound email_provider_username{"email_provider_username", name, "username", true};
inline constexpr SizeBound email_provider_password{"email_provider_password", name, "password", true};
inline constexpr SizeBound email_provider_from_address{"email_provider_from_address", name, "fromAddress", true};
inline constexpr SizeBound opds_user_username{"opds_user_username", name, "username", true};
inline constexpr SizeBound user_setting_key{"user_setting_key", name, "key", true};
inline constexpr SizeBound user_setting_value{"user_setting_value", text, "value"};
// The PDF reader's whole set of marks for one book (drawings among them), kept as one text.
inline constexpr SizeBound pdf_annotation_data{"pdf_annotation_data", 1024 * 1024, "data"};
}  // namespace size

// Every size bound, in the order the docs list them.
inline constexpr std::array size_bounds{
    size::shelf_name,            size::magic_shelf_name,
    size::bookmark_cfi,          size::bookmark_title,          size::bookmark_color,
    size::bookmark_notes,        size::annotation_cfi,          size::annotation_text,
    size::annotation_note,       size::annotation_color,        size::annotation_style,
    size::annotation_chapter_title, size::book_note_title,      size::book_note_content,
    size::note_v2_cfi,           size::note_v2_selected_text,   size::note_v2_content,
    size::note_v2_color,         size::note_v2_chapter_title,   size::reading_session_start_location,
    size::reading_session_end_location, size::reading_session_duration_formatted, size::progress_position_data,
    size::progress_position_href, size::email_recipient_email,  size::email_recipient_name,
    size::email_provider_name,   size::email_provider_host,     size::email_provider_username,
    size::email_provider_password, size::email_provider_from_address, size::opds_user_username,
    size::user_setting_key,      size::user_setting_value,      size::pdf_annotation_data,
};

// "cfi must be at most 65536 bytes", "title must be at most 1000 characters".
std::string size_bound_text(const SizeBound& bound);
// Throws BadRequest `size_bound_text` when `value` is over `bound`; an absent value passes.
void check_size(const SizeBound& bound, std::string_view value);
void check_size(const SizeBound& bound, const std::string& value);
void check_size(const SizeBound& bound, const std::optional<std::string>& value);

// "A user may keep at most 500 shelves".
std::string user_bound_text(const UserBound& bound);
// The records of `bound` that `user_id` keeps now.
std::int64_t kept(db::Connection& conn, const UserBound& bound, std::int64_t user_id);
// Whether `user_id` may make one more record of `bound`.
bool has_room(db::Connection& writer, const UserBound& bound, std::int64_t user_id);
// Throws Conflict `user_bound_text` when `user_id` keeps `bound.max` records or more.
void check_room(db::Connection& writer, const UserBound& bound, std::int64_t user_id);
// Throws BadRequest "{what} must be at most {max} bytes" when `size` is over a size bound.
void check_size(const UserBound& bound, std::string_view what, std::size_t size);

}  // namespace folioark::core::users
