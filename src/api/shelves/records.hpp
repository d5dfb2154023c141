#pragma once
// The shelves API's records: the create and update bodies, the bulk membership body and its
// answer, and the shelf as every shelves route answers it.

#include "api/libraries/records.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::shelves {

// POST /api/v1/shelves (`ShelfCreateRequest`) and PUT /api/v1/shelves/{id}
// (`ShelfUpdateRequest`): the same four values; an update replaces all of them.
template <class Name>
struct ShelfRequestOf {
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool is_public = false;

    static constexpr auto json_record() {
        using S = ShelfRequestOf;
        using namespace json;
        // The array form may end after any value past the name.
        return record(Name::value, required("name", &S::name).max_text(max_name_text_bytes),
                      defaulted("icon", &S::icon).max_text(max_name_text_bytes),
                      defaulted("iconType", &S::icon_type).max_text(max_name_text_bytes), defaulted("isPublic", &S::is_public).alias("publicShelf"));
    }
};
struct ShelfCreateName {
    static constexpr std::string_view value = "ShelfCreateRequest";
};
struct ShelfUpdateName {
    static constexpr std::string_view value = "ShelfUpdateRequest";
};
using ShelfCreateRequest = ShelfRequestOf<ShelfCreateName>;
using ShelfUpdateRequest = ShelfRequestOf<ShelfUpdateName>;

// POST /api/v1/shelves/{id}/books/bulk.
struct ShelfBulkBooksRequest {
    std::vector<std::int64_t> add;
    std::vector<std::int64_t> remove;

    static constexpr auto json_record() {
        using S = ShelfBulkBooksRequest;
        using namespace json;
        return record("ShelfBulkBooksRequest", defaulted("add", &S::add), defaulted("remove", &S::remove));
    }
};

struct ShelfBulkBooksResponse {
    std::int64_t shelf_id = 0;
    std::int64_t book_count = 0;
    std::int64_t added = 0;
    std::int64_t removed = 0;

    static constexpr auto json_record() {
        using S = ShelfBulkBooksResponse;
        using namespace json;
        return record("ShelfBulkBooksResponse", required("shelfId", &S::shelf_id), required("bookCount", &S::book_count),
                      required("added", &S::added), required("removed", &S::removed));
    }
};

// A shelf as the shelves routes answer it, with its live book count.
struct ShelfResponse {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<SortSpec> sort;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool public_shelf = false;
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = ShelfResponse;
        using namespace json;
        return record("ShelfResponse", required("id", &S::id), required("userId", &S::user_id),
                      required("name", &S::name), optional("sort", &S::sort), optional("icon", &S::icon),
                      optional("iconType", &S::icon_type), required("publicShelf", &S::public_shelf),
                      required("bookCount", &S::book_count));
    }
};

}  // namespace folioark::api::shelves
