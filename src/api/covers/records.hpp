#pragma once
// The cover routes' records: the JSON bodies of the routes that take one (a cover from an
// address, the ids of a bulk regeneration or generation; the cover search's body) and the
// regeneration's query.

#include "platform/json/query.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api {

// POST /api/v1/books/{bookId}/metadata/cover/from-url and .../audiobook-cover/from-url.
struct CoverFromUrlRequest {
    std::string url;

    static constexpr auto json_record() {
        return json::record("CoverFromUrlRequest", json::required("url", &CoverFromUrlRequest::url));
    }
};

// POST /api/v1/books/bulk-regenerate-covers and /api/v1/books/bulk-generate-custom-covers.
struct BulkBookIdsRequest {
    std::vector<std::int64_t> book_ids;

    static constexpr auto json_record() {
        return json::record("BulkBookIdsRequest", json::required("bookIds", &BulkBookIdsRequest::book_ids));
    }
};

// POST /api/v1/books/{bookId}/metadata/covers: what the client knows of the book. In the
// array form the first three positions must be there; the cover type may be left off.
struct CoverFetchRequest {
    std::optional<std::string> isbn;
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> cover_type;

    static constexpr auto json_record() {
        using S = CoverFetchRequest;
        return json::record("CoverFetchRequest", json::optional("isbn", &S::isbn), json::optional("title", &S::title),
                            json::optional("author", &S::author), json::defaulted("coverType", &S::cover_type));
    }
};

// POST /api/v1/books/regenerate-covers.
struct RegenerateCoversQuery {
    std::optional<bool> missing_only;

    static constexpr auto json_record() {
        return json::record("RegenerateCoversQuery",
                            json::optional("missingOnly", &RegenerateCoversQuery::missing_only));
    }
};

}  // namespace folioark::api
