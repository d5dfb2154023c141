#include "core/repository/stored_object.hpp"

#include <string>
#include <tuple>

namespace folioark::core::repository::stored_object {

std::optional<blob::StoredRecord> find(db::Connection& c, std::string_view key) {
    using Row = std::tuple<std::string, std::int64_t, std::string, std::optional<std::string>, std::optional<std::string>>;
    auto row = c.fetch_optional<Row>(
        "SELECT object_key, size, sha256, e_tag, source_sha256 FROM stored_object WHERE object_key = ?", key);
    if (!row) return std::nullopt;
    auto& [object_key, size, sha256, e_tag, source] = *row;
    if (size < 0) return std::nullopt;
    return blob::StoredRecord{std::move(object_key), static_cast<std::uint64_t>(size), std::move(sha256), std::move(e_tag),
                              std::move(source)};
}

void put(db::Connection& c, const blob::StoredRecord& record) {
    c.execute(
        "INSERT INTO stored_object (object_key, size, sha256, e_tag, source_sha256) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(object_key) DO UPDATE SET size = excluded.size, sha256 = excluded.sha256, e_tag = excluded.e_tag, "
        "source_sha256 = excluded.source_sha256, recorded_at = datetime('now')",
        record.key, static_cast<std::int64_t>(record.size), record.sha256, record.e_tag, record.source_sha256);
}

void put_all(db::Connection& c, const std::vector<blob::StoredRecord>& records) {
    for (const auto& record : records) put(c, record);
}

void remove(db::Connection& c, std::string_view key) { c.execute("DELETE FROM stored_object WHERE object_key = ?", key); }

void remove_prefix(db::Connection& c, std::string_view prefix) {
    c.execute("DELETE FROM stored_object WHERE substr(object_key, 1, length(?1)) = ?1", prefix);
}

}  // namespace folioark::core::repository::stored_object
