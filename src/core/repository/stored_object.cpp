#include "core/repository/stored_object.hpp"

#include "core/repository/catalogue_copy.hpp"

#include "core/blob/entity_tag.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/sweep_rule.hpp"

#include <algorithm>
#include <string>
#include <tuple>

namespace folioark::core::repository::stored_object {
namespace {

std::optional<std::int64_t> stored_size(const RetiredBytes& bytes) {
    return bytes.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*bytes.size)) : std::nullopt;
}

void retire(db::Connection& c, std::string_view key, const RetiredBytes& bytes = {}) {
    c.execute("INSERT INTO retired_object (object_key, retired_at, size, e_tag, sha256) "
              "VALUES (?, CAST(strftime('%s', 'now') AS INTEGER), ?, ?, ?) "
              "ON CONFLICT(object_key) DO UPDATE SET retired_at = excluded.retired_at, size = excluded.size, "
              "e_tag = excluded.e_tag, sha256 = excluded.sha256",
              key, stored_size(bytes), bytes.e_tag, bytes.sha256);
}

using RetiredRow = std::tuple<std::string, std::int64_t, std::optional<std::int64_t>, std::optional<std::string>,
                              std::optional<std::string>>;

std::vector<Retired> as_retired(std::vector<RetiredRow> rows) {
    std::vector<Retired> out;
    out.reserve(rows.size());
    for (auto& [key, at, size, e_tag, sha256] : rows) {
        Retired r{std::move(key), at, {}};
        if (size && *size >= 0) r.bytes.size = static_cast<std::uint64_t>(*size);
        r.bytes.e_tag = std::move(e_tag);
        r.bytes.sha256 = std::move(sha256);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::string> served_key(db::Connection& c, std::string_view name) {
    using Row = std::tuple<std::string, std::optional<std::string>>;
    auto row = c.fetch_optional<Row>("SELECT object_key, version_key FROM stored_object WHERE object_key = ?", name);
    if (!row) return std::nullopt;
    auto& [object_key, version_key] = *row;
    return version_key ? std::move(*version_key) : std::move(object_key);
}

// Retired keys whose owner is gone by a user's deletion wait for nothing: dated to the epoch,
// the next collection takes them (once a write's grace has passed, as for any object).
void release_retired(db::Connection& c, const std::vector<std::string>& keys) {
    for (const auto& key : keys) c.execute("UPDATE retired_object SET retired_at = 0 WHERE object_key = ?", key);
}

std::int64_t catalogue_now(db::Connection& c) {
    return c.fetch_one<std::int64_t>("SELECT CAST(strftime('%s', 'now') AS INTEGER)");
}

// The end of the index range of the keys beginning with `prefix` (nothing: to the end).
std::optional<std::string> range_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    if (end.empty()) return std::nullopt;
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

// A retirement of a version of `name` (or the name itself) that a change made, with the ticks of
// the version clock (catalogue_copy.hpp) it was served between.
struct Replaced {
    std::string key;
    std::optional<std::int64_t> served_from;
    std::optional<std::int64_t> replaced_at;
};

std::vector<Replaced> replaced_of_name(db::Connection& c, std::string_view name) {
    using Row = std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>;
    const std::string head = blob::version_key_head(name);
    const auto end = range_end(head);
    const std::string select =
        "SELECT object_key, served_from, replaced_at FROM retired_object WHERE replaced = 1 AND retired_at > 0 AND "
        "(object_key = ?1 OR (object_key >= ?2";
    auto rows = end ? c.fetch_all<Row>(select + " AND object_key < ?3))", name, head, *end)
                    : c.fetch_all<Row>(select + "))", name, head);
    std::vector<Replaced> out;
    for (auto& [key, from, at] : rows) {
        // Another name of the same stem ("12.jpg" beside "12.webp") shares the range.
        if (key != name && blob::name_of_version_key(key) != name) continue;
        out.push_back({std::move(key), from, at});
    }
    return out;
}

// The tick since which the version `name` serves now has been served: that of the change that
// last replaced the one before it; unknown when no change did (the first version, or one a
// restore recorded).
std::optional<std::int64_t> served_from_of(db::Connection& c, std::string_view name) {
    std::optional<std::int64_t> from;
    for (const auto& replaced : replaced_of_name(c, name)) {
        if (replaced.replaced_at && (!from || *replaced.replaced_at > *from)) from = replaced.replaced_at;
    }
    return from;
}

// Retires `key` as replaced by a change now: the change's tick, and the one it was served from.
void retire_replaced(db::Connection& c, std::string_view key, const RetiredBytes& bytes,
                     std::optional<std::int64_t> served_from) {
    const auto tick = catalogue_copy::tick(c);
    c.execute("INSERT INTO retired_object (object_key, retired_at, size, e_tag, sha256, replaced, served_from, replaced_at) "
              "VALUES (?, CAST(strftime('%s', 'now') AS INTEGER), ?, ?, ?, 1, ?, ?) "
              "ON CONFLICT(object_key) DO UPDATE SET retired_at = excluded.retired_at, size = excluded.size, "
              "e_tag = excluded.e_tag, sha256 = excluded.sha256, replaced = 1, served_from = excluded.served_from, "
              "replaced_at = excluded.replaced_at",
              key, stored_size(bytes), bytes.e_tag, bytes.sha256, served_from, tick);
}

// Each by an index: a change asks it of every version it judges, in a catalogue of any size.
bool named_now(db::Connection& c, std::string_view key) {
    return c.fetch_one<std::int64_t>(
               "SELECT EXISTS (SELECT 1 FROM book_file WHERE object_key = ?1) "
               "OR EXISTS (SELECT 1 FROM stored_object WHERE version_key = ?1) "
               "OR EXISTS (SELECT 1 FROM stored_object WHERE object_key = ?1 AND version_key IS NULL) "
               "OR EXISTS (SELECT 1 FROM payload_write_pending WHERE object_key = ?1)",
               key) != 0;
}

// The versions of `name` a change replaced before `kept` (the one it replaced now) that no copy
// of the catalogue can name, released.
std::vector<std::string> release_unnamed_versions(db::Connection& c, std::string_view name, std::string_view kept) {
    std::vector<std::string> released;
    // The copies, each with whether it may still be being taken: read once, when a version is
    // first judged.
    std::optional<std::vector<std::pair<catalogue_copy::Copy, bool>>> copies;
    for (auto& replaced : replaced_of_name(c, name)) {
        // The name itself may be what an older build wrote or another process put there: only
        // the server makes version keys, and only the bytes under one are surely its own.
        if (replaced.key == kept || replaced.key == name || !replaced.served_from || !replaced.replaced_at) continue;
        if (!copies) {
            copies.emplace();
            const auto seconds = catalogue_now(c);
            for (auto& copy : catalogue_copy::list(c)) {
                const bool running = catalogue_copy::under_way(copy, seconds);
                copies->emplace_back(std::move(copy), running);
            }
        }
        const bool named = std::any_of(copies->begin(), copies->end(), [&](const auto& copy) {
            return catalogue_copy::may_name(copy.first, copy.second, *replaced.served_from, *replaced.replaced_at);
        });
        if (named || named_now(c, replaced.key)) continue;
        c.execute("UPDATE retired_object SET retired_at = 0 WHERE object_key = ?", replaced.key);
        released.push_back(std::move(replaced.key));
    }
    return released;
}

// By a range of the key's index: a deletion of many books asks once for each of their names,
// and the table holds every retirement of the retention window.
std::vector<std::string> retired_under(db::Connection& c, std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    if (end.empty()) return c.fetch_all<std::string>("SELECT object_key FROM retired_object WHERE object_key >= ?", prefix);
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return c.fetch_all<std::string>("SELECT object_key FROM retired_object WHERE object_key >= ? AND object_key < ?",
                                    prefix, end);
}

}  // namespace

RetiredBytes RetiredBytes::of(const blob::StoredRecord& record) {
    RetiredBytes bytes;
    bytes.size = record.size;
    bytes.e_tag = record.e_tag;
    if (!record.sha256.empty()) bytes.sha256 = record.sha256;
    return bytes;
}

bool is_retired_version(const Retired& retired, const blob::ObjectMetadata& listed, bool local_store, bool compare_tags) {
    if (retired.bytes.size && *retired.bytes.size != listed.size) return false;
    if (compare_tags && retired.bytes.e_tag && listed.e_tag && !blob::same_entity_tag(*retired.bytes.e_tag, *listed.e_tag)) {
        return false;
    }
    // A user's deletion releases what it named as of the epoch: the time says nothing then.
    if (retired.at == 0) return true;
    return listed.last_modified <= std::chrono::system_clock::time_point(std::chrono::seconds(retired.at)) +
                                       blob::SweepStart::clock_allowance(local_store);
}

std::optional<blob::StoredRecord> find(db::Connection& c, std::string_view name) {
    using Row = std::tuple<std::string, std::optional<std::string>, std::int64_t, std::string, std::optional<std::string>,
                           std::optional<std::string>>;
    auto row = c.fetch_optional<Row>(
        "SELECT object_key, version_key, size, sha256, e_tag, source_sha256 FROM stored_object WHERE object_key = ?", name);
    if (!row) return std::nullopt;
    auto& [object_key, version_key, size, sha256, e_tag, source] = *row;
    if (size < 0) return std::nullopt;
    return blob::StoredRecord{version_key ? std::move(*version_key) : std::move(object_key),
                              static_cast<std::uint64_t>(size), std::move(sha256), std::move(e_tag), std::move(source)};
}

namespace {

// put, with the version served until now retired as replaced by a change when `by_change`; the
// key it retired, if any.
std::optional<std::string> put_record(db::Connection& c, const blob::StoredRecord& record, bool by_change) {
    const auto versioned = blob::name_of_version_key(record.key);
    const std::string name = versioned.value_or(record.key);
    const auto previous = served_key(c, name);
    std::optional<std::string> retired;
    // What served the name until now is no longer named; an older version's object under
    // the name itself counts too, recorded or not.
    if (previous && *previous != record.key) {
        const auto served = find(c, name);
        const auto bytes = served ? RetiredBytes::of(*served) : RetiredBytes{};
        if (by_change) retire_replaced(c, *previous, bytes, served_from_of(c, name));
        else retire(c, *previous, bytes);
        retired = *previous;
    }
    if (!previous && versioned) {
        if (by_change) retire_replaced(c, name, {}, std::nullopt);
        else retire(c, name);
        retired = name;
    }
    c.execute("DELETE FROM retired_object WHERE object_key = ?", record.key);
    c.execute(
        "INSERT INTO stored_object (object_key, version_key, size, sha256, e_tag, source_sha256) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(object_key) DO UPDATE SET version_key = excluded.version_key, size = excluded.size, "
        "sha256 = excluded.sha256, e_tag = excluded.e_tag, source_sha256 = excluded.source_sha256, "
        "recorded_at = datetime('now')",
        name, versioned ? std::optional<std::string>(record.key) : std::nullopt, static_cast<std::int64_t>(record.size),
        record.sha256, record.e_tag, record.source_sha256);
    return retired;
}

}  // namespace

void put(db::Connection& c, const blob::StoredRecord& record) { put_record(c, record, false); }

void put_all(db::Connection& c, const std::vector<blob::StoredRecord>& records) {
    for (const auto& record : records) put(c, record);
}

std::vector<std::string> put_replacing(db::Connection& c, const blob::StoredRecord& record) {
    const auto retired = put_record(c, record, true);
    if (!retired) return {};
    return release_unnamed_versions(c, blob::name_of_key(record.key), *retired);
}

std::vector<std::string> put_all_replacing(db::Connection& c, const std::vector<blob::StoredRecord>& records) {
    std::vector<std::string> released;
    for (const auto& record : records) {
        for (auto& key : put_replacing(c, record)) released.push_back(std::move(key));
    }
    return released;
}

std::optional<std::string> remove(db::Connection& c, std::string_view name) {
    auto key = served_key(c, name);
    c.execute("DELETE FROM stored_object WHERE object_key = ?", name);
    release_versions(c, name);
    return key;
}

void replace_served(db::Connection& c, std::string_view from, std::string_view to, const RetiredBytes& from_bytes) {
    if (from != to) retire(c, from, from_bytes);
    c.execute("DELETE FROM retired_object WHERE object_key = ?", to);
}

std::vector<std::string> replace_served_replacing(db::Connection& c, std::string_view from, std::string_view to,
                                                  const RetiredBytes& from_bytes) {
    if (from == to) {
        c.execute("DELETE FROM retired_object WHERE object_key = ?", to);
        return {};
    }
    const std::string name = blob::name_of_key(to);
    retire_replaced(c, from, from_bytes, served_from_of(c, name));
    c.execute("DELETE FROM retired_object WHERE object_key = ?", to);
    return release_unnamed_versions(c, name, from);
}

std::vector<std::string> release_versions(db::Connection& c, std::string_view name) {
    std::vector<std::string> versions;
    for (auto& retired : retired_under(c, blob::version_key_head(name))) {
        if (blob::name_of_version_key(retired) == name) versions.push_back(std::move(retired));
    }
    versions.emplace_back(name);
    release_retired(c, versions);
    return versions;
}

void release_keys(db::Connection& c, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        c.execute("INSERT INTO retired_object (object_key, retired_at) VALUES (?, 0) "
                  "ON CONFLICT(object_key) DO UPDATE SET retired_at = 0",
                  key);
    }
}

