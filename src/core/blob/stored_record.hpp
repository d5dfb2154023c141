#pragma once
// The catalogue's record of a stored object: what was written under a key, as the write's
// check saw it. Every read of an object's content takes its record and is held to it: no more
// bytes than the record's size are kept or passed on, an answer of another size or another
// entity tag is refused before it is used, and an object read whole must have the recorded
// SHA-256. An object without a record is absent to readers.
//
// Payload records come from their `book_file` row; every other object's from the
// `stored_object` table (core/repository/stored_object.hpp), written in the transaction of
// the rows that name the object.

#include "core/blob/backend.hpp"
#include "core/blob/entity_tag.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::blob {

struct StoredRecord {
    std::string key;
    std::uint64_t size = 0;
    // SHA-256 of the bytes, lower-case hexadecimal. Empty only for a payload row an older
    // version left without a hash; its reads are then held to the size and the tag alone.
    std::string sha256;
    // The entity tag the store gave the object, as it gave it. A local store's tags are its
    // own (inode and time) and never compared.
    std::optional<std::string> e_tag;
    // For an object made from another (a WebP form, a thumbnail, a sidecar's cover): the
    // SHA-256 of what it was made from. It is served only while that is the current source.
    std::optional<std::string> source_sha256;
};

// Why a store's answer (its metadata, before the body) is not the recorded object, or nothing
// when it agrees: another size, or another entity tag where both are known and `compare_tags`.
std::optional<std::string> answer_differs(const StoredRecord& record, const ObjectMetadata& answer, bool compare_tags);

// The body of a read held to its record: pieces pass until the record's size, a longer body
// fails at the first byte past it, and at the end a body of another length, or (when
// `check_hash` and the record has one) another SHA-256, fails instead of ending. The failure is
// a BackendError with fault NotAsRecorded, or Failed for a body cut short (the handle's stream names the key), logged.
std::unique_ptr<ByteSource> recorded_source(std::unique_ptr<ByteSource> inner, StoredRecord record, bool check_hash);

}  // namespace folioark::core::blob
