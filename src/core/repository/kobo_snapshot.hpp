#pragma once
// Kobo library snapshots: the books a device was last offered and which were delivered.
// Delivery pages through undelivered rows in ascending book id, so an interrupted sync
// resumes with the first book not yet marked.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct KoboLibrarySnapshotRow {
    std::string id;
    std::int64_t user_id = 0;
    std::string created_date;
    // The device whose sync made it (a digest of its id); none for a sync without one.
    std::optional<std::string> device;

    static constexpr auto columns() {
        using S = KoboLibrarySnapshotRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("created_date", &S::created_date),
            fields::column("device", &S::device));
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

// The live books on the user's Kobo shelves (their ids, chosen by the caller) that a device can
// read: an EPUB, or a comic archive when `convert_cbx` and its size is known and within
// `cbx_limit_kb`. Unless `all_libraries`, only books of the user's libraries. Ascending; no
// shelf, no book.
std::vector<std::int64_t> find_kobo_shelf_books(db::Connection& c, std::int64_t user_id,
                                                std::span<const std::int64_t> shelf_ids, bool all_libraries,
                                                bool convert_cbx, std::int64_t cbx_limit_kb);
// The same test for `book_ids` wherever they lie: those of them a device could read from the
// user's Kobo shelf. Ascending, each once.
std::vector<std::int64_t> find_device_readable_books(db::Connection& c, std::int64_t user_id,
                                                     std::span<const std::int64_t> book_ids, bool all_libraries,
                                                     bool convert_cbx, std::int64_t cbx_limit_kb);

std::optional<KoboLibrarySnapshotRow> find_snapshot(db::Connection& c, std::string_view id, std::int64_t user_id);
// A new snapshot without books for the sync of `device`, read back; `insert_snapshot_books`
// fills it.
KoboLibrarySnapshotRow create_snapshot_row(db::Connection& c, std::string_view id, std::int64_t user_id,
                                           std::optional<std::string_view> device = std::nullopt);
// Adds `book_ids` (each with its book's metadata time) to the snapshot while it is still there.
void insert_snapshot_books(db::Connection& c, std::string_view snapshot_id, std::span<const std::int64_t> book_ids);
// A new snapshot of `book_ids` (each with its book's metadata time), read back.
KoboLibrarySnapshotRow create_snapshot(db::Connection& c, std::string_view id, std::int64_t user_id,
                                       std::span<const std::int64_t> book_ids);

// Marks delivered up to `limit` books of `current` past `after_book_id` whose metadata time
// equals their time in `previous`; the last book marked, none once no more are left.
std::optional<std::int64_t> mark_unchanged_synced_after(db::Connection& c, std::string_view current,
                                                        std::string_view previous, std::int64_t after_book_id,
                                                        std::int64_t limit);
// Marks delivered the books of `current` whose metadata time equals their time in `previous`.
void mark_unchanged_synced(db::Connection& c, std::string_view current, std::string_view previous);
// Up to `limit` undelivered books of `current` missing from `previous`, ascending.
std::vector<std::int64_t> find_added_books(db::Connection& c, std::string_view current, std::string_view previous,
                                           std::int64_t limit);
// Up to `limit` undelivered books of both whose metadata time in `current` is newer (or new).
std::vector<std::int64_t> find_changed_books(db::Connection& c, std::string_view current, std::string_view previous,
                                             std::int64_t limit);
// Up to `limit` books of `previous` missing from `current` and not yet reported removed.
std::vector<std::int64_t> find_removed_books(db::Connection& c, std::string_view current, std::string_view previous,
                                             std::int64_t limit);
void track_removed_books(db::Connection& c, std::string_view current, std::int64_t user_id,
                         std::span<const std::int64_t> book_ids);
