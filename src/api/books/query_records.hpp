/*
 * Binds the query string of each books route to a plain struct: a handler asks http::query for the
 * struct, and json_record() says which key fills which member and whether the key may be missing.
 * Some values also pass a codec or a list of accepted texts. The range of a recommendation limit
 * and the text of a reset type are left to their handlers. The key texts are what clients send, so
 * renaming a member must not change them.
 */
#pragma once
// The query-string records of the books routes. Each is read before its handler runs
// (json::read_query); what a route does with the values belongs to the route.

#include "platform/json/lenient.hpp"
#include "platform/json/query.hpp"
#include "core/query/search_text_codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api {

// The texts one_of accepts for replaceMode. The size is part of the type: a fourth text without
// raising the 3 does not compile, while raising it without adding a text leaves an empty entry in
// the list.
inline constexpr std::array<std::string_view, 3> metadata_replace_mode_texts{"REPLACE_ALL", "REPLACE_MISSING",
                                                                             "REPLACE_WHEN_PROVIDED"};

// Paging of the books list and of GET /api/v1/libraries/{id}/book; an empty page or size
// counts as absent.
struct PageQuery {
    // Optional, so that page=0 arrives as 0 and stays distinct from no page at all.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    // Unlike sort and dir, this text goes through the search_text codec before a handler sees it.
    std::optional<std::string> search;

    static constexpr auto json_record() {
        using S = PageQuery;
        using namespace json;
        // sort and dir have no one_of, so the record itself does not limit their texts.
        return record("PageQuery", optional("page", &S::page, lenient_i64), optional("size", &S::size, lenient_i64),
                      optional("sort", &S::sort), optional("dir", &S::dir),
                      optional("search", &S::search, core::query::search_text));
    }
};

// GET /api/v1/books: the pairs this record does not declare are read as its PageQuery.
struct BookFilterQuery {
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::string> status;
    std::optional<std::string> file_type;
    std::optional<std::string> author;
    std::optional<std::string> language;
    // Nested here but flat in the URL: status=READ&page=2 sets status above and paging.page to 2.
    // A key declared by both records would stay with the outer one and not reach paging.
    PageQuery paging;

    static constexpr auto json_record() {
        using S = BookFilterQuery;
        using namespace json;
        return record("BookFilterQuery", optional("libraryId", &S::library_id, lenient_i64),
                      optional("shelfId", &S::shelf_id, lenient_i64), optional("status", &S::status),
                      optional("fileType", &S::file_type), optional("author", &S::author, core::query::search_text),
                      optional("language", &S::language), flatten(&S::paging));
    }
};

// PUT /api/v1/books/{bookId}/metadata, beside its body.
struct MetadataUpdateQuery {
    // The three merge flags are optional, so a missing flag can be told from an explicit false.
    std::optional<bool> merge_categories;
    std::optional<bool> merge_moods;
    std::optional<bool> merge_tags;
    std::optional<std::string> replace_mode;  // one of metadata_replace_mode_texts

    static constexpr auto json_record() {
        using S = MetadataUpdateQuery;
        using namespace json;
        return record("MetadataUpdateQuery", optional("mergeCategories", &S::merge_categories),
                      optional("mergeMoods", &S::merge_moods), optional("mergeTags", &S::merge_tags),
                      optional("replaceMode", &S::replace_mode, one_of(metadata_replace_mode_texts)));
    }
};

// PATCH /api/v1/books/{id}/physical.
struct PhysicalFlagQuery {
    // The key is required, so the initialiser does not stand for a request that leaves it out.
    bool physical = false;

    static constexpr auto json_record() {
        return json::record("PhysicalFlagQuery", json::required("physical", &PhysicalFlagQuery::physical));
    }
};

// GET /api/v1/books/{id}/recommendations.
struct RecommendationsQuery {
    // Taken without a range check; get_recommendations clamps it to 1..100, so 0 becomes 1 and 500
    // becomes 100.
    std::int64_t limit = 20;

    static constexpr auto json_record() {
        return json::record("RecommendationsQuery", json::defaulted("limit", &RecommendationsQuery::limit));
    }
};

// GET /api/v1/books/{bookId}/viewer-setting.
struct ViewerSettingQuery {
    // Names one file of the book; the book itself comes from the path.
    std::int64_t book_file_id = 0;

    static constexpr auto json_record() {
        return json::record("ViewerSettingQuery", json::required("bookFileId", &ViewerSettingQuery::book_file_id));
    }
};

// GET /api/v1/books/batch.
struct BookBatchQuery {
    // Held as one text; splitting it into ids is not done by the record.
    std::string ids;
    std::optional<bool> with_description;
    std::optional<std::string> fields;

    static constexpr auto json_record() {
        using S = BookBatchQuery;
        using namespace json;
        return record("BookBatchQuery", required("ids", &S::ids), optional("withDescription", &S::with_description),
                      optional("fields", &S::fields));
    }
};

// DELETE /api/v1/books.
struct DeleteBooksQuery {
    // Required, so a delete request without the key is refused instead of arriving as an empty
    // list.
    std::string ids;

    static constexpr auto json_record() {
        return json::record("DeleteBooksQuery", json::required("ids", &DeleteBooksQuery::ids));
    }
};

// POST /api/v1/books/reset-progress.
struct ResetProgressQuery {
    // reset_progress compares this exactly, upper case included, with KOREADER, KOBO and FOLIOARK,
    // and answers a bad request for other texts.
    std::string type;

    static constexpr auto json_record() {
        return json::record("ResetProgressQuery", json::required("type", &ResetProgressQuery::type));
    }
};

}  // namespace folioark::api
