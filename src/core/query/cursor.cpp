/*
 * Turns a paging state into a compact JSON object wrapped in Base64 and reads such text back,
 * refusing whatever does not fit. The fingerprint functions lay search text, match mode and facets
 * out as one unambiguous string and hash it. Decoding checks only form and ranges, so a caller
 * must also pass the decoded state and a freshly computed fingerprint to check_cursor_fingerprint
 * before using the offset.
 */
#include "core/query/cursor.hpp"

#include "core/auth/base64url.hpp"
#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/limits.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::query::book_browse {
namespace {

constexpr std::string_view malformed = "Cursor is malformed.";

// The length prefix keeps neighbouring texts apart even when they contain ':' or '|': "ab" becomes
// "2:ab|" and an empty text "0:|".
void piece(std::string& buffer, std::string_view text) {
    buffer += std::to_string(text::char_count(text));
    buffer += ':';
    buffer += text;
    buffer += '|';
}

// The value count marks where one facet ends and the next key begins: key "tag" with values b and
// a gives "3:tag|1:2|1:a|1:b|". A key with no values still adds its name and a zero count.
void facet_pieces(std::string& buffer, const FacetMap& facets) {
    for (const auto& [key, values] : facets) {
        piece(buffer, key);
        piece(buffer, std::to_string(values.size()));
        // Sorting a copy makes the order in which values were sent irrelevant; duplicates stay and
        // do change the result.
        std::vector<std::string> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (const auto& v : sorted) piece(buffer, v);
    }
}

// Twelve hex digits keep 48 bits of the hash. Changing this length or the layout of the pieces
// makes cursors already handed out fail the comparison.
std::string digest_prefix(const std::string& buffer) { return crypto::to_hex(crypto::sha256(buffer)).substr(0, 12); }

std::string pre_image(const std::optional<std::string>& search_text, const FacetMap& facets, MatchMode mode) {
    std::string buffer;
    // An absent search text and a blank one both give "0:|", so they share a fingerprint.
    piece(buffer, search_text ? text::trim(*search_text) : std::string_view{});
    piece(buffer, match_mode_name(mode));
    facet_pieces(buffer, facets);
    return buffer;
}

std::int64_t read_integer(json::TextReader& r) {
    const int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) throw ApiError::bad_request(std::string(malformed));
    const json::Number n = r.number();
    if (n.kind == json::Number::Kind::negative_integer) return n.signed_value;
    // 9223372036854775807 still fits, while one more would not survive the cast and is refused
    // below.
    if (n.kind == json::Number::Kind::unsigned_integer && n.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(n.unsigned_value);
    }
    throw ApiError::bad_request(std::string(malformed));
}

std::string read_string(json::TextReader& r) {
    if (r.peek() != '"') throw ApiError::bad_request(std::string(malformed));
    return std::string(r.string());
}

}  // namespace

std::string encode_cursor(const CursorState& state) {
    std::string out = fmt::format("{{\"o\":{},\"l\":{}", state.offset, state.limit);
    if (state.sort) {
        out += ",\"s\":";
        json::append_escaped(out, *state.sort);
    }
    out += ",\"f\":";
    json::append_escaped(out, state.fingerprint);
    out += '}';
    return crypto::base64url_encode(out);
}

CursorState decode_cursor(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) throw ApiError::bad_request("Cursor is missing.");
    const auto decoded = auth::base64url_decode_strict(trimmed);
    if (!decoded.bytes) throw ApiError::bad_request(std::string(malformed));
    std::optional<std::int64_t> offset, limit;
    std::optional<std::string> sort, fingerprint;
    bool sort_seen = false;
    try {
        json::TextReader r(*decoded.bytes);
        if (r.peek() != '{') throw ApiError::bad_request(std::string(malformed));
        r.read_entries([&](const std::string& key) {
            const auto once = [&](bool seen) {
                if (seen) throw ApiError::bad_request(std::string(malformed));
            };
            if (key == "o") {
                once(offset.has_value());
                offset = read_integer(r);
            } else if (key == "l") {
                once(limit.has_value());
                limit = read_integer(r);
            } else if (key == "s") {
                // A repeated key is refused rather than letting the last value win.
                once(sort_seen);
                sort_seen = true;
                sort = read_string(r);
            } else if (key == "f") {
                once(fingerprint.has_value());
                fingerprint = read_string(r);
            } else {
                // The value of an unknown key must still be consumed, or the reader would not
                // stand at the next entry.
                r.skip_value();
            }
        });
        r.finish();
    } catch (const json::ReadError&) {
        throw ApiError::bad_request(std::string(malformed));
    }
    if (!offset || !limit || !fingerprint) throw ApiError::bad_request(std::string(malformed));
    // Negative numbers get through read_integer and are stopped here; offset 0 is the first page,
    // but a limit of 0 is refused.
    if (*offset < 0 || *limit <= 0) throw ApiError::bad_request("Cursor offset/limit out of range.");
    return {*offset, *limit, std::move(sort), std::move(*fingerprint)};
}

CursorState next_cursor_state(const CursorState& state, std::int64_t offset) {
    CursorState next = state;
    // The offset is absolute, not a step: from 40 with pages of 20 the caller passes 60.
    next.offset = offset;
    return next;
}

std::string query_fingerprint(const std::optional<std::string>& search_text, const FacetMap& facets, MatchMode mode) {
    return digest_prefix(pre_image(search_text, facets, mode));
}

std::string scoped_query_fingerprint(const std::optional<std::string>& search_text, const FacetMap& facets, MatchMode mode,
                                     const std::optional<FacetMap>& scope) {
    std::string buffer = pre_image(search_text, facets, mode);
    // A scope whose facets are all empty counts as no scope and gives the same result as
    // query_fingerprint.
    const bool scoped =
        scope && std::any_of(scope->begin(), scope->end(), [](const auto& e) { return !e.second.empty(); });
    if (scoped) {
        // The marker keeps a facet in the scope from hashing like the same facet in the request.
        piece(buffer, "scope");
        facet_pieces(buffer, *scope);
    }
    return digest_prefix(buffer);
}

void check_cursor_fingerprint(const CursorState& state, std::string_view fingerprint) {
    if (state.fingerprint != fingerprint) {
        throw ApiError::bad_request(
            "Cursor does not match the supplied facet/query parameters. Drop the cursor or re-send the original parameters.");
    }
}

}  // namespace folioark::core::query::book_browse
