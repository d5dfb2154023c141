#include "core/repository/others_page.hpp"

#include <fmt/format.h>

namespace folioark::core::repository {

std::string others_page_ids_sql(const OthersPage& page, std::int64_t user_id) {
    // owners: the next owner after the last one is a seek (MIN over the index past it), so the
    // owners read are the page's rows at most however many there are. turns: each owner's
    // shelves by name, no more of them than the page has places. Only the page's own rows are
    // read whole, for their size. Within a turn the smaller rows count first against the
    // bytes: owners of large rows (a rule near its size bound) cannot push a smaller one off.
    return fmt::format(
        "SELECT id FROM (WITH RECURSIVE owners(user_id, n) AS ("
        "SELECT (SELECT MIN(user_id) FROM {0} INDEXED BY idx_{0}_public_owner WHERE is_public = 1 AND user_id != {1}), 1 "
        "UNION ALL SELECT (SELECT MIN(user_id) FROM {0} INDEXED BY idx_{0}_public_owner WHERE is_public = 1 AND "
        "user_id > owners.user_id AND user_id != {1}), n + 1 FROM owners WHERE owners.user_id IS NOT NULL AND n < {2}), "
        "turns AS (SELECT s.id, s.user_id, ROW_NUMBER() OVER (PARTITION BY s.user_id ORDER BY s.name, s.id) AS turn "
        "FROM owners o JOIN {0} s ON s.id IN (SELECT id FROM {0} INDEXED BY idx_{0}_public_owner WHERE is_public = 1 "
        "AND user_id = o.user_id ORDER BY name, id LIMIT {2}) WHERE o.user_id IS NOT NULL), "
        "page AS (SELECT id, user_id, turn FROM turns ORDER BY turn, user_id LIMIT {2}) "
        "SELECT p.id, SUM({4}) OVER (ORDER BY p.turn, {4}, p.user_id) AS running FROM page p JOIN {0} m ON m.id = p.id) "
        "WHERE running <= {3}",
        page.table, user_id, page.rows, page.bytes, page.size_sql);
}

}  // namespace folioark::core::repository
