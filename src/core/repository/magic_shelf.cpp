#include "core/repository/magic_shelf.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository::magic_shelf {

MagicShelfRow MagicShelfRow::from_row(const db::Row& r) { return fields::decode<MagicShelfRow>(r); }

std::optional<MagicShelfRow> find_by_id(db::Connection& conn, std::int64_t magic_shelf_id) {
    return conn.fetch_optional<MagicShelfRow>("SELECT * FROM magic_shelf WHERE id = ?", magic_shelf_id);
}

std::vector<MagicShelfRow> find_visible(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<MagicShelfRow>("SELECT * FROM magic_shelf WHERE user_id = ? OR is_public = 1 ORDER BY name",
                                         user_id);
}

}  // namespace folioark::core::repository::magic_shelf
