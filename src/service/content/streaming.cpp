#include "service/content/streaming.hpp"

#include "core/blob/content_type.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/headers.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <memory>

namespace folioark::service::content {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kStreamingTarget = "folioark_service::content::streaming";

// An unsigned decimal with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Refuses, before a byte is sent, a store answer that is not the catalogued file: another
// length, or another entity tag than the one recorded for the object.
void check_answer(const BookFileRow& file, std::string_view key, const blob::ObjectMetadata& answer,
                  std::uint64_t total, bool compare_tags) {
    std::optional<std::string> why;
    if (answer.size != total) {
        why = fmt::format("the store's answer is {} bytes long, the catalogue records {}", answer.size, total);
    } else if (compare_tags && file.object_etag && answer.e_tag && !blob::same_entity_tag(*file.object_etag, *answer.e_tag)) {
        why = fmt::format("the store's answer has entity tag {}, the catalogue records {}", *answer.e_tag, *file.object_etag);
    }
    if (!why) return;
    log::error(kStreamingTarget, "A download was refused: the store's answer is not the catalogued file",
               {{"file_id", file.id}, {"key", key}, {"error", *why}});
    throw ApiError::storage(fmt::format("{}: {}", key, *why)).with_storage_fault(StorageFault::Failed);
}

// Pieces of the object, cut so that no more than `length` bytes pass: a store that answers a
// range with more than was asked must not send bytes outside it. An answer that ends early
// cuts the connection, and so does a whole file whose SHA-256 is not `sha256` at the end: the
// last piece is held back, so the client never holds a complete body that is not the file.
http::StreamBody body_of(blob::ObjectByteStream stream, std::uint64_t length, std::string key,
                         std::optional<std::string> sha256 = std::nullopt) {
    struct State {
        blob::ObjectByteStream stream;
        std::uint64_t remaining;
        std::string key;
        std::optional<std::string> sha256;
        std::optional<crypto::Hasher> hasher;
    };
    auto state = std::make_shared<State>(State{std::move(stream), length, std::move(key), std::move(sha256), std::nullopt});
    if (state->sha256) state->hasher.emplace(crypto::DigestKind::Sha256);
    http::StreamBody body;
    body.next = [state]() -> http::Task<std::optional<std::string>> {
        if (state->remaining == 0) {
            state->stream.reset();
            co_return std::nullopt;
        }
        auto piece = co_await state->stream.next();
        if (!piece) {
            state->stream.reset();
            log::error(kStreamingTarget, "A download was cut: the store's answer ended early",
                       {{"key", state->key}, {"missing", state->remaining}});
            throw ApiError::storage(fmt::format("{}: the store's answer ended {} bytes short", state->key, state->remaining));
        }
        if (piece->size() > state->remaining) piece->resize(static_cast<std::size_t>(state->remaining));
        state->remaining -= piece->size();
        if (state->hasher) state->hasher->update(*piece);
        // Give the permit back as soon as the last byte is out of the store.
        if (state->remaining == 0) {
            state->stream.reset();
            if (state->hasher) {
                const std::string got = crypto::to_hex(state->hasher->finish());
                if (text::to_lower(got) != text::to_lower(*state->sha256)) {
                    log::error(kStreamingTarget, "A download was cut: the store's bytes are not the catalogued file",
                               {{"key", state->key}, {"sha256", got}, {"catalogued_sha256", *state->sha256}});
                    throw ApiError::storage(fmt::format("{}: the store's bytes have SHA-256 {}, not the catalogued {}",
                                                        state->key, got, *state->sha256));
                }
            }
        }
        co_return piece;
    };
    return body;
}

}  // namespace

