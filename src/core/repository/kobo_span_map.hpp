#pragma once
// The stored span map of a book file converted for Kobo devices: one row per book file,
// valid only while its file_hash equals the file's current hash.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::repository::kobo_span_map {

struct StoredSpanMap {
    std::string file_hash;
    std::string span_map_json;
};

std::optional<std::string> find_file_hash(db::Connection& c, std::int64_t book_file_id);
std::optional<StoredSpanMap> find_by_book_file(db::Connection& c, std::int64_t book_file_id);
// The rows of several files in one statement, as (book file id, row), by file id.
std::vector<std::pair<std::int64_t, StoredSpanMap>> find_by_book_files(db::Connection& c,
                                                                       std::span<const std::int64_t> book_file_ids);
// Replaces hash and text of an existing row; created_at keeps its first value.
void upsert(db::Connection& c, std::int64_t book_file_id, std::string_view file_hash, std::string_view span_map_json);

}  // namespace folioark::core::repository::kobo_span_map
