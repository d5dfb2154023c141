#pragma once
// Browse cursors: an opaque text the client sends back to fetch the next page, carrying the
// offset, page size, sort text and a fingerprint of the filtering part of the request (search
// text, match mode, facets, scope). A cursor whose fingerprint differs from the request's is
// refused, so it is never applied to another result set. Nothing is stored on the server.
// The sort text a cursor carries is untrusted: it goes through parse_sort like any request's.

#include "core/query/browse_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::query {

struct CursorState {
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::optional<std::string> sort;
    std::string fingerprint;
    bool operator==(const CursorState&) const = default;
};

namespace book_browse {

// URL-safe Base64 (no padding) of {"o":…,"l":…,"s":…,"f":…}.
std::string encode_cursor(const CursorState& state);
// BadRequest "Cursor is missing.", "Cursor is malformed." or "Cursor offset/limit out of range.".
CursorState decode_cursor(std::string_view text);
CursorState next_cursor_state(const CursorState& state, std::int64_t offset);

std::string query_fingerprint(const std::optional<std::string>& search_text, const FacetMap& facets, MatchMode mode);
std::string scoped_query_fingerprint(const std::optional<std::string>& search_text, const FacetMap& facets, MatchMode mode,
                                     const std::optional<FacetMap>& scope);
// BadRequest when the cursor was made for other parameters.
void check_cursor_fingerprint(const CursorState& state, std::string_view fingerprint);

}  // namespace book_browse
}  // namespace folioark::core::query
