#include "api/kobo/book_access.hpp"

#include "api/auth/access.hpp"
#include "core/repository/book.hpp"

#include <array>

namespace folioark::api::kobo {

runtime::Task<bool> user_can_access_book(const core::db::Database& db, std::int64_t user_id, std::int64_t book_id) {
    co_return co_await db.read([&](core::db::Connection& c) {
        if (!core::repository::book::find_by_id(c, book_id)) return false;
        const std::array<std::int64_t, 1> ids{book_id};
        return !auth::accessible_book_ids(c, user_id, ids).empty();
    });
}

}  // namespace folioark::api::kobo