void retire_bytes(db::Connection& c, std::string_view key, const RetiredBytes& bytes) { retire(c, key, bytes); }

std::vector<std::string> remove_prefix(db::Connection& c, std::string_view prefix) {
    auto keys = c.fetch_all<std::string>(
        "SELECT coalesce(version_key, object_key) FROM stored_object WHERE substr(object_key, 1, length(?1)) = ?1", prefix);
    c.execute("DELETE FROM stored_object WHERE substr(object_key, 1, length(?1)) = ?1", prefix);
    release_retired(c, retired_under(c, prefix));
    return keys;
}

void retire_name(db::Connection& c, std::string_view name, const RetiredBytes& bytes) {
    const auto record = find(c, name);
    c.execute("DELETE FROM stored_object WHERE object_key = ?", name);
    if (record && record->key != name) {
        retire(c, record->key, RetiredBytes::of(*record));
        retire(c, name);
    } else {
        retire(c, name, bytes);
    }
}

std::vector<std::string> list_names(db::Connection& c, std::string_view prefix) {
    return c.fetch_all<std::string>(
        "SELECT object_key FROM stored_object WHERE substr(object_key, 1, length(?1)) = ?1 ORDER BY object_key", prefix);
}

std::vector<std::string> list_served_keys(db::Connection& c) {
    return c.fetch_all<std::string>("SELECT coalesce(version_key, object_key) FROM stored_object");
}

