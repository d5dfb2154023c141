/*
 * Turns a book file's catalogue row into what is needed to reach its bytes: a stored record, a
 * cache entry name, a size or a signed URL. resolve_local_file joins the first two, handing the
 * record and the name to the object cache. Choosing which file of a book is meant is kept apart
 * from the database read, so choose_book_file also works on rows already loaded.
 */
#include "service/content/content_resolver.hpp"

#include "core/blob/object_cache.hpp"
#include "core/blob/object_key.hpp"
#include "core/error/api_error.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace folioark::service::content {

namespace {

// The extension part of a cache entry name.
std::string cache_extension(std::string_view file_name) {
    const auto slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    // The last dot of ".." is at index 1, so the test below would let it through with an empty
    // extension.
    if (file_name == "..") return "bin";
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "bin";
    const std::string_view extension = file_name.substr(dot + 1);
    if (!text::is_valid_utf8(extension)) return "bin";
    return text::to_lower(extension);
}

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_characters(std::string_view s, std::size_t count) {
    // Steps over whole code points, so the cut never splits a valid multi-byte character; a
    // shorter text is returned entire.
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) text::next_code_point(s, i);
    return s.substr(0, i);
}

}  // namespace

// File 7 named "Dune.EPUB" with a hash starting "3fa9c1d2e5" becomes "7-3fa9c1d2.epub". New
// content with another hash prefix gets another name, so the older entry is not taken for it.
std::string cache_file_name(const BookFileRow& file) {
    const std::string hash = file.current_hash ? std::string(first_characters(*file.current_hash, 8)) : "nohash";
    return fmt::format("{}-{}.{}", file.id, hash, cache_extension(file.file_name));
}

Task<blob::StoredRecord> payload_record(const blob::BlobStore& store, const BookFileRow& file) {
    blob::StoredRecord record;
    record.key = blob::payload_key_of(file);
    record.size = co_await object_size(store, file);
    if (file.current_hash) record.sha256 = *file.current_hash;
    record.e_tag = file.object_etag;
    co_return record;
}

Task<std::filesystem::path> resolve_local_file(const blob::BlobStore& store, const BookFileRow& file) {
    auto record = co_await payload_record(store, file);
    co_return co_await blob::cache_object_locally(store, std::move(record), cache_file_name(file));
}

// Takes the rows by value so that the chosen one can be moved out. The order of `files` decides
// between several matches.
BookFileRow choose_book_file(std::vector<BookFileRow> files, std::optional<std::string_view> format) {
    if (files.empty()) throw ApiError::not_found("No files found for this book");
    if (!format) {
        for (auto& f : files) {
            if (f.is_book) return std::move(f);
        }
        return std::move(files.front());
    }
    // Upper-cased before the lookup, so "epub" and "EPUB" ask for the same type. An unknown type
    // is refused even if the book has files.
    const auto type = models::enums::try_from_str<models::enums::BookFileType>(text::to_upper(*format));
    if (!type) throw ApiError::bad_request(fmt::format("Unknown book type: {}", *format));
    for (auto& f : files) {
        if (f.book_type == *type) return std::move(f);
    }
    throw ApiError::not_found(fmt::format("No file of type {} found", *format));
}

// `format` is an owned string because the coroutine suspends during the read; the view made from
// it afterwards must still point at live text.
Task<BookFileRow> select_book_file(const db::Database& db, std::int64_t book_id, std::optional<std::string> format) {
    auto files = co_await db.read([book_id](db::Connection& c) { return repository::book_file::find_by_book(c, book_id); });
    co_return choose_book_file(std::move(files), format ? std::optional<std::string_view>(*format) : std::nullopt);
}

Task<std::optional<std::string>> presigned_download_url(const blob::BlobStore& store, bool presigned_downloads,
                                                        const BookFileRow& file) {
    if (!presigned_downloads) co_return std::nullopt;
    co_return co_await store.presigned_get_url(blob::payload_key_of(file), presigned_url_validity);
}

Task<std::uint64_t> object_size(const blob::BlobStore& store, const BookFileRow& file) {
    // A recorded 0 counts as known and is returned; an absent or negative size costs a request to
    // the store.
    if (file.file_size_bytes && *file.file_size_bytes >= 0) co_return static_cast<std::uint64_t>(*file.file_size_bytes);
    const auto meta = co_await store.head(blob::payload_key_of(file));
    co_return meta.size;
}

}  // namespace folioark::service::content
