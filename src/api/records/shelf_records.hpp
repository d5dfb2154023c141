/*
 * Describes the JSON of shelves by tables of keys and member pointers; the structs hold values and
 * do no work of their own. In each struct the members are declared in the order of its keys, and
 * the two ordinary shelf shapes differ in exactly that order. SortSpec and the standard types come
 * in through the libraries header, the only include, so it cannot be dropped.
 */
#pragma once
// Shelf and magic-shelf answers. `ShelfDto` (inside book records) and `ShelfResponseDto`
// (the shelves routes) carry the same values in different key orders.

#include "api/libraries/records.hpp"

namespace folioark::api {

// Copy to and from ShelfResponseDto by member name: the second value in a positional initialiser
// is the name here but the user id there.
struct ShelfDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    // A record inside the record, absent as a whole when the shelf has no sort.
    std::optional<SortSpec> sort;
    std::int64_t user_id = 0;
    bool public_shelf = false;
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = ShelfDto;
        using namespace json;
        return record("ShelfDto", required("id", &S::id), required("name", &S::name), optional("icon", &S::icon),
                      optional("iconType", &S::icon_type), optional("sort", &S::sort),
                      required("userId", &S::user_id), required("publicShelf", &S::public_shelf),
                      required("bookCount", &S::book_count));
    }
};

// A value added to one of the two shelf shapes has to be added to the other by hand; no conversion
// or shared base ties them together.
struct ShelfResponseDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<SortSpec> sort;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool public_shelf = false;
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = ShelfResponseDto;
        using namespace json;
        return record("ShelfResponseDto", required("id", &S::id), required("userId", &S::user_id),
                      required("name", &S::name), optional("sort", &S::sort), optional("icon", &S::icon),
                      optional("iconType", &S::icon_type), required("publicShelf", &S::public_shelf),
                      required("bookCount", &S::book_count));
    }
};

// Has no sort and no book count, so it cannot stand in for the ordinary shelf shapes.
struct MagicShelfDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    // The filter is held as text and not as a parsed value: as a JSON string, {"a":1} goes out
    // with its quotes escaped, and the client parses it a second time.
    std::string filter_json;
    // isPublic and publicShelf are separate keys with separate members. Setting one does not set
    // the other, so whoever fills the record assigns both.
    bool is_public = false;
    bool public_shelf = false;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = MagicShelfDto;
        using namespace json;
        return record("MagicShelfDto", required("id", &S::id), required("userId", &S::user_id),
                      required("name", &S::name), optional("icon", &S::icon), optional("iconType", &S::icon_type),
                      required("filterJson", &S::filter_json), required("isPublic", &S::is_public),
                      required("publicShelf", &S::public_shelf), required("createdAt", &S::created_at),
                      required("updatedAt", &S::updated_at));
    }
};

// POST /api/magic-shelves/preview.
struct MagicShelfPreviewDto {
    // Not tied to sample_ids.size(): the count has to be set even when the sample is filled, or it
    // stays 0.
    std::int64_t count = 0;
    std::vector<std::int64_t> sample_ids;

    static constexpr auto json_record() {
        using S = MagicShelfPreviewDto;
        return json::record("MagicShelfPreviewDto", json::required("count", &S::count),
                            json::required("sampleIds", &S::sample_ids));
    }
};

}  // namespace folioark::api
