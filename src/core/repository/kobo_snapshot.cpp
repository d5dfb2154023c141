#include "core/repository/kobo_snapshot.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

KoboLibrarySnapshotRow KoboLibrarySnapshotRow::from_row(const db::Row& r) {
    return fields::decode_strict<KoboLibrarySnapshotRow>(r);
}

KoboSnapshotBookRow KoboSnapshotBookRow::from_row(const db::Row& r) {
    return fields::decode_strict<KoboSnapshotBookRow>(r);
}

namespace kobo_snapshot {

std::vector<KoboSnapshotBookRow> find_unsynced_books(db::Connection& c, std::string_view snapshot_id,
                                                     std::int64_t limit) {
    return c.fetch_all<KoboSnapshotBookRow>(
        "SELECT * FROM kobo_snapshot_book WHERE snapshot_id = ? AND synced = 0 ORDER BY book_id LIMIT ?", snapshot_id,
        limit);
}

void mark_books_synced(db::Connection& c, std::string_view snapshot_id, std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) return;
    // The scope is the snapshot's text id, so the id list is bound here after it.
    auto st = c.prepare(expand_placeholders(
        "UPDATE kobo_snapshot_book SET synced = 1 WHERE snapshot_id = ? AND book_id IN ({placeholders})",
        book_ids.size()));
    st->bind_text(1, snapshot_id);
    int i = 1;
    for (const std::int64_t id : book_ids) st->bind_integer(++i, id);
    while (st->step()) {
    }
}

}  // namespace kobo_snapshot
}  // namespace folioark::core::repository
