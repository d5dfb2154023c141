#pragma once
// The derived texts of a book's metadata: the folded search text matched by the full-text
// index and the catalogue searches, and the cover change timestamps.

#include "core/db/database.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::book_metadata {

// Title, subtitle, series name and author names, each taken when present and non-empty,
// joined by one space and folded (special letters replaced, combining accents removed,
// case and inner white space kept).
std::string compose_search_text(std::string_view title, const std::optional<std::string>& subtitle,
                                const std::optional<std::string>& series_name, const std::vector<std::string>& authors);

// Recomputes and stores the book's search text; a book without a metadata row is left alone.
void update_search_text(db::Connection& conn, std::int64_t book_id);
// The same for each of the books.
void update_search_texts(db::Connection& conn, std::span<const std::int64_t> book_ids);

// UTC time as RFC 3339 with "+00:00", the fraction of a second in 3, 6 or 9 digits and only
// when it is not zero: 2026-12-15T22:40:09+00:00, 2026-12-15T22:40:09.250+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// Stamps cover_updated_on (or audiobook_cover_updated_on) with the current time.
void touch_cover_updated_on(db::Connection& conn, std::int64_t book_id, bool audiobook);

// The book cover's dominant colours as the compact JSON array text.
void update_cover_palette(db::Connection& conn, std::int64_t book_id, std::string_view palette_json);


}  // namespace folioark::core::repository::book_metadata
