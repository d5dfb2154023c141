#pragma once
// Small marks a store holds about itself rather than about a book: the name of the catalogue it
// belongs to, and the marks of catalogues claiming it. They are no catalogue's objects and have
// no record, so they are read and written by key alone, bounded, here beside the store's own code.

#include "core/blob/blob_store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::core::blob {

// The mark's text, at most `limit` bytes (a longer one fails, Storage, fault Failed).
Task<std::string> read_mark(const BlobStore& store, std::string key, std::uint64_t limit);
// Writes the mark over whatever is there.
Task<void> put_mark(const BlobStore& store, std::string key, std::string text);
// Writes the mark only where nothing is stored, on a store that offers the condition
// (If-None-Match); elsewhere over whatever is there. False when something was there.
Task<bool> put_mark_if_absent(const BlobStore& store, std::string key, std::string text);

// The mark at a whole store path of the bucket (no prefix applied: a key space around the
// store's own), at most `limit` bytes; nothing when none is there. ApiError when the store fails.
Task<std::optional<std::string>> read_mark_at_path(const BlobStore& store, std::string path, std::uint64_t limit);

}  // namespace folioark::core::blob