std::optional<ByteSpan> parse_range(std::string_view text, std::uint64_t total) {
    constexpr std::string_view prefix = "bytes=";
    if (text.size() < prefix.size() || !text.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = text.substr(prefix.size());
    if (rest.starts_with('-')) {
        const std::string_view digits = rest.substr(1);
        if (digits.empty() || digits == "+" || digits == "-") return std::nullopt;
        const auto n = parse_position(digits);
        if (!n || *n < 1 || *n > total) return std::nullopt;
        return ByteSpan{total - *n, total - 1};
    }
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = rest.substr(0, dash);
    const std::string_view second = rest.substr(dash + 1);
    const auto start = parse_position(first);
    if (!start || *start >= total) return std::nullopt;
    std::uint64_t end = total - 1;
    if (!second.empty()) {
        const auto asked = parse_position(second);
        if (!asked) return std::nullopt;
        end = std::min(*asked, total - 1);
    }
    if (*start > end) return std::nullopt;
    return ByteSpan{*start, end};
}

std::string content_type_for_file(std::string_view file_name) {
    const auto extension = blob::file_extension(file_name);
    if (!extension) return std::string(kOctetStream);
    return blob::content_type_for_extension(*extension).value_or(std::string(kOctetStream));
}

std::string percent_encode_filename(std::string_view file_name) {
    std::string out;
    out.reserve(file_name.size());
    for (unsigned char c : file_name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string content_disposition(std::string_view file_name, bool show_inline) {
    const std::string plain = text::ascii_quotable(file_name);
    return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", show_inline ? "inline" : "attachment", plain,
                       percent_encode_filename(file_name));
}

std::optional<std::string> book_file_etag(const BookFileRow& file) {
    if (file.current_hash) return *file.current_hash;
    if (!file.object_etag) return std::nullopt;
    std::string_view tag = *file.object_etag;
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    return std::string(tag);
}

void set_etag_headers(http::Headers& headers, std::string_view etag, std::string_view cache_control) {
    const std::string quoted = fmt::format("\"{}\"", etag);
    if (http::is_valid_field_value(quoted)) headers.set("ETag", quoted);
    else headers.remove("ETag");
    headers.set("Cache-Control", cache_control);
}

bool if_none_match_matches(std::string_view header, std::string_view etag) {
    std::size_t pos = 0;
    while (pos <= header.size()) {
        auto comma = header.find(',', pos);
        if (comma == std::string_view::npos) comma = header.size();
        std::string_view entry = header.substr(pos, comma - pos);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry == "*") return true;
        if (entry.starts_with("W/")) entry.remove_prefix(2);
        while (!entry.empty() && entry.front() == '"') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == '"') entry.remove_suffix(1);
        if (entry == etag) return true;
        pos = comma + 1;
    }
    return false;
}

void add_served_file_headers(http::Headers& headers, std::string_view content_type) {
    headers.set("X-Content-Type-Options", "nosniff");
    // A sandboxed document still fetches what it names: nothing but its own inline style and
    // pictures of this server, so that a book's uploader learns nothing of who opens it.
    if (content_type != "application/pdf") headers.set("Content-Security-Policy", served_file_content_security_policy);
    headers.set("Referrer-Policy", "no-referrer");
}

bool if_range_matches(std::optional<std::string_view> if_range, const std::optional<std::string>& etag) {
    if (!if_range) return true;
    std::string_view value = *if_range;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!etag || value.size() != etag->size() + 2 || value.front() != '"' || value.back() != '"') return false;
    return value.substr(1, etag->size()) == *etag;
}

Task<http::Response> stream_book_file(const blob::BlobStore& store, const BookFileRow& file, RangeAsked asked,
                                      bool show_inline, runtime::OpenFilePlace place) {
    const auto held = std::make_shared<const runtime::OpenFilePlace>(std::move(place));
    // A range of another file than the one the client holds part of would join into neither:
    // under an If-Range that does not name this file, the whole file goes.
    const auto etag = book_file_etag(file);
    std::optional<std::string_view> range = asked.range;
    if (range && !if_range_matches(asked.if_range, etag)) range.reset();
    const auto tag_of = [&etag](http::Response& reply) {
        if (!etag) return;
        const std::string quoted = fmt::format("\"{}\"", *etag);
        if (http::is_valid_field_value(quoted)) reply.headers().set("ETag", quoted);
    };
    const blob::StoredRecord record = co_await payload_record(store, file);
    const std::string& key = record.key;
    const std::uint64_t total = record.size;
    std::string content_type = content_type_for_file(file.file_name);
    if (!http::is_valid_field_value(content_type)) content_type = std::string(kOctetStream);
    std::string disposition = content_disposition(file.file_name, show_inline);
    if (!http::is_valid_field_value(disposition)) disposition = "attachment";

    // The headers of both answers; the body is set by the caller.
    const auto answer = [&](int status, std::uint64_t length, std::optional<ByteSpan> span) {
        http::Response reply(status);
        reply.headers().set("Accept-Ranges", "bytes");
        if (span) reply.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", span->start, span->end, total));
        reply.headers().set("Content-Length", std::to_string(length));
        reply.headers().set("Content-Type", content_type);
        reply.headers().set("Content-Disposition", disposition);
        add_served_file_headers(reply.headers(), content_type);
        tag_of(reply);
        reply.hold(held);
        return reply;
    };

    std::optional<ByteSpan> span;
    if (range) {
        span = parse_range(*range, total);
        if (!span) {
            http::Response refused(416);
            refused.headers().set("Content-Range", fmt::format("bytes */{}", total));
            tag_of(refused);
            co_return refused;
        }
    }

    // A file of the local store goes out as a slice of the file, which the HTTP server hands to
    // the kernel (sendfile) instead of reading it through the process piece by piece. A file
    // that cannot be opened, or that ends before the range starts, is left to the store's
    // stream below, which answers it with the store's own errors.
    if (auto path = store.local_file(key)) {
        auto open = [&path]() -> std::shared_ptr<http::OpenFile> {
            try {
                return http::OpenFile::open(*path);
            } catch (const std::exception&) {
                return nullptr;
            }
        };
        auto opened = co_await runtime::blocking(std::move(open));
        // Only a file of the recorded length goes out this way: one cut short (or grown) on
        // disk is left to the stream below, which refuses it before a byte is sent.
        if (opened && opened->size() == total && (!span || span->start < opened->size())) {
            const std::uint64_t start = span ? span->start : 0;
            const std::uint64_t length = span ? span->end - span->start + 1 : opened->size();
            http::Response reply = answer(span ? 206 : 200, length, span);
            reply.set_body(http::FileSlice{std::move(opened), start, length});
            co_return reply;
        }
    }

    // The length sent is the catalogue's, and the store's answer must agree with it; a whole
    // file is checked by its hash on the way too. A local store's tags are its own (inode and
    // time), never compared.
    if (span) {
        auto object = co_await store.get_range(record, span->start, span->end + 1);
        check_answer(file, key, object.metadata, total, !store.is_local);
        const std::uint64_t length = span->end - span->start + 1;
        http::Response partial = answer(206, length, span);
        partial.set_body(body_of(std::move(object.stream), length, key));
        co_return partial;
    }

    auto object = co_await store.get_stream(record);
    check_answer(file, key, object.metadata, total, !store.is_local);
    http::Response whole = answer(200, total, std::nullopt);
    std::optional<std::string> sha256;
    if (file.current_hash && !file.current_hash->empty()) sha256 = *file.current_hash;
    whole.set_body(body_of(std::move(object.stream), total, key, std::move(sha256)));
    co_return whole;
}

