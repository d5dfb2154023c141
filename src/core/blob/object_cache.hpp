#pragma once
// Local copies of stored objects under the cache root. The content cache gives a real file for
// work that needs one (readers, metadata write-back); the artifact cache keeps cover and
// thumbnail bytes of the S3-compatible backend so that each image is fetched once per version.
// A copy appears under its final name only by a rename of a complete, synced temporary file,
// and only when its bytes are the ones the catalogue records: a store that answers with
// another object, another version or an error document must not leave a copy that readers,
// converters and the write-back take for the file.

#include "core/blob/blob_store.hpp"

#include <filesystem>
#include <string>

namespace folioark::core::blob {

// What the catalogue records of an object's bytes; what is unknown is not checked.
struct CataloguedContent {
    std::optional<std::uint64_t> size;
    // SHA-256 in hexadecimal (either letter case).
    std::optional<std::string> sha256;
};

// The local path of a copy of `key` named `name` (one path component) in "content". A copy
// already there of the catalogued size is returned without asking the store; one of another
// size is dropped and fetched again. A fetched copy is published only when its size and
// SHA-256 are the catalogued ones; otherwise nothing is kept and the call fails with ApiError
// Storage (fault Failed) "{key}: the store answered … not the catalogued …".
Task<std::filesystem::path> cache_object_locally(const BlobStore& store, std::string key, std::string name,
                                                 CataloguedContent expected);

// The whole object; with the S3-compatible backend read from and kept in "artifacts" under a
// name made of the key and `suffix` (a version of the object, such as its content hash).
Task<std::string> get_bytes_cached(const BlobStore& store, std::string key, std::string suffix);

// "{sanitised key}-{cleaned suffix}", the artifact file name.
std::string artifact_file_name(std::string_view key, std::string_view suffix);

}  // namespace folioark::core::blob
