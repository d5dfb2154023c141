#pragma once
// The JSON bodies of the cover routes that take one: a cover from an address, and the ids of
// a bulk regeneration or generation. (The cover search's body comes with the search.)

#include "platform/json/record.hpp"

#include <cstdint>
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

}  // namespace folioark::api