Task<std::string> read_book_file_range(const blob::BlobStore& store, const BookFileRow& file, std::uint64_t start,
                                       std::uint64_t end) {
    const blob::StoredRecord record = co_await payload_record(store, file);
    const std::string& key = record.key;
    const std::uint64_t total = record.size;
    if (start >= end || end > total) {
        throw ApiError::storage(fmt::format("{}: bytes {}-{} lie outside the catalogued {} bytes", key, start, end, total));
    }
    auto object = co_await store.get_range(record, start, end);
    check_answer(file, key, object.metadata, total, !store.is_local);
    const std::uint64_t length = end - start;
    std::string bytes;
    while (bytes.size() < length) {
        auto piece = co_await object.stream.next();
        if (!piece) break;
        bytes.append(*piece, 0, static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), length - bytes.size())));
    }
    object.stream.reset();
    if (bytes.size() != length) {
        throw ApiError::storage(fmt::format("{}: the store's answer ended {} bytes short", key, length - bytes.size()))
            .with_storage_fault(StorageFault::Failed);
    }
    co_return bytes;
}

Task<http::Response> stream_local_file(std::filesystem::path path, std::optional<std::string> range,
                                       std::string content_type, runtime::OpenFilePlace place,
                                       std::optional<std::string> if_range) {
    // No entity tag names the artifact: a Range under an If-Range cannot be honoured.
    if (range && !if_range_matches(if_range, std::nullopt)) range.reset();
    namespace fs = std::filesystem;
    auto size_of = [&path]() -> std::uint64_t {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) throw ApiError::internal(fmt::format("File not found: {}", ec.message()));
        return size;
    };
    const std::uint64_t total = co_await runtime::blocking(std::move(size_of));
    std::optional<ByteSpan> span;
    if (range) {
        span = parse_range(*range, total);
        if (!span) {
            http::Response refused(416);
            refused.headers().set("Content-Range", fmt::format("bytes */{}", total));
            co_return refused;
        }
    }
    auto open = [&path]() -> std::shared_ptr<http::OpenFile> {
        try {
            return http::OpenFile::open(path);
        } catch (const std::system_error& e) {
            throw ApiError::internal(fmt::format("Failed to open file: {}", e.code().message()));
        }
    };
    auto file = co_await runtime::blocking(std::move(open));
    std::string disposition = content_disposition(path.filename().string(), false);
    if (!http::is_valid_field_value(disposition)) disposition = "attachment";
    const std::uint64_t start = span ? span->start : 0;
    const std::uint64_t length = span ? span->end - span->start + 1 : total;
    http::Response reply = http::Response::file(span ? 206 : 200, http::FileSlice{std::move(file), start, length}, content_type);
    reply.headers().set("Accept-Ranges", "bytes");
    if (span) reply.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", span->start, span->end, total));
    reply.headers().set("Content-Length", std::to_string(length));
    reply.headers().set("Content-Type", content_type);
    reply.headers().set("Content-Disposition", disposition);
    reply.hold(std::make_shared<const runtime::OpenFilePlace>(std::move(place)));
    co_return reply;
}

}  // namespace folioark::service::content
