#pragma once
// Which stored payload a request is about, and where its bytes are: the file of a book that
// "the book" means, the object key of a book file, its size, its local copy in the content
// cache (for work that needs a real file) and an optional pre-signed GET URL.
//
// Every reader, download and background step that opens a payload as a file goes through
// resolve_local_file, so all of them share one cache entry per file and content version.

#include "service/core_names.hpp"

#include "core/blob/blob_store.hpp"
#include "core/blob/object_cache.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::content {

using repository::book_file::BookFileRow;
template <typename T = void>
using Task = blob::Task<T>;

// A pre-signed GET URL stays valid this long.
inline constexpr std::chrono::seconds presigned_url_validity{300};

// "{id}-{first 8 characters of current_hash, or "nohash"}.{extension}"; the extension is
// lower-cased, "bin" when the name has none (or it is not UTF-8), empty when the name ends
// in a dot.
std::string cache_file_name(const BookFileRow& file);

// The payload's record, from its row: the key, the size (file_size_bytes; a head of the object
// for a row an older version left without one), current_hash and object_etag.
Task<blob::StoredRecord> payload_record(const blob::BlobStore& store, const BookFileRow& file);

// The local path of the file's payload in the content cache, copied from the object store
// when it is not there yet. An entry under its final name is always complete, and was
// published only when its size and SHA-256 were the catalogued ones
// (blob::cache_object_locally); the store's answer is refused otherwise.
Task<std::filesystem::path> resolve_local_file(const blob::BlobStore& store, const BookFileRow& file);

// The file "the book" means among `files` (ascending id): without a format the first main
// file, else the first file; with a format (any letter case) the first file of that type.
// 404 "No files found for this book", 400 "Unknown book type: {}", 404 "No file of type {} found".
BookFileRow choose_book_file(std::vector<BookFileRow> files, std::optional<std::string_view> format);
// choose_book_file over the book's files, read in one reader trip. The caller has checked
// the user's access to the book.
Task<BookFileRow> select_book_file(const db::Database& db, std::int64_t book_id, std::optional<std::string> format);

// A GET URL of the file's object valid for five minutes, when pre-signed downloads are
// enabled and the store can sign (the local directory cannot); nothing otherwise.
Task<std::optional<std::string>> presigned_download_url(const blob::BlobStore& store, bool presigned_downloads,
                                                        const BookFileRow& file);

// The payload's size: the recorded file_size_bytes when present and not negative, else a head
// of the object.
Task<std::uint64_t> object_size(const blob::BlobStore& store, const BookFileRow& file);

}  // namespace folioark::service::content
