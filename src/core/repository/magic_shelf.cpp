/*
 * Reads and writes `magic_shelf` rows. Creating and updating go through `kept::write`, which
 * receives the owner, the texts to be stored with their size names, and a lambda holding the SQL
 * statement. Lookups and deletion run directly on the connection.
 */
#include "core/repository/magic_shelf.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/others_page.hpp"
#include "core/repository/row_fields.hpp"

#include <fmt/format.h>

namespace folioark::core::repository::magic_shelf {

MagicShelfRow MagicShelfRow::from_row(const db::Row& r) { return fields::decode<MagicShelfRow>(r); }

std::optional<MagicShelfRow> find_by_id(db::Connection& conn, std::int64_t magic_shelf_id) {
    return conn.fetch_optional<MagicShelfRow>("SELECT * FROM magic_shelf WHERE id = ?", magic_shelf_id);
}

std::vector<MagicShelfRow> find_visible(db::Connection& conn, std::int64_t user_id) {
    // The last member is SQL for the bytes a row weighs against the page's byte limit. Casting to
    // BLOB makes length() count bytes instead of characters, so "é" in UTF-8 weighs 2. It refers
    // to the row by the alias `m`.
    static constexpr OthersPage page{"magic_shelf", others_page_rows, others_page_bytes,
                                     "length(CAST(m.filter_json AS BLOB)) + length(CAST(m.name AS BLOB))"};
    // UNION ALL removes no duplicates; none arise, because the page holds other users' shelves.
    // The ORDER BY covers both halves together. The user id is formatted into the text, which as
    // an integer can add nothing but a number.
    return conn.fetch_all<MagicShelfRow>(fmt::format(
        "SELECT * FROM magic_shelf WHERE user_id = {0} UNION ALL SELECT * FROM magic_shelf WHERE id IN ({1}) ORDER BY name",
        user_id, others_page_ids_sql(page, user_id)));
}

std::int64_t create(db::Connection& writer, std::int64_t user_id, const MagicShelfFields& f) {
    namespace size = users::size;
    return kept::write(writer, users::kind::magic_shelves, user_id,
                       {{size::magic_shelf_name, f.name},
                        {size::magic_shelf_icon, f.icon},
                        {size::magic_shelf_icon_type, f.icon_type},
                        {size::magic_shelf_rule, f.filter_json}},
                       [&](db::Connection& c) {
                           c.execute("INSERT INTO magic_shelf (user_id, name, icon, icon_type, filter_json, is_public) "
                                     "VALUES (?, ?, ?, ?, ?, ?)",
                                     user_id, f.name, f.icon, f.icon_type, f.filter_json, f.is_public ? 1 : 0);
                           // Must be read on the connection that did the insert, before another
                           // insert there replaces the value. It becomes the result of
                           // `kept::write` and so of `create`.
                           return c.last_insert_rowid();
                       });
}

void update(db::Connection& writer, std::int64_t owner, std::int64_t magic_shelf_id, const MagicShelfFields& f) {
    namespace size = users::size;
    kept::write(writer, users::kind::magic_shelves, owner,
                {{size::magic_shelf_name, f.name},
                 {size::magic_shelf_icon, f.icon},
                 {size::magic_shelf_icon_type, f.icon_type},
                 {size::magic_shelf_rule, f.filter_json}},
                [&](db::Connection& c) {
                    // The row is chosen by id alone; `owner` goes to `kept::write` and is not
                    // compared with the row. An id that does not exist changes nothing and raises
                    // no error from this statement.
                    c.execute("UPDATE magic_shelf SET name = ?, icon = ?, icon_type = ?, filter_json = ?, is_public = ?, "
                              "updated_at = datetime('now') WHERE id = ?",
                              f.name, f.icon, f.icon_type, f.filter_json, f.is_public ? 1 : 0, magic_shelf_id);
                });
}

std::uint64_t delete_(db::Connection& writer, std::int64_t magic_shelf_id) {
    return writer.execute("DELETE FROM magic_shelf WHERE id = ?", magic_shelf_id);
}

}  // namespace folioark::core::repository::magic_shelf
