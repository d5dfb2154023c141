#pragma once
// `ShelfDto`: a shelf as the book records embed it ("bookCount" is 0 there). The shelves
// routes answer the same values in another key order (`shelves::ShelfResponse`); the magic
// shelf records live with their route group.

#include "api/libraries/records.hpp"

namespace folioark::api::books {

struct ShelfDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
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

}  // namespace folioark::api::books
