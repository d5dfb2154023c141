#pragma once
// Local copies of stored objects under the cache root. The content cache gives a real file for
// work that needs one (readers, metadata write-back); the artifact cache keeps cover and
// thumbnail bytes of the S3-compatible backend so that each image is fetched once per version.
// A copy appears under its final name only by a rename of a complete, synced temporary file.

#include "core/blob/blob_store.hpp"

#include <filesystem>
#include <string>

namespace folioark::core::blob {

// The local path of a copy of `key` named `name` (one path component) in "content". A copy
// already there is returned as is, without asking the store.
Task<std::filesystem::path> cache_object_locally(const BlobStore& store, std::string key, std::string name);

// The whole object; with the S3-compatible backend read from and kept in "artifacts" under a
// name made of the key and `suffix` (a version of the object, such as its content hash).
Task<std::string> get_bytes_cached(const BlobStore& store, std::string key, std::string suffix);

// "{sanitised key}-{cleaned suffix}", the artifact file name.
std::string artifact_file_name(std::string_view key, std::string_view suffix);

}  // namespace folioark::core::blob
