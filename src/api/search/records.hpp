#pragma once
// The search box's query and answer: the books best matching a text and the authors, series,
// shelves, magic shelves and libraries whose names contain it.

#include "api/books/records.hpp"
#include "platform/json/record.hpp"
#include "core/query/search_text_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::search {

// GET /api/v1/search.
struct SearchQuery {
    std::string q;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> group_limit;
    std::optional<bool> with_description;

    static constexpr auto json_record() {
        using S = SearchQuery;
        using namespace json;
        return record("SearchQuery", defaulted("q", &S::q, core::query::search_text), optional("limit", &S::limit),
                      optional("group_limit", &S::group_limit), optional("withDescription", &S::with_description));
    }
};

struct AuthorSearchHit {
    std::int64_t id = 0;
    std::string name;
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = AuthorSearchHit;
        using namespace json;
        return record("AuthorSearchHit", required("id", &S::id), required("name", &S::name),
                      required("bookCount", &S::book_count));
    }
};

struct SeriesSearchHit {
    std::string series_name;
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = SeriesSearchHit;
        using namespace json;
        return record("SeriesSearchHit", required("seriesName", &S::series_name), required("bookCount", &S::book_count));
    }
};

struct NamedSearchHit {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;

    static constexpr auto json_record() {
        using S = NamedSearchHit;
        using namespace json;
        return record("NamedSearchHit", required("id", &S::id), required("name", &S::name), optional("icon", &S::icon),
                      optional("iconType", &S::icon_type));
    }
};

struct GlobalSearchResponse {
    std::string query;
    std::vector<books::BookDto> books;
    std::vector<AuthorSearchHit> authors;
    std::vector<SeriesSearchHit> series;
    std::vector<NamedSearchHit> shelves;
    std::vector<NamedSearchHit> magic_shelves;
    std::vector<NamedSearchHit> libraries;

    static constexpr auto json_record() {
        using S = GlobalSearchResponse;
        using namespace json;
        return record("GlobalSearchResponse", required("query", &S::query), required("books", &S::books),
                      required("authors", &S::authors), required("series", &S::series),
                      required("shelves", &S::shelves), required("magicShelves", &S::magic_shelves),
                      required("libraries", &S::libraries));
    }
};

}  // namespace folioark::api::search
