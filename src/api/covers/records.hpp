#pragma once
// The cover routes' records: the JSON bodies of the routes that take one (a cover from an
// address, the ids of a bulk regeneration or generation; the cover search's body comes with
// the search) and the regeneration's query.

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

// POST /api/v1/books/regenerate-covers.
struct RegenerateCoversQuery {
    std::optional<bool> missing_only;

    static constexpr auto json_record() {
        return json::record("RegenerateCoversQuery",
                            json::optional("missingOnly", &RegenerateCoversQuery::missing_only));
    }
};

}  // namespace folioark::api
