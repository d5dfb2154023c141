/*
 * Reads and writes the span map kept for each book file, always together with the hash of the file
 * it was made from. Nothing here compares that hash with the current file: the lookups return
 * whatever is stored, so the caller must check it before trusting the JSON. The hash can also be
 * fetched alone, which spares loading the text just to test it.
 */
#include "core/repository/kobo_span_map.hpp"

#include "core/repository/placeholders.hpp"

#include <tuple>

namespace folioark::core::repository::kobo_span_map {

std::optional<std::string> find_file_hash(db::Connection& c, std::int64_t book_file_id) {
    return c.fetch_optional<std::string>("SELECT file_hash FROM kobo_span_map WHERE book_file_id = ?", book_file_id);
}

std::optional<StoredSpanMap> find_by_book_file(db::Connection& c, std::int64_t book_file_id) {
    auto row = c.fetch_optional<std::tuple<std::string, std::string>>(
        "SELECT file_hash, span_map_json FROM kobo_span_map WHERE book_file_id = ?", book_file_id);
    if (!row) return std::nullopt;
    return StoredSpanMap{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

std::vector<std::pair<std::int64_t, StoredSpanMap>> find_by_book_files(db::Connection& c,
                                                                       std::span<const std::int64_t> book_file_ids) {
    std::vector<std::pair<std::int64_t, StoredSpanMap>> out;
    // The file id is selected with each row because a file without a map yields none, so results
    // can't be matched to `book_file_ids` by position.
    for (auto& [file, hash, text] : fetch_all_in<std::tuple<std::int64_t, std::string, std::string>>(
             c, "SELECT book_file_id, file_hash, span_map_json FROM kobo_span_map WHERE book_file_id IN ({placeholders}) "
                "ORDER BY book_file_id",
             book_file_ids)) {
        out.emplace_back(file, StoredSpanMap{std::move(hash), std::move(text)});
    }
    return out;
}

void upsert(db::Connection& c, std::int64_t book_file_id, std::string_view file_hash, std::string_view span_map_json) {
    // Hash and text change in one statement, so a reader never meets a new hash beside an old map.
    c.execute(
        "INSERT INTO kobo_span_map (book_file_id, file_hash, span_map_json, created_at) VALUES (?, ?, ?, datetime('now')) "
        "ON CONFLICT(book_file_id) DO UPDATE SET file_hash = excluded.file_hash, span_map_json = excluded.span_map_json",
        book_file_id, file_hash, span_map_json);
}

}  // namespace folioark::core::repository::kobo_span_map
