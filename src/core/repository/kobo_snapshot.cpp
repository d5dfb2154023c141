/*
 * Records which books a Kobo device should hold at a sync as a snapshot, and compares it with the
 * snapshot of the sync before to find what was added, changed or removed. A snapshot row is
 * created first and then filled; the books are read in pages, and synced flags, removal records
 * and tag records note what has been dealt with. finish_sync then drops the previous snapshot,
 * which leaves the current one as the base of the next comparison. Older snapshots are picked for
 * pruning and deleted in parts. The remaining functions carry snapshots over a catalogue restore
 * and record books that are gone.
 */
#include "core/repository/kobo_snapshot.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace folioark::core::repository {

KoboLibrarySnapshotRow KoboLibrarySnapshotRow::from_row(const db::Row& r) {
    return fields::decode_strict<KoboLibrarySnapshotRow>(r);
}

KoboSnapshotBookRow KoboSnapshotBookRow::from_row(const db::Row& r) {
    return fields::decode_strict<KoboSnapshotBookRow>(r);
}

namespace kobo_snapshot {

// There is no offset: the page moves on only because mark_books_synced takes its books out of the
// synced = 0 rows. Until that is called, the same page comes back.
std::vector<KoboSnapshotBookRow> find_unsynced_books(db::Connection& c, std::string_view snapshot_id,
                                                     std::int64_t limit) {
    return c.fetch_all<KoboSnapshotBookRow>(
        "SELECT * FROM kobo_snapshot_book WHERE snapshot_id = ? AND synced = 0 ORDER BY book_id LIMIT ?", snapshot_id,
        limit);
}

// All ids go into one statement with a placeholder each, so callers with long lists should split
// them, as mark_unchanged_synced_after does.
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

namespace {

// The books of the scope (the books on the shelves, or the books named) that a device can read;
// one statement for both, so that the sync and what puts books on the shelf judge alike.
enum class Scope { Shelves, Books };
// Only the book's first file decides, the one with the lowest id among those with is_book = 1. A
// book whose first file is neither EPUB nor CBX stays out even if a later one is an EPUB, and a
// book with no such file drops out through the join. A CBX also needs conversion switched on and a
// known size within the limit: with a limit of 50000, a file of 50000 KB passes, while one of
// 50001 KB or of unknown size does not.
std::vector<std::int64_t> device_readable(db::Connection& c, std::int64_t user_id, Scope scope,
                                          std::span<const std::int64_t> ids, bool all_libraries, bool convert_cbx,
                                          std::int64_t cbx_limit_kb) {
    if (ids.empty()) return {};
    // DISTINCT is for the shelf scope, where a book on two of the shelves would otherwise come out
    // twice. A NULL in deleted counts as not deleted.
    std::string sql = expand_placeholders(
        std::string(scope == Scope::Shelves ? "SELECT DISTINCT b.id FROM book_shelf_mapping bsm JOIN book b ON b.id = "
                                              "bsm.book_id"
                                            : "SELECT b.id FROM book b") +
            " JOIN book_file bf ON bf.id = ( SELECT id FROM book_file WHERE book_id = b.id AND is_book = 1 ORDER BY id "
            "LIMIT 1 ) WHERE " +
            (scope == Scope::Shelves ? "bsm.shelf_id" : "b.id") +
            " IN ({placeholders}) AND COALESCE(b.deleted, 0) = 0 AND ( bf.book_type = 'EPUB' OR (bf.book_type = 'CBX' "
            "AND ? = 1 AND bf.file_size_kb IS NOT NULL AND bf.file_size_kb <= ?) )",
        ids.size());
    if (!all_libraries) {
        sql += " AND EXISTS (SELECT 1 FROM user_library_mapping ulm WHERE ulm.library_id = b.library_id AND "
               "ulm.user_id = ?)";
    }
    sql += " ORDER BY b.id";
    auto st = c.prepare(sql);
    // Values bind in the order their placeholders stand in the SQL: the ids, the conversion
    // switch, the size limit, then the user. The user's placeholder exists only when the library
    // condition was added, so both tests of all_libraries must stay in step.
    int index = 0;
    for (const std::int64_t id : ids) st->bind_integer(++index, id);
    st->bind_integer(++index, convert_cbx ? 1 : 0);
    st->bind_integer(++index, cbx_limit_kb);
    if (!all_libraries) st->bind_integer(++index, user_id);
    std::vector<std::int64_t> out;
    while (st->step()) out.push_back(st->row().get<std::int64_t>(0));
    return out;
}

}  // namespace

std::vector<std::int64_t> find_kobo_shelf_books(db::Connection& c, std::int64_t user_id,
                                                std::span<const std::int64_t> shelf_ids, bool all_libraries,
                                                bool convert_cbx, std::int64_t cbx_limit_kb) {
    return device_readable(c, user_id, Scope::Shelves, shelf_ids, all_libraries, convert_cbx, cbx_limit_kb);
}

std::vector<std::int64_t> find_device_readable_books(db::Connection& c, std::int64_t user_id,
                                                     std::span<const std::int64_t> book_ids, bool all_libraries,
                                                     bool convert_cbx, std::int64_t cbx_limit_kb) {
    // Sorting brings equal ids together so that unique can drop them; 5, 3, 5 becomes 3, 5 and
    // takes two placeholders instead of three.
    std::vector<std::int64_t> ids(book_ids.begin(), book_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return device_readable(c, user_id, Scope::Books, ids, all_libraries, convert_cbx, cbx_limit_kb);
}

// Both the id and its owner must match, so a snapshot id that belongs to another user finds
// nothing.
std::optional<KoboLibrarySnapshotRow> find_snapshot(db::Connection& c, std::string_view id, std::int64_t user_id) {
    return c.fetch_optional<KoboLibrarySnapshotRow>("SELECT * FROM kobo_library_snapshot WHERE id = ? AND user_id = ?",
                                                    id, user_id);
}

namespace {

// Snapshot books go in 400 per statement.
constexpr std::size_t kSnapshotChunk = 400;

}  // namespace

// Only books whose row is still there go in: OR IGNORE passes over a repeated id, not over a
// book that is gone, whose row the foreign key would refuse; nor into a snapshot pruned while
// it was being filled.
void insert_snapshot_books(db::Connection& c, std::string_view snapshot_id, std::span<const std::int64_t> ids) {
    // 900 ids go in as chunks of 400, 400 and 100. Each row also copies the book's
    // metadata_updated_at as it is now, and that copy is what the next snapshot is compared with
    // to see whether the book changed.
    for (std::size_t at = 0; at < ids.size(); at += kSnapshotChunk) {
        const auto chunk = ids.subspan(at, std::min(kSnapshotChunk, ids.size() - at));
        auto st = c.prepare(expand_placeholders(
            "INSERT OR IGNORE INTO kobo_snapshot_book (snapshot_id, book_id, metadata_updated_at) SELECT ?1, id, "
            "metadata_updated_at FROM book WHERE EXISTS (SELECT 1 FROM kobo_library_snapshot WHERE id = ?1) AND id IN "
            "({placeholders})",
            chunk.size()));
        st->bind_text(1, snapshot_id);
        // ?1 stands twice in the statement but is bound once, and the id placeholders are numbered
        // on from 2.
        int index = 1;
        for (const std::int64_t id : chunk) st->bind_integer(++index, id);
        while (st->step()) {
        }
    }
}

KoboLibrarySnapshotRow create_snapshot_row(db::Connection& c, std::string_view id, std::int64_t user_id,
                                           std::optional<std::string_view> device) {
    // datetime('now') has a resolution of one second, so two snapshots can share a created_date;
    // snapshots_to_prune orders such ties by rowid.
    c.execute("INSERT INTO kobo_library_snapshot (id, user_id, created_date, device) VALUES (?, ?, datetime('now'), ?)",
              id, user_id, device);
    auto row = c.fetch_optional<KoboLibrarySnapshotRow>("SELECT * FROM kobo_library_snapshot WHERE id = ?", id);
    if (!row) throw ApiError::internal("Failed to create snapshot");
    return std::move(*row);
}

KoboLibrarySnapshotRow create_snapshot(db::Connection& c, std::string_view id, std::int64_t user_id,
                                       std::span<const std::int64_t> book_ids) {
    // The row has to come first, because insert_snapshot_books adds nothing under an id that has
    // no snapshot row.
    auto row = create_snapshot_row(c, id, user_id);
    insert_snapshot_books(c, id, book_ids);
    return row;
}

// Does the work of mark_unchanged_synced in steps, so that no single call has to cover the whole
// shelf. The caller starts below the smallest book id and passes each returned id back as
// after_book_id until nullopt says that no unchanged book is left. With a limit of 1000 and 1500
// unchanged books, the first call returns the 1000th id, the second the 1500th, and the third
// nullopt.
std::optional<std::int64_t> mark_unchanged_synced_after(db::Connection& c, std::string_view current,
                                                        std::string_view previous, std::int64_t after_book_id,
                                                        std::int64_t limit) {
    // In SQL, NULL = NULL is not true, so two missing stamps need their own condition to count as
    // unchanged.
    const auto ids = c.fetch_all<std::int64_t>(
        "SELECT curr.book_id FROM kobo_snapshot_book curr JOIN kobo_snapshot_book prev ON prev.snapshot_id = ? AND "
        "prev.book_id = curr.book_id WHERE curr.snapshot_id = ? AND curr.synced = 0 AND curr.book_id > ? AND (curr.metadata_updated_at = "
        "prev.metadata_updated_at OR (curr.metadata_updated_at IS NULL AND prev.metadata_updated_at IS NULL)) ORDER BY "
        "curr.book_id LIMIT ?",
        previous, current, after_book_id, limit);
    if (ids.empty()) return std::nullopt;
    for (std::size_t at = 0; at < ids.size(); at += kSnapshotChunk) {
        mark_books_synced(c, current, std::span(ids).subspan(at, std::min(kSnapshotChunk, ids.size() - at)));
    }
    // The query orders by book_id, so the last id is the highest one handled and the next step can
    // continue after it.
    return ids.back();
}

// Books that are the same in both snapshots need no sending; flagging them here leaves only new
// and differing books for the queries that ask for synced = 0.
void mark_unchanged_synced(db::Connection& c, std::string_view current, std::string_view previous) {
    c.execute(
        "UPDATE kobo_snapshot_book SET synced = 1 WHERE snapshot_id = ? AND book_id IN ( SELECT curr.book_id FROM "
        "kobo_snapshot_book curr JOIN kobo_snapshot_book prev ON curr.book_id = prev.book_id WHERE "
        "curr.snapshot_id = ? AND prev.snapshot_id = ? AND (curr.metadata_updated_at = prev.metadata_updated_at "
        "OR (curr.metadata_updated_at IS NULL AND prev.metadata_updated_at IS NULL)) )",
        current, current, previous);
}

std::vector<std::int64_t> find_added_books(db::Connection& c, std::string_view current, std::string_view previous,
                                           std::int64_t limit) {
    // The left join leaves o.id NULL where the previous snapshot has no row for the book, and that
    // is what makes it an added one.
    return c.fetch_all<std::int64_t>(
        "SELECT n.book_id FROM kobo_snapshot_book n LEFT JOIN kobo_snapshot_book o ON o.snapshot_id = ? AND "
        "o.book_id = n.book_id WHERE n.snapshot_id = ? AND n.synced = 0 AND o.id IS NULL ORDER BY n.book_id LIMIT ?",
        previous, current, limit);
}

// A stamp that differs counts as a change, and so does a stamp where the previous snapshot had
// none. The second case is spelled out because <> against NULL is never true.
std::vector<std::int64_t> find_changed_books(db::Connection& c, std::string_view current, std::string_view previous,
                                             std::int64_t limit) {
    return c.fetch_all<std::int64_t>(
        "SELECT curr.book_id FROM kobo_snapshot_book curr JOIN kobo_snapshot_book prev ON curr.book_id = "
        "prev.book_id WHERE curr.snapshot_id = ? AND prev.snapshot_id = ? AND curr.synced = 0 AND ( "
        "(curr.metadata_updated_at <> prev.metadata_updated_at AND curr.metadata_updated_at IS NOT NULL "
        "AND prev.metadata_updated_at IS NOT NULL) OR (curr.metadata_updated_at IS NOT NULL AND "
        "prev.metadata_updated_at IS NULL) ) ORDER BY curr.book_id LIMIT ?",
        current, previous, limit);
}

std::vector<std::int64_t> find_removed_books(db::Connection& c, std::string_view current, std::string_view previous,
                                             std::int64_t limit) {
    // A book deleted for good has no row in `previous` any more, only its record of removal.
    return c.fetch_all<std::int64_t>(
        "SELECT book_id FROM ( SELECT o.book_id FROM kobo_snapshot_book o LEFT JOIN kobo_snapshot_book n ON "
        "n.snapshot_id = ? AND n.book_id = o.book_id WHERE o.snapshot_id = ? AND n.id IS NULL UNION SELECT r.book_id "
        "FROM kobo_snapshot_removed_book r WHERE r.snapshot_id = ? ) WHERE book_id NOT IN ( SELECT book_id_synced FROM "
        "kobo_removed_books_tracking WHERE snapshot_id = ? ) ORDER BY book_id LIMIT ?",
        current, previous, previous, current, limit);
}

// OR IGNORE lets a page be recorded again without failing.
void track_removed_books(db::Connection& c, std::string_view current, std::int64_t user_id,
                         std::span<const std::int64_t> book_ids) {
    for (const std::int64_t id : book_ids) {
        c.execute(
            "INSERT OR IGNORE INTO kobo_removed_books_tracking (snapshot_id, user_id, book_id_synced) VALUES (?, ?, ?)",
            current, user_id, id);
    }
}

// Returns the ids only; deleting them is the work of drop_snapshot_part. The current and previous
// snapshots are never returned, whatever their place in their group.
std::vector<std::string> snapshots_to_prune(db::Connection& c, std::int64_t user_id, std::string_view current,
                                            std::optional<std::string_view> previous, const SnapshotsKept& kept) {
    // The same id twice when there is no previous one: it names no other snapshot then. The
    // user's restore announcement is no device's snapshot: it stays, and counts in no share.
    const std::string_view last = previous.value_or(current);
    const std::string announcement = restore_announcement_id(user_id);
    // Within a group, newest first (the rowid breaks ties of one second); groups of devices by
    // their newest snapshot. The new sync's own group counts its new snapshot, so it ranks first.
    return c.fetch_all<std::string>(
        "WITH ranked AS ( SELECT id, device, ROW_NUMBER() OVER (PARTITION BY device ORDER BY created_date DESC, rowid "
        "DESC) AS place, MAX(rowid) OVER (PARTITION BY device) AS latest FROM kobo_library_snapshot WHERE user_id = ?1 "
        "AND id != ?7 ), groups AS ( SELECT device, ROW_NUMBER() OVER (ORDER BY latest DESC) AS rank FROM ( SELECT DISTINCT device, "
        "latest FROM ranked WHERE device IS NOT NULL ) ) SELECT r.id FROM ranked r LEFT JOIN groups g ON g.device = "
        "r.device WHERE r.id NOT IN (?2, ?3) AND NOT ( (r.device IS NULL AND r.place <= ?4 + (CASE WHEN ?5 IS NULL "
        "THEN 1 ELSE 0 END)) OR (r.device IS NOT NULL AND r.device = ?5 AND r.place <= 2) OR (r.device IS NOT NULL "
        "AND r.device IS NOT ?5 AND r.place <= 2 AND g.rank <= ?6) )",
        user_id, current, last, kept.deviceless, kept.device, kept.devices, announcement);
}

// Each call deletes at most limit rows from one table and returns false, so the caller repeats it
// until it returns true. With 900 books, a limit of 400 and nothing else attached, three calls
// delete 400, 400 and 100 rows, and the fourth removes the snapshot itself. The limit must be
// above zero: with 0 no part would lose a row and the snapshot's own row would go at once.
bool drop_snapshot_part(db::Connection& c, std::string_view id, std::int64_t limit) {
    // The snapshot's own row goes last, once what hangs on it is gone: the cascade of a
    // whole snapshot at once would be one statement as long as the shelf.
    // Each table with the column that tells its rows of one snapshot apart.
    static constexpr std::pair<std::string_view, std::string_view> kParts[] = {
        {"kobo_snapshot_book", "id"}, {"kobo_snapshot_removed_book", "book_id"}, {"kobo_removed_books_tracking", "id"},
        {"kobo_snapshot_tag", "tag_id"}};
    for (const auto& [table, key] : kParts) {
        // Table and column names cannot be bound as values, so they are formatted in; they come
        // from the fixed list above, while the id and the limit are bound.
        const std::string sql = fmt::format(
            "DELETE FROM {0} WHERE snapshot_id = ?1 AND {1} IN (SELECT {1} FROM {0} WHERE snapshot_id = ?1 LIMIT ?2)",
            table, key);
        if (c.execute(sql, id, limit) > 0) return false;
    }
    c.execute("DELETE FROM kobo_library_snapshot WHERE id = ?", id);
    return true;
}

// The removal and tag records only track progress within one sync, so they go when it ends. The
// book rows of the current snapshot stay, as do its records of books deleted for good, because the
// next sync reads them as its previous snapshot. For that reason previous must not be the same id
// as current.
void finish_sync(db::Connection& c, std::optional<std::string_view> previous, std::string_view current) {
    if (previous) c.execute("DELETE FROM kobo_library_snapshot WHERE id = ?", *previous);
    c.execute("DELETE FROM kobo_removed_books_tracking WHERE snapshot_id = ?", current);
    c.execute("DELETE FROM kobo_snapshot_tag WHERE snapshot_id = ?", current);
}

// The list lasts only until finish_sync clears it, and comes in no set order.
std::vector<std::string> find_sent_tags(db::Connection& c, std::string_view snapshot_id) {
    return c.fetch_all<std::string>("SELECT tag_id FROM kobo_snapshot_tag WHERE snapshot_id = ?", snapshot_id);
}

void mark_tags_sent(db::Connection& c, std::string_view snapshot_id, std::span<const std::string> tag_ids) {
    // Nothing is written under a snapshot another sync pruned meanwhile.
    for (const auto& id : tag_ids) {
        c.execute("INSERT OR IGNORE INTO kobo_snapshot_tag (snapshot_id, tag_id) SELECT ?1, ?2 "
                  "WHERE EXISTS (SELECT 1 FROM kobo_library_snapshot WHERE id = ?1)",
                  snapshot_id, id);
    }
}

std::vector<DeviceSnapshot> device_snapshots(db::Connection& c) {
    std::vector<DeviceSnapshot> out;
    // The catalogue read here may have an older schema. Naming a missing table or column would
    // make the statement fail, so both are looked up first.
    const bool with_removals = c.fetch_optional<std::int64_t>(
                                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kobo_snapshot_removed_book'")
                                   .has_value();
    const bool with_devices =
        c.fetch_optional<std::int64_t>("SELECT 1 FROM pragma_table_info('kobo_library_snapshot') WHERE name = 'device'")
            .has_value();
    // A catalogue without the device column gives NULL in its place, so the tuple has the same
    // five fields either way. The join supplies the username that carry_device_snapshots checks,
    // and leaves out snapshots whose user has no row.
    auto snapshots = c.fetch_all<std::tuple<std::string, std::int64_t, std::string, std::string, std::optional<std::string>>>(
        std::string("SELECT s.id, s.user_id, u.username, s.created_date, ") + (with_devices ? "s.device" : "NULL") +
        " FROM kobo_library_snapshot s JOIN users u ON u.id = s.user_id ORDER BY s.id");
    for (auto& [id, user_id, username, created, device] : snapshots) {
        DeviceSnapshot snapshot{std::move(id), user_id, std::move(username), std::move(created), {}, {}, true, std::move(device)};
        // A damaged page under one snapshot's rows leaves the device known, if not its books.
        try {
            snapshot.books = c.fetch_all<DeviceSnapshot::Book>(
                "SELECT book_id, synced, metadata_updated_at FROM kobo_snapshot_book WHERE snapshot_id = ? ORDER BY book_id",
                snapshot.id);
            // A catalogue of an older version, not started since, has no removals recorded.
            if (with_removals) {
                snapshot.removed = c.fetch_all<std::int64_t>(
                    "SELECT book_id FROM kobo_snapshot_removed_book WHERE snapshot_id = ? ORDER BY book_id", snapshot.id);
            }
        } catch (const DatabaseError&) {
            // The failure may come after the books were read but before the removals, so both
            // lists are emptied rather than left half filled. The whole flag then tells this
            // snapshot from one that really has no books.
            snapshot.books.clear();
            snapshot.removed.clear();
            snapshot.whole = false;
        }
        out.push_back(std::move(snapshot));
    }
    return out;
}

void carry_device_snapshots(db::Connection& c, const std::vector<DeviceSnapshot>& snapshots) {
    for (const auto& s : snapshots) {
        // Only for the same user: an id the restored catalogue gives another name is not theirs.
        const auto user = c.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? AND username = ?", s.user_id,
                                                         s.username);
        if (!user) continue;
        // The restored catalogue may hold an older snapshot under the same id. It is deleted
        // first, so that its rows do not mix with the carried ones and the insert does not meet an
        // existing id.
        c.execute("DELETE FROM kobo_library_snapshot WHERE id = ?", s.id);
        c.execute("INSERT INTO kobo_library_snapshot (id, user_id, created_date, device) VALUES (?, ?, ?, ?)", s.id,
                  s.user_id, s.created_date, s.device);
        for (const auto& [book_id, synced, metadata_updated_at] : s.books) {
            // A book the restored catalogue still has keeps its synced flag and its old stamp, so
            // a later comparison can see that its metadata differs. One it lacks becomes a removal
            // record instead: if the snapshot held books 4 and 9 and only 4 was restored, 9 is
            // what find_removed_books later reports.
            const bool kept = c.fetch_optional<std::int64_t>("SELECT id FROM book WHERE id = ?", book_id).has_value();
            if (kept) {
                c.execute("INSERT OR IGNORE INTO kobo_snapshot_book (snapshot_id, book_id, synced, metadata_updated_at) "
                          "VALUES (?, ?, ?, ?)",
                          s.id, book_id, synced, metadata_updated_at);
            } else {
                c.execute("INSERT OR IGNORE INTO kobo_snapshot_removed_book (snapshot_id, book_id) VALUES (?, ?)", s.id,
                          book_id);
            }
        }
        for (const std::int64_t book_id : s.removed) {
            c.execute("INSERT OR IGNORE INTO kobo_snapshot_removed_book (snapshot_id, book_id) VALUES (?, ?)", s.id, book_id);
        }
    }
}

void announce_missing_books(db::Connection& c, std::optional<std::string_view> snapshot_id,
                            std::span<const std::int64_t> book_ids) {
    // Without a snapshot id the books are recorded under every snapshot in the catalogue, whoever
    // owns it.
    const auto snapshots = snapshot_id ? std::vector<std::string>{std::string(*snapshot_id)}
                                       : c.fetch_all<std::string>("SELECT id FROM kobo_library_snapshot ORDER BY id");
    for (const std::int64_t book_id : book_ids) {
        // A book that is in the catalogue is passed over, so the list given may hold more than the
        // missing ones.
        if (c.fetch_optional<std::int64_t>("SELECT id FROM book WHERE id = ?", book_id)) continue;
        for (const auto& snapshot : snapshots) {
            c.execute("INSERT OR IGNORE INTO kobo_snapshot_removed_book (snapshot_id, book_id) VALUES (?, ?)", snapshot,
                      book_id);
        }
    }
}

namespace {
constexpr std::string_view kRestoreAnnouncement = "restored-removals-of-user-";
}  // namespace

// The id is derived from the user alone, for example restored-removals-of-user-7, so each user has
// at most one announcement and it can be found again without storing its id.
std::string restore_announcement_id(std::int64_t user_id) {
    return fmt::format("{}{}", kRestoreAnnouncement, user_id);
}

// Goes by the prefix only, so it answers without the database and does not tell whether such a
// snapshot exists.
bool is_restore_announcement(std::string_view snapshot_id) { return snapshot_id.starts_with(kRestoreAnnouncement); }

std::optional<KoboLibrarySnapshotRow> find_restore_announcement(db::Connection& c, std::int64_t user_id) {
    return find_snapshot(c, restore_announcement_id(user_id), user_id);
}

void announce_restore_removals(db::Connection& c, std::span<const std::int64_t> book_ids) {
    // A user counts as a Kobo user with any one of settings, a bound device or a snapshot.
    // Selecting from users drops ids that no longer have a user row.
    const auto users = c.fetch_all<std::int64_t>(
        "SELECT id FROM users WHERE id IN (SELECT user_id FROM kobo_user_settings UNION SELECT user_id FROM kobo_device "
        "UNION SELECT user_id FROM kobo_library_snapshot) ORDER BY id");
    for (const std::int64_t user : users) {
        const std::string id = restore_announcement_id(user);
        // The snapshot row must exist before removals are recorded under it. After an earlier
        // restore it is already there: OR IGNORE then keeps it with its date, and the new removals
        // join the ones it holds.
        c.execute("INSERT OR IGNORE INTO kobo_library_snapshot (id, user_id, created_date) VALUES (?, ?, datetime('now'))",
                  id, user);
        announce_missing_books(c, id, book_ids);
    }
}

}  // namespace kobo_snapshot
}  // namespace folioark::core::repository
