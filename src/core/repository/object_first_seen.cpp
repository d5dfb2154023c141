/*
 * Keeps one row per object key in the table object_first_seen: list reads them all, note writes or
 * replaces one, and forget deletes by key.
 */
#include "core/repository/object_first_seen.hpp"

#include <tuple>

namespace folioark::core::repository::object_first_seen {

std::vector<FirstSeen> list(db::Connection& conn) {
    using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>>;
    std::vector<FirstSeen> out;
    for (auto& [key, at, size, e_tag] : conn.fetch_all<Row>("SELECT object_key, first_seen_at, size, e_tag FROM object_first_seen")) {
        // The column is signed and the field unsigned, so a negative size reads as 0; cast
        // directly, -1 would become 18446744073709551615.
        out.push_back({std::move(key), at, size < 0 ? 0 : static_cast<std::uint64_t>(size), std::move(e_tag)});
    }
    return out;
}

void note(db::Connection& writer, const FirstSeen& seen) {
    // The upsert needs a unique index on object_key.
    writer.execute("INSERT INTO object_first_seen (object_key, first_seen_at, size, e_tag) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT(object_key) DO UPDATE SET first_seen_at = excluded.first_seen_at, size = excluded.size, "
                   "e_tag = excluded.e_tag",
                   seen.key, seen.at, static_cast<std::int64_t>(seen.size), seen.e_tag);
}

void forget(db::Connection& writer, const std::vector<std::string>& keys) {
    // One statement per key; an empty list runs none.
    for (const auto& key : keys) writer.execute("DELETE FROM object_first_seen WHERE object_key = ?", key);
}

}  // namespace folioark::core::repository::object_first_seen
