#include "core/blob/recorded_object.hpp"

#include "core/blob/object_key.hpp"
#include "core/blob/stored_check.hpp"
#include "core/repository/stored_object.hpp"
#include "platform/crypto/crypto.hpp"

namespace folioark::core::blob {

Task<std::optional<StoredRecord>> find_record(const db::Database& db, std::string key) {
    co_return co_await db.read([&key](db::Connection& c) { return repository::stored_object::find(c, key); });
}

Task<std::string> served_key(const db::Database& db, std::string name) {
    if (auto record = co_await find_record(db, name)) co_return std::move(record->key);
    co_return name;
}

Task<StoredRecord> put_recorded(const db::Database& db, const BlobStore& store, std::string key, std::string bytes,
                                std::optional<std::string> content_type, std::string what,
                                std::optional<std::string> source_sha256) {
    // Written beside the version its record names until the record switches to it.
    auto put = put_bytes_verified(store, key_for_new_object(key), std::move(bytes), std::move(content_type), std::move(what));
    StoredRecord record = co_await std::move(put);
    record.source_sha256 = std::move(source_sha256);
    co_await db.write([&record](db::Connection& c) { repository::stored_object::put(c, record); });
    co_return record;
}

Task<std::optional<std::string>> read_if_present(const BlobStore& store, const StoredRecord& record) {
    try {
        co_return co_await store.get_bytes(record);
    } catch (const ApiError& e) {
        if (e.kind() != ApiErrorKind::NotFound) throw;
    }
    co_return std::nullopt;
}

Task<std::optional<std::string>> adopt_unrecorded(const db::Database& db, const BlobStore& store, std::string key,
                                                  std::uint64_t limit,
                                                  std::function<bool(std::string_view)> accept,
                                                  std::optional<std::string> source_sha256) {
    std::optional<std::string> bytes;
    try {
        bytes = co_await Unrecorded::get_bytes(store, key, limit);
    } catch (const ApiError& e) {
        if (e.kind() != ApiErrorKind::NotFound) throw;
    }
    if (!bytes || !accept(*bytes)) co_return std::nullopt;
    StoredRecord record{key, bytes->size(), crypto::to_hex(crypto::sha256(*bytes)), std::nullopt, std::move(source_sha256)};
    co_await db.write([&record](db::Connection& c) { repository::stored_object::put(c, record); });
    co_return bytes;
}

Task<std::optional<std::string>> read_recorded(const db::Database& db, const BlobStore& store, std::string key) {
    const auto record = co_await find_record(db, std::move(key));
    if (!record) co_return std::nullopt;
    co_return co_await read_if_present(store, *record);
}

}  // namespace folioark::core::blob
