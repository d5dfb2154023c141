#pragma once
// Checking that the store holds what was just written to it. A store (or a proxy in front of
// it) can acknowledge a write it never kept, so nothing may name a written object before a
// HEAD has shown its size and, where the entity tag is the body's MD5, its content.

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

// HEADs `key` and checks that the store holds `expected_size` bytes and, when both `expected_md5`
// (lower-case hex) and the stored tag give one, the same MD5. Returns what the HEAD answered;
// throws ApiError Storage "Stored {what} could not be verified: {}" when the HEAD fails and
// "Stored {what} holds …" on a mismatch. The key is not named in the message.
runtime::Task<ObjectMetadata> verify_stored(const BlobStore& store, std::string key, std::uint64_t expected_size,
                                            std::optional<std::string> expected_md5, std::string what = "object");

// put_bytes, then verify_stored with the bytes' size and MD5.
runtime::Task<ObjectMetadata> put_bytes_verified(const BlobStore& store, std::string key, std::string bytes,
                                                 std::optional<std::string> content_type = {}, std::string what = "object");

// put_reader whose bytes are hashed on their way, then verify_stored with the number of bytes
// sent and their MD5. Returns what the HEAD answered.
runtime::Task<ObjectMetadata> put_reader_verified(const BlobStore& store, std::string key,
                                                  std::shared_ptr<FileReader> file,
                                                  std::optional<std::string> content_type = {},
                                                  std::string what = "object");

// Removes an object that a failed write may have left under a key no row names yet. Best
// effort: a failure is logged (`what` says whose object it was) and swallowed.
runtime::Task<void> remove_unclaimed_object(const BlobStore& store, std::string key, std::string_view what);

}  // namespace folioark::core::blob
