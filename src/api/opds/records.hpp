/*
 * Two plain structs whose json_record functions bind camelCase query keys to optional fields. An
 * absent key leaves its field nullopt, so a handler can tell "not asked for" from an empty or zero
 * value.
 */
#pragma once
// The query-string records of the OPDS routes.

#include "platform/json/query.hpp"
#include "core/query/search_text_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::opds {

// GET /api/v1/opds/catalog and /api/v1/opds/recent (which reads only page and size).
struct OpdsCatalogQuery {
    // No default or range is declared for the paging fields; a handler has to settle both when
    // they are nullopt.
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::int64_t> magic_shelf_id;
    std::optional<std::string> author;
    std::optional<std::string> series;
    std::optional<std::string> q;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = OpdsCatalogQuery;
        using namespace json;
        // Only q is read through the search_text codec; author and series use the plain string
        // conversion.
        return record("OpdsCatalogQuery", optional("libraryId", &S::library_id), optional("shelfId", &S::shelf_id),
                      optional("magicShelfId", &S::magic_shelf_id), optional("author", &S::author),
                      optional("series", &S::series), optional("q", &S::q, core::query::search_text),
                      optional("page", &S::page),
                      optional("size", &S::size));
    }
};

// GET /api/v1/opds/{bookId}/download.
struct OpdsDownloadQuery {
    // Nullopt means the request named no particular file of the book.
    std::optional<std::int64_t> file_id;

    static constexpr auto json_record() {
        return json::record("OpdsDownloadQuery", json::optional("fileId", &OpdsDownloadQuery::file_id));
    }
};

}  // namespace folioark::api::opds
