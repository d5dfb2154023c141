#pragma once
// The document ids a KOReader device sends. Its default ("binary") matching is an MD5 over
// 1,024-byte samples of the file at offsets 0 and 1024 * 4^k for k = 0..10, stopping at the
// first offset at or past the end (a sample cut short by the end counts as it is); its
// "filename" matching is the MD5 of the file name. Both are kept with each book file, so that
// an id from a device finds its book without reading any payload.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::koreader {

// Reads up to `length` bytes at `offset` into the returned text (shorter at the end).
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// 32 lower-case hex digits, for content of `size` bytes.
std::string partial_md5(std::uint64_t size, const ReadAt& read_at);

// Of a local file; throws std::system_error when it cannot be read. Blocking.
std::string partial_md5_of_file(const std::filesystem::path& path);
// The same, or nothing (logged) when the file cannot be read. Blocking.
std::optional<std::string> try_partial_md5_of_file(const std::filesystem::path& path);

// Fills in the document ids of every book file catalogued without them (files from before
// they were kept), reading only the sampled ranges of each payload from the store. A file
// that cannot be read is logged and left for the next start. Never fails.
runtime::Task<void> fill_missing_document_ids(core::db::Database db, core::blob::BlobStoreHandle store);

}  // namespace folioark::service::koreader
