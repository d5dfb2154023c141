#pragma once
// The one way a stored book file's bytes go to a client: straight from the object store,
// whole (200) or one byte range (206, 416 for a range the file cannot satisfy), never through
// the local content cache. The reply holds one object-store permit until its body is read or
// dropped; the HTTP server's write timeout ends the body of a client that stops reading.
//
// Also the pieces other senders reuse: content types by file name, the Range parser, the
// Content-Disposition value, a book file's entity tag and the If-None-Match comparison.

#include "service/core_names.hpp"

#include "service/content/content_resolver.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/open_files.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::content {

// Inclusive byte range, start <= end < size.
struct ByteSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// One range of a Range header ("bytes=S-E", "bytes=S-", "bytes=-N") within a file of `total`
// bytes, the end clamped to the last byte; nothing for anything else (several ranges, spaces,
// another unit, an empty file, a start past the end).
std::optional<ByteSpan> parse_range(std::string_view text, std::uint64_t total);

// The content type of a file name's extension; "application/octet-stream" when unknown.
std::string content_type_for_file(std::string_view file_name);

// "{inline|attachment}; filename=\"{plain}\"; filename*=UTF-8''{encoded}": the plain name
// with every non-ASCII character, quote and backslash made "_".
std::string content_disposition(std::string_view file_name, bool show_inline);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode_filename(std::string_view file_name);

// The file's entity tag: its current_hash, else its object_etag without surrounding quotes.
std::optional<std::string> book_file_etag(const BookFileRow& file);
// ETag (the quoted tag, left out when that is no valid header value) and Cache-Control.
void set_etag_headers(http::Headers& headers, std::string_view etag, std::string_view cache_control);
// Whether an If-None-Match value names the tag: "*", or an entry equal to it once "W/" and
// surrounding quotes are removed.
bool if_none_match_matches(std::string_view header, std::string_view etag);

// What a request asks of a file's bytes: its Range, and its If-Range, which makes the range
// conditional on the file being the one the client already holds part of (RFC 9110 13.1.5).
struct RangeAsked {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;

    RangeAsked() = default;
    RangeAsked(std::nullopt_t) {}
    RangeAsked(std::optional<std::string_view> range_value, std::optional<std::string_view> if_range_value = std::nullopt)
        : range(range_value), if_range(if_range_value) {}
};

// Whether a Range may be honoured under `if_range` for a file whose entity tag is `etag`: no
// If-Range, or one that is that strong tag itself, quoted. A weak tag never matches (the field
// takes the strong comparison), nor does a date: no file answer carries a Last-Modified for one
// to name. A Range that may not be honoured is ignored and the whole file sent.
bool if_range_matches(std::optional<std::string_view> if_range, const std::optional<std::string>& etag);

// The reply carrying the file's bytes: 206 for a satisfiable Range, 416 for any other Range,
// 200 without one, or with one whose If-Range does not match; each carries the file's entity
// tag. ApiError NotFound/Storage when the object cannot be opened. The reply holds `place` (the
// open-file place its caller took before asking) until its body is sent: the file or the store
// stream it keeps open while its client takes it.
Task<http::Response> stream_book_file(const blob::BlobStore& store, const BookFileRow& file, RangeAsked asked,
                                      bool show_inline, runtime::OpenFilePlace place);

// The bytes [start, end) of the stored file, read as a download of it is checked: the store's
// answer must be the catalogued file (its whole length and, on a bucket, its entity tag, as
// the record holds them), and no more than the range's bytes are kept. ApiError Storage when
// the answer is another object or ends short, NotFound/Storage when it cannot be opened.
Task<std::string> read_book_file_range(const blob::BlobStore& store, const BookFileRow& file, std::uint64_t start,
                                       std::uint64_t end);

// A local file (a converted artifact) as an attachment named by its last path component:
// 206 for a satisfiable Range, 416 for any other Range, 200 without one; read in pieces as
// the client takes them, holding `place` as stream_book_file does. It has no entity tag: a
// Range under any If-Range gets the whole file. ApiError Internal "File not found: {}",
// "Failed to open file: {}".
Task<http::Response> stream_local_file(std::filesystem::path path, std::optional<std::string> range,
                                       std::string content_type, runtime::OpenFilePlace place,
                                       std::optional<std::string> if_range = std::nullopt);

// The policy of a served book file opened as a document: sandboxed, and loading nothing from
// another site.
inline constexpr std::string_view served_file_content_security_policy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; sandbox";

// Headers every served book file carries so that a browser never runs its content in the
// API's origin nor tells another site who reads it: nosniff, no referrer, and the policy above
// for anything but PDF (the browser's own PDF viewer cannot run in a sandboxed document).
void add_served_file_headers(http::Headers& headers, std::string_view content_type);

}  // namespace folioark::service::content
