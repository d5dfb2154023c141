#pragma once
// Kobo library snapshots: the books a device was last offered and which were delivered.
// Delivery pages through undelivered rows in ascending book id, so an interrupted sync
// resumes with the first book not yet marked.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct KoboLibrarySnapshotRow {
    std::string id;
    std::int64_t user_id = 0;
    std::string created_date;

    static constexpr auto columns() {
        using S = KoboLibrarySnapshotRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("created_date", &S::created_date));
    }
    static KoboLibrarySnapshotRow from_row(const db::Row& r);
};

struct KoboSnapshotBookRow {
    std::int64_t id = 0;
    std::string snapshot_id;
    std::int64_t book_id = 0;
    bool synced = false;
    std::optional<std::string> metadata_updated_at;

    static constexpr auto columns() {
        using S = KoboSnapshotBookRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("snapshot_id", &S::snapshot_id),
            fields::column("book_id", &S::book_id),
            fields::column("synced", &S::synced),
            fields::column("metadata_updated_at", &S::metadata_updated_at));
    }
    static KoboSnapshotBookRow from_row(const db::Row& r);
};

namespace kobo_snapshot {
std::vector<KoboSnapshotBookRow> find_unsynced_books(db::Connection& c, std::string_view snapshot_id,
                                                     std::int64_t limit);
// Ids not in the snapshot are ignored; callers pass one page of ids at a time.
void mark_books_synced(db::Connection& c, std::string_view snapshot_id, std::span<const std::int64_t> book_ids);
}  // namespace kobo_snapshot

}  // namespace folioark::core::repository