// What a new sync keeps of the user's other snapshots: each device's own are its ongoing and its
// last successful ones, the newest two of its group; a device keeps them whatever the others
// do, so that none is pruned while its device pages it.
struct SnapshotsKept {
    // The device of the new sync (its group), none for a sync without a device id.
    std::optional<std::string_view> device;
    // Device groups kept, the new sync's own among them, the most lately active first.
    std::int64_t devices = 20;
    // Snapshots kept of the group without a device (syncs that send no id, and snapshots made
    // before snapshots named their device), besides the new sync's own two.
    std::int64_t deviceless = 1;
};
// The user's snapshots that no device may still page or compare with, to be removed as a new one
// is made: all but `current`, `previous` (the last successful one the new sync's token names),
// one more of the new sync's own device (an attempt of its own that may still be paging), the
// newest two of each other device group among the `kept.devices` most lately active, and the
// newest `kept.deviceless` without a device. A device that lost its token (a reset) starts a new
// snapshot on every sync and never finishes the old ones, which nothing else would remove; a
// user who invents device ids keeps no more than the groups allow. The caller drops them part by
// part, their books, removal records and tracking with them.
std::vector<std::string> snapshots_to_prune(db::Connection& c, std::int64_t user_id, std::string_view current,
                                            std::optional<std::string_view> previous, const SnapshotsKept& kept);
// Removes up to `limit` rows that hang on the snapshot (books, removal records, tracking);
// once none are left, the snapshot itself. True when the snapshot is gone.
bool drop_snapshot_part(db::Connection& c, std::string_view id, std::int64_t limit);
// The tags a paging sync of the snapshot has sent so far, and those it sends now.
std::vector<std::string> find_sent_tags(db::Connection& c, std::string_view snapshot_id);
void mark_tags_sent(db::Connection& c, std::string_view snapshot_id, std::span<const std::string> tag_ids);
// A finished sync: the previous snapshot, and the removal tracking and sent tags of the
// current one go.
void finish_sync(db::Connection& c, std::optional<std::string_view> previous, std::string_view current);

// What a catalogue's snapshots say each device holds: a restore carries them into the restored
// catalogue, so that a device's next sync is told of the books it synced after the backup
// (which the restored catalogue never had) as removed.
struct DeviceSnapshot {
    using Book = std::tuple<std::int64_t, std::int64_t, std::optional<std::string>>;  // id, synced, metadata time
    std::string id;
    std::int64_t user_id = 0;
    std::string username;
    std::string created_date;
    std::vector<Book> books;
    std::vector<std::int64_t> removed;  // books deleted for good, not yet announced
    // False when the snapshot's books could not be read (a damaged catalogue): `books` and
    // `removed` then hold nothing of it.
    bool whole = true;
    // The device the snapshot was made for (none for a sync without a device id, or a catalogue
    // of a version that did not record it): carried, so each device still pages its own.
    std::optional<std::string> device;
};
// Throws when the snapshots themselves cannot be read; a snapshot whose books cannot be read
// comes without them, not whole.
std::vector<DeviceSnapshot> device_snapshots(db::Connection& c);
// Into the catalogue of `c`, each snapshot whose user it has (same id, same name), replacing its
// own of that id: a book it has is a snapshot row as it was, one it lacks a removal to announce.
void carry_device_snapshots(db::Connection& c, const std::vector<DeviceSnapshot>& snapshots);
// Records `book_ids` that the catalogue of `c` has no book of as removals to announce, to the
// snapshot `snapshot_id`, or to every snapshot when none is named: what a device may hold of
// books added after a backup, when the catalogue that knew which it synced is lost.
void announce_missing_books(db::Connection& c, std::optional<std::string_view> snapshot_id,
                            std::span<const std::int64_t> book_ids);

// What a restore tells the devices whose last sync the restored catalogue cannot know: the
// catalogue that knew it is lost (missing, or its snapshots unreadable), so a device that synced
// after the backup names a snapshot the restored catalogue never had. Each user who may sync a
// Kobo gets one snapshot of their own that holds no book and only the removals to announce;
// a sync whose token names a snapshot the catalogue does not have compares with it, so the
// device is sent the shelf whole and told of those books as removed. It is never pruned nor
// dropped by a sync: every device of the user meets it, however late.
std::string restore_announcement_id(std::int64_t user_id);
bool is_restore_announcement(std::string_view snapshot_id);
std::optional<KoboLibrarySnapshotRow> find_restore_announcement(db::Connection& c, std::int64_t user_id);
// Records `book_ids` that the catalogue of `c` has no book of as removals in the announcement of
// every user who may sync a Kobo (a Kobo token, device or snapshot of theirs), made where
// missing; the removals of an earlier restore stay.
void announce_restore_removals(db::Connection& c, std::span<const std::int64_t> book_ids);
}  // namespace kobo_snapshot

}  // namespace folioark::core::repository
