#pragma once
// The query-string records of the API routes. Each is read before its handler runs
// (json::read_query); what a route does with the values belongs to the route.

#include "platform/json/lenient.hpp"
#include "platform/json/query.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api {

// GET /api/v1/authors/by-name.
struct AuthorNameQuery {
    std::string name;

    static constexpr auto json_record() {
        return json::record("AuthorNameQuery", json::required("name", &AuthorNameQuery::name));
    }
};

// GET /api/v1/authors/{id}/search-photos.
struct AuthorPhotoSearchQuery {
    std::string q;

    static constexpr auto json_record() {
        return json::record("AuthorPhotoSearchQuery", json::required("q", &AuthorPhotoSearchQuery::q));
    }
};

// GET /api/v1/authors/{id}/search-metadata.
struct AuthorMetadataSearchQuery {
    std::optional<std::string> q;
    std::optional<std::string> asin;
    std::string region = "us";

    static constexpr auto json_record() {
        using S = AuthorMetadataSearchQuery;
        using namespace json;
        return record("AuthorMetadataSearchQuery", optional("q", &S::q), optional("asin", &S::asin),
                      defaulted("region", &S::region));
    }
};

// POST /api/v1/authors/{id}/quick-match.
struct AuthorRegionQuery {
    std::string region = "us";

    static constexpr auto json_record() {
        return json::record("AuthorRegionQuery", json::defaulted("region", &AuthorRegionQuery::region));
    }
};

// POST /api/v1/authors/{id}/photo/url.
struct AuthorPhotoUrlQuery {
    std::string url;

    static constexpr auto json_record() {
        return json::record("AuthorPhotoUrlQuery", json::required("url", &AuthorPhotoUrlQuery::url));
    }
};

// GET /api/v1/search.
struct SearchQuery {
    std::string q;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> group_limit;
    std::optional<bool> with_description;

    static constexpr auto json_record() {
        using S = SearchQuery;
        using namespace json;
        return record("SearchQuery", defaulted("q", &S::q), optional("limit", &S::limit),
                      optional("group_limit", &S::group_limit), optional("withDescription", &S::with_description));
    }
};

// GET /api/v1/opds/catalog and /api/v1/opds/recent.
struct OpdsFeedQuery {
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::int64_t> magic_shelf_id;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<std::string> q;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = OpdsFeedQuery;
        using namespace json;
        return record("OpdsFeedQuery", optional("libraryId", &S::library_id), optional("shelfId", &S::shelf_id),
                      optional("magicShelfId", &S::magic_shelf_id), optional("author", &S::author),
                      optional("series", &S::series), optional("q", &S::q), optional("page", &S::page),
                      optional("size", &S::size));
    }
};

// GET /api/v1/opds/{bookId}/download.
struct OpdsDownloadQuery {
    std::optional<std::int64_t> file_id;

    static constexpr auto json_record() {
        return json::record("OpdsDownloadQuery", json::optional("fileId", &OpdsDownloadQuery::file_id));
    }
};

// GET /api/v1/auth/oidc/redirect takes every pair into a map (json::read_form_map), the
// later of two equal keys winning, so its query string is never refused.

}  // namespace folioark::api
