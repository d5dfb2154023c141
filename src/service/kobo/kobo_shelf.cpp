#include "service/kobo/kobo_shelf.hpp"

#include "platform/text/unicode.hpp"

#include <algorithm>
#include <string_view>

namespace folioark::service::kobo {

bool is_kobo_shelf(const repository::shelf::ShelfRow& shelf, std::int64_t user_id) {
    if (shelf.user_id != user_id) return false;
    const std::string_view name = text::trim(shelf.name);
    constexpr std::string_view kobo = "kobo";
    return name.size() == kobo.size() && std::equal(name.begin(), name.end(), kobo.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::optional<std::int64_t> find_kobo_shelf(std::span<const repository::shelf::ShelfRow> shelves, std::int64_t user_id) {
    for (const auto& shelf : shelves) {
        if (is_kobo_shelf(shelf, user_id)) return shelf.id;
    }
    return std::nullopt;
}

std::vector<std::int64_t> kobo_shelf_ids(db::Connection& c, std::int64_t user_id) {
    std::vector<std::int64_t> ids;
    for (const auto& shelf : repository::shelf::find_visible(c, user_id)) {
        if (is_kobo_shelf(shelf, user_id)) ids.push_back(shelf.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace folioark::service::kobo