std::vector<std::pair<std::string, std::string>> list_served(db::Connection& c) {
    using Row = std::tuple<std::string, std::string>;
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [name, key] : c.fetch_all<Row>("SELECT object_key, coalesce(version_key, object_key) FROM stored_object")) {
        out.emplace_back(std::move(name), std::move(key));
    }
    return out;
}

void retire_unserved(db::Connection& c, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        c.execute("INSERT INTO retired_object (object_key, retired_at) VALUES (?, CAST(strftime('%s', 'now') AS INTEGER)) "
                  "ON CONFLICT(object_key) DO NOTHING",
                  key);
    }
}

std::vector<std::pair<std::string, std::int64_t>> list_retired(db::Connection& c) {
    using Row = std::tuple<std::string, std::int64_t>;
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (auto& [key, at] : c.fetch_all<Row>("SELECT object_key, retired_at FROM retired_object")) {
        out.emplace_back(std::move(key), at);
    }
    return out;
}

std::vector<Retired> list_retired_versions(db::Connection& c) {
    return as_retired(c.fetch_all<RetiredRow>("SELECT object_key, retired_at, size, e_tag, sha256 FROM retired_object"));
}

std::vector<Retired> list_retired_under(db::Connection& c, std::string_view prefix) {
    if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xFF) return list_retired_versions(c);
    std::string end(prefix);
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return as_retired(c.fetch_all<RetiredRow>(
        "SELECT object_key, retired_at, size, e_tag, sha256 FROM retired_object WHERE object_key >= ? AND object_key < ?",
        prefix, end));
}

void retag_retired(db::Connection& c, std::string_view key, std::string_view sha256, const std::optional<std::string>& e_tag) {
    c.execute("UPDATE retired_object SET e_tag = ? WHERE object_key = ? AND sha256 = ?", e_tag, key, sha256);
}

void forget_retired(db::Connection& c, const std::vector<std::string>& keys) {
    for (const auto& key : keys) c.execute("DELETE FROM retired_object WHERE object_key = ?", key);
}

}  // namespace folioark::core::repository::stored_object
