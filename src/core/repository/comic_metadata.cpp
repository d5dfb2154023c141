#include "core/repository/comic_metadata.hpp"

#include "core/repository/metadata_update_payload.hpp"

#include <string>

namespace folioark::core::repository::comic_metadata {

namespace {
constexpr int comic_lock_count = 0
#define FOLIOARK_CM_COUNT(lock, camel) +1
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_COUNT)
#undef FOLIOARK_CM_COUNT
    ;
static_assert(comic_lock_count == 24);

std::string set_all_locks_sql() {
    std::string sql = "UPDATE comic_metadata SET ";
    const char* sep = "";
#define FOLIOARK_CM_SET(lock, camel) \
    sql += sep;                      \
    sql += #lock " = ?";             \
    sep = ", ";
    FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CM_SET)
#undef FOLIOARK_CM_SET
    return sql + " WHERE book_id = ?";
}
}  // namespace

void set_all_locks(db::Connection& conn, std::int64_t book_id, bool locked) {
    static const std::string sql = set_all_locks_sql();
    auto st = conn.prepare(sql);
    for (int i = 1; i <= comic_lock_count; ++i) st->bind_integer(i, locked ? 1 : 0);
    st->bind_integer(comic_lock_count + 1, book_id);
    while (st->step()) {
    }
}

}  // namespace folioark::core::repository::comic_metadata
