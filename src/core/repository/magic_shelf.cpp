#include "core/repository/magic_shelf.hpp"

#include "core/repository/pool_call.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::magic_shelf {

MagicShelfRow MagicShelfRow::from_row(const db::Row& r) {
    MagicShelfRow m;
    m.id = fields::int64(r, "id");
    m.user_id = fields::int64(r, "user_id");
    m.name = fields::text(r, "name");
    m.icon = fields::opt_text(r, "icon");
    m.icon_type = fields::opt_text(r, "icon_type");
    m.filter_json = fields::text(r, "filter_json");
    m.is_public = fields::flag(r, "is_public");
    m.created_at = fields::text(r, "created_at");
    m.updated_at = fields::text(r, "updated_at");
    return m;
}

std::optional<MagicShelfRow> find_by_id(db::Connection& conn, std::int64_t magic_shelf_id) {
    return conn.fetch_optional<MagicShelfRow>("SELECT * FROM magic_shelf WHERE id = ?", magic_shelf_id);
}

std::vector<MagicShelfRow> find_visible(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<MagicShelfRow>("SELECT * FROM magic_shelf WHERE user_id = ? OR is_public = 1 ORDER BY name",
                                         user_id);
}

runtime::Task<std::optional<MagicShelfRow>> find_by_id(const db::Database& db, std::int64_t magic_shelf_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_by_id(c, magic_shelf_id); });
}

runtime::Task<std::vector<MagicShelfRow>> find_visible(const db::Database& db, std::int64_t user_id) {
    co_return co_await on_reader(db, [&](db::Connection& c) { return find_visible(c, user_id); });
}

}  // namespace folioark::core::repository::magic_shelf
