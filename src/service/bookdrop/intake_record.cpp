/*
 * Ties a bookdrop row to the bytes it was recorded for: intake_record turns the row into a
 * StoredRecord to open the object with, and holds_intake_bytes tells whether the object under the
 * key still matches.
 */
#include "service/bookdrop/intake_record.hpp"

#include "core/blob/entity_tag.hpp"
#include "core/blob/file_hash.hpp"
#include "core/error/api_error.hpp"

namespace folioark::service::bookdrop {

std::optional<core::blob::StoredRecord> intake_record(std::string key, const core::repository::bookdrop_file::BookdropFileRow& row) {
    // A negative size must not reach the cast below, where -1 would become the largest 64-bit
    // value.
    if (!row.file_size || *row.file_size < 0) return std::nullopt;
    core::blob::StoredRecord record;
    record.key = std::move(key);
    record.size = static_cast<std::uint64_t>(*row.file_size);
    record.e_tag = row.object_etag;
    if (row.object_sha256) record.sha256 = *row.object_sha256;
    return record;
}

runtime::Task<bool> holds_intake_bytes(const core::blob::BlobStore& store, std::string key,
                                       const core::repository::bookdrop_file::BookdropFileRow& row) {
    core::blob::ObjectMetadata object;
    bool gone = false;
    std::exception_ptr failure;
    try {
        object = co_await store.head(key);
    } catch (const core::ApiError& e) {
        // Only NotFound answers the question with false; other errors are rethrown, so a store
        // outage is not taken for a missing file.
        gone = e.kind() == core::ApiErrorKind::NotFound;
        if (!gone) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (gone) co_return false;
    if (row.file_size && (*row.file_size < 0 || static_cast<std::uint64_t>(*row.file_size) != object.size)) co_return false;
    // Elsewhere than on a local store the content is not read: the tags decide, and if either is
    // absent the size check suffices.
    if (!store.is_local) {
        if (row.object_etag && object.e_tag) co_return core::blob::same_entity_tag(*row.object_etag, *object.e_tag);
        co_return true;
    }
    if (!row.object_sha256) co_return true;
    const auto path = store.local_file(key);
    if (!path) co_return false;
    auto hashing = [&path]() -> std::optional<std::string> {
        try {
            return core::blob::sha256_file_hex(path->string());
        } catch (const std::exception&) {
            // An unreadable file counts as not matching.
            return std::nullopt;
        }
    };
    const auto sha256 = co_await runtime::blocking(std::move(hashing));
    co_return sha256 && *sha256 == *row.object_sha256;
}

}  // namespace folioark::service::bookdrop
