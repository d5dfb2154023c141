#pragma once
// Checking that the store holds what was just written to it. A store (or a proxy in front of
// it) can acknowledge a write it never kept, so nothing may name a written object before a
// HEAD has shown its size and the entity tag the write was answered with. The content itself
// the store checks as it takes it (each PUT and part carries its digest): an entity tag is
// the body's MD5 only on some stores (not for encrypted objects, nor on many compatible ones).

#include "core/blob/blob_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::blob {

// The MD5 an entity tag states, as 32 lower-case hexadecimal digits: S3 tags a single PUT with
// the quoted MD5 of its body. A multipart tag ("…-3"), a weak tag, a local store's tag and no
// tag state none.
std::optional<std::string> md5_of_etag(const std::optional<std::string>& etag);

// HEADs `key` and checks that the store holds `expected_size` bytes and, when the write was
// answered with `written_tag` and the HEAD gives a tag, that it is the same one: another tag is
// another object (a write acknowledged and not kept, or one made since). `expected_md5`
// (lower-case hex) of the bytes written only words a mismatch, where the written tag states
// that MD5 (the store tags objects by their MD5). Returns what the HEAD answered; throws
// ApiError Storage "Stored {what} could not be verified: {}" (the HEAD's fault kind, or
// Mismatch when the object is absent) when the HEAD fails and "Stored {what} holds …"
// (Mismatch) on a mismatch. The key is not named in the message.
runtime::Task<ObjectMetadata> verify_stored(const BlobStore& store, std::string key, std::uint64_t expected_size,
                                            std::optional<std::string> expected_md5, std::string what = "object",
                                            std::optional<std::string> written_tag = std::nullopt);

// The store handle's one write: the put, then verify_stored with the bytes' size and MD5 and the
// tag the put answered. Returns the object's record (its key, the size the HEAD showed, the
// SHA-256 of the bytes sent, the tag the HEAD gave, else the put's), which the caller keeps
// with the rows that name the object; a write that fails its check throws, and nothing may
// name the object then.
runtime::Task<StoredRecord> put_bytes_verified(const BlobStore& store, std::string key, std::string bytes,
                                                 std::optional<std::string> content_type = {}, std::string what = "object");

// As put_bytes_verified for a file, whose bytes are hashed (MD5 and SHA-256) on their way up.
runtime::Task<StoredRecord> put_reader_verified(const BlobStore& store, std::string key,
                                                std::shared_ptr<FileReader> file,
                                                std::optional<std::string> content_type = {},
                                                std::string what = "object");

// The size and tag of a record, as a HEAD states them.
ObjectMetadata metadata_of(const StoredRecord& record);

// What put_reader sends of a local file: its size, SHA-256 and the entity tags a store that
// tags objects by their MD5 gives those bytes: the quoted MD5 of the whole (a single put, and
// some stores' multipart objects too) and, for a file of one part or more, sent in parts of
// kPartSize, the MD5 of the parts' MD5s with "-{parts}". Blocking; throws ApiError Io when the
// file cannot be read.
struct SentDigest {
    std::uint64_t size = 0;
    std::string sha256;
    std::string md5_tag;
    std::optional<std::string> parts_tag;
};
SentDigest digest_for_put(const std::string& path);

// Whether a HEAD's answer shows the object that was sent: its size, and the tag it was sent
// under or the one its write was answered with. A store whose tags are not the MD5 of what it
// holds shows none without the write's answer.
bool holds_sent(const ObjectMetadata& held, const SentDigest& sent,
                const std::optional<std::string>& written_tag = std::nullopt);

// What an object's bytes are, read back whole: their SHA-256 and KOReader document id.
struct ReadBack {
    std::string sha256;
    std::string partial_md5;
};
// Reads `key` whole and gives what its bytes are when the GET's answer is the object `head`
// (a HEAD's answer) describes, its size and entity tag, and brings exactly that many bytes;
// nothing when it is another object or ends otherwise. Store failures are thrown.
runtime::Task<std::optional<ReadBack>> read_back_stored(const BlobStore& store, std::string key, ObjectMetadata head);

// Removes an object that a failed write may have left under a key no row names yet. Best
// effort: a failure is logged (`what` says whose object it was) and swallowed.
runtime::Task<void> remove_unclaimed_object(const BlobStore& store, std::string key, std::string_view what);

}  // namespace folioark::core::blob
