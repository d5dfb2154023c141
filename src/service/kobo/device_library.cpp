/*
 * Answers which books a user's Kobo may hold, either from the shelf or among given candidates.
 * Both functions run a snapshot query with the same comic switch and size limit, then pass the ids
 * through one shared filter for content restrictions, so the two answers follow the same rule.
 */
#include "service/kobo/device_library.hpp"

#include "core/query/content_restrictions.hpp"
#include "core/repository/kobo_snapshot.hpp"
#include "service/kobo/kobo_shelf.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace folioark::service::kobo {

namespace {

std::int64_t cbx_limit_kb(const models::KoboSettings& settings) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(settings.conversion_limit_in_mb_for_cbx, std::uint64_t{1} << 40) * 1024);
}

// The shelf queries keep to the user's libraries; a book the user's content restrictions hide
// must not reach the device either.
std::vector<std::int64_t> restricted(db::Connection& c, std::int64_t user_id, bool admin, std::vector<std::int64_t> ids) {
    // Administrators skip the restrictions altogether, and an empty list saves the query.
    if (admin || ids.empty()) return ids;
    const auto allowed_list = core::query::content_restriction::filter_allowed_book_ids(c, user_id, ids);
    const std::unordered_set<std::int64_t> allowed(allowed_list.begin(), allowed_list.end());
    // Erasing from the original list, instead of returning the allowed one, keeps the order the
    // shelf query gave.
    std::erase_if(ids, [&](std::int64_t id) { return !allowed.contains(id); });
    return ids;
}

}  // namespace

std::vector<std::int64_t> device_library(db::Connection& c, std::int64_t user_id, bool admin,
                                         const models::KoboSettings& settings) {
    const auto shelves = kobo_shelf_ids(c, user_id);
    return restricted(c, user_id, admin,
                      repository::kobo_snapshot::find_kobo_shelf_books(c, user_id, shelves, admin,
                                                                       settings.convert_cbx_to_epub,
                                                                       cbx_limit_kb(settings)));
}

std::vector<std::int64_t> device_may_hold(db::Connection& c, std::int64_t user_id, bool admin,
                                          const models::KoboSettings& settings, std::span<const std::int64_t> book_ids) {
    // No shelf is looked up here, because the candidates need not be on it yet.
    return restricted(c, user_id, admin,
                      repository::kobo_snapshot::find_device_readable_books(c, user_id, book_ids, admin,
                                                                            settings.convert_cbx_to_epub,
                                                                            cbx_limit_kb(settings)));
}

}  // namespace folioark::service::kobo
