#pragma once
// Which books may go onto a user's Kobo shelf: the device takes EPUB books, and comic
// archives when the server converts them to EPUB and they are within the conversion limit.
// Checked before books are put on shelves; reads only.

#include "service/core_names.hpp"

#include "core/db/connection.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/repository/book_file.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace folioark::service::kobo {

// Judged by the book's deciding file: its first file (lowest id) flagged as a book file.
bool is_kobo_compatible(const repository::book_file::BookFileRow& file, const models::KoboSettings& settings);

// "\"Title\", book 4711": each id once, in the order of its first occurrence.
std::string describe_incompatible_books(db::Connection& conn, std::span<const std::int64_t> book_ids);

// Passes unless one of `shelf_ids` is the user's Kobo shelf and a book of `book_ids` cannot
// go to the device; then BadRequest naming the refused books. Unreadable conversion settings
// count as the defaults (comics refused).
void ensure_kobo_compatible(db::Connection& conn, std::int64_t user_id, std::span<const std::int64_t> shelf_ids,
                            std::span<const std::int64_t> book_ids);

}  // namespace folioark::service::kobo
