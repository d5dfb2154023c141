/*
 * Ties stored objects to their catalogue records: writes new versions, switches records to them
 * and removes what is left over. put_recorded writes the bytes under a key from
 * key_for_new_object, then record_versions decides in one transaction whether owner and source
 * still stand, and either records the versions or has them removed. Versions replaced by a
 * recording go to remove_released, which syncs the catalogue before deleting. The order is object
 * first, record second, deletion last; changing it could leave a record naming bytes that are not
 * there. Reads go through the record, and adopt_unrecorded makes one for an object without it.
 */
#include "core/blob/recorded_object.hpp"
#include "core/blob/sweep_rule.hpp"

#include "core/blob/object_key.hpp"
#include "core/blob/stored_check.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/custom_font.hpp"
#include "core/repository/stored_object.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <stdexcept>

namespace folioark::core::blob {

// The lambda may hold key by reference because key is the coroutine's own parameter and lives in
// its frame until the read has been awaited.
Task<std::optional<StoredRecord>> find_record(const db::Database& db, std::string key) {
    co_return co_await db.read([&key](db::Connection& c) { return repository::stored_object::find(c, key); });
}

// Without a record the name itself is the answer: that is the key of an object stored in place,
// before any version was recorded for it. The result does not say whether an object exists there.
Task<std::string> served_key(const db::Database& db, std::string name) {
    if (auto record = co_await find_record(db, name)) co_return std::move(record->key);
    co_return name;
}

namespace {

constexpr std::string_view kRecordedTarget = "folioark_core::blob";

// book_id matters for a book file alone; owner_exists does not look at it for the other owners.
RecordingCheck owned_by(RecordingCheck::Owner owner, std::int64_t id, std::int64_t book_id = 0) {
    RecordingCheck check;
    check.owner = owner;
    check.owner_id = id;
    check.book_id = book_id;
    return check;
}

}  // namespace

RecordingCheck RecordingCheck::created() { return {}; }
RecordingCheck RecordingCheck::book(std::int64_t book_id) { return owned_by(Owner::Book, book_id); }
RecordingCheck RecordingCheck::author(std::int64_t author_id) { return owned_by(Owner::Author, author_id); }
RecordingCheck RecordingCheck::font(std::int64_t font_id) { return owned_by(Owner::Font, font_id); }
RecordingCheck RecordingCheck::book_file(std::int64_t book_id, std::int64_t book_file_id) {
    return owned_by(Owner::BookFile, book_file_id, book_id);
}

// The meaning of the ids depends on the kind: owner_id is a book for pictures and sidecars, an
// author or a font for theirs, and second is the file id that only the sidecar kinds use. An icon
// has no owner row, so its check passes owner_exists at once.
RecordingCheck RecordingCheck::of_kind(ObjectKind kind, std::int64_t owner_id, std::int64_t second) {
    switch (kind) {
        case ObjectKind::Cover:
        case ObjectKind::AudiobookCover:
        case ObjectKind::Thumbnail:
        case ObjectKind::AudiobookThumbnail: return book(owner_id);
        case ObjectKind::AuthorPhoto:
        case ObjectKind::AuthorThumbnail: return author(owner_id);
        case ObjectKind::Sidecar:
        case ObjectKind::SidecarCover: return book_file(owner_id, second);
        case ObjectKind::Font: return font(owner_id);
        case ObjectKind::Icon: return created();
        case ObjectKind::Payload:
        case ObjectKind::Bookdrop: break;
    }
    // Reached for the two kinds that break out of the switch. Throwing stops a caller from giving
    // them a stored_object record beside the row that already names them.
    throw std::logic_error("payloads and bookdrop files are recorded by their own rows");
}

RecordingCheck RecordingCheck::of_source(std::string name, std::string sha256) {
    return created().made_from(std::move(name), std::move(sha256));
}

// Callable on a temporary or a moved check only, so it can be chained, as in
// book(7).made_from(name, sha256). Setting source_name is what turns the source comparison on in
// record_versions.
RecordingCheck RecordingCheck::made_from(std::string name, std::string sha256) && {
    source_name = std::move(name);
    source_sha256 = std::move(sha256);
    return std::move(*this);
}

namespace {

bool owner_exists(db::Connection& c, const RecordingCheck& check) {
    using Owner = RecordingCheck::Owner;
    switch (check.owner) {
        case Owner::None: return true;
        // A book in the trash still owns its objects: only its purge removes them.
        case Owner::Book: return repository::book::find_by_id_including_deleted(c, check.owner_id).has_value();
        case Owner::Author: return repository::author::find_by_id(c, check.owner_id).has_value();
        case Owner::Font: return repository::custom_font::find_by_id(c, check.owner_id).has_value();
        case Owner::BookFile: {
            const auto file = repository::book_file::find_by_id(c, check.owner_id);
            // A file that now belongs to another book counts as gone. A sidecar key carries both
            // ids, so "sidecars/3/12.metadata.json" would be wrong once file 12 stands under book
            // 4.
            return file && file->book_id == check.book_id;
        }
    }
    return false;
}

// Compares ASCII letters without regard to case, so "AB12" and "ab12" are the same digest
// whichever way a side wrote it.
bool same_hex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The objects must already be written when this is called. Either all the records are put and rows
// runs with them, or none is and every object in records is handed on for removal; the return
// value tells which.
Task<Recording> record_versions(const db::Database& db, const BlobStore& store, std::vector<StoredRecord> records,
                                RecordingCheck check, std::function<void(db::Connection&)> rows) {
    struct Outcome {
        Recording recording = Recording::Recorded;
        // The versions written for this recording, when it records nothing.
        std::vector<std::string> unserved;
        // The earlier versions the recording released.
        std::vector<std::string> released;
    };
    // The checks and the writes share one transaction, so an owner cannot be deleted or a source
    // replaced between the look and the recording. Store deletions wait until it has ended: they
    // cannot be rolled back with it.
    auto outcome = co_await db.transaction([&](db::Connection& c) {
        Outcome out;
        if (!owner_exists(c, check)) {
            out.recording = Recording::OwnerGone;
        } else if (check.source_name) {
            // A source whose record has disappeared is treated like one with other bytes: what was
            // made from it is out of date.
            const auto source = repository::stored_object::find(c, *check.source_name);
            if (!source || !same_hex(source->sha256, check.source_sha256)) out.recording = Recording::SourceChanged;
        }
        // The caller's own condition is asked last, and only while nothing has failed yet, so it
        // can count on the owner being there.
        if (out.recording == Recording::Recorded && check.still_holds && !check.still_holds(c)) {
            out.recording = Recording::SourceChanged;
        }
        if (out.recording == Recording::Recorded) {
            // Returns the keys the records named until now; their objects are no longer served and
            // are deleted after the commit. rows runs on the same connection, so the caller's
            // changes join this transaction.
            out.released = repository::stored_object::put_all_replacing(c, records);
            if (rows) rows(c);
            return out;
        }
        // Each version went under a fresh key of its own for this recording alone: nothing else
        // names it.
        for (const auto& record : records) out.unserved.push_back(record.key);
        return out;
    });
    // Empty after a successful recording, so this loop and the released branch below do not both
    // have work in one call.
    for (auto& key : outcome.unserved) {
        co_await remove_unclaimed_object(store, std::move(key),
                                         outcome.recording == Recording::OwnerGone ? "version of a deleted owner"
                                                                                   : "version of a replaced source");
    }
    // Skipped when nothing was replaced, as with a first version, which spares the full sync.
    if (!outcome.released.empty()) {
        auto removing = remove_released(db, store, std::move(outcome.released));
        co_await std::move(removing);
    }
    co_return outcome.recording;
}

// Without the sync a power loss could undo the commit that released these versions after their
// objects were deleted, and the restored record would name a missing object. Failures are logged
// or dropped rather than thrown, since the new versions are already recorded.
Task<void> remove_released(const db::Database& db, const BlobStore& store, std::vector<std::string> keys) {
    // A write committed with the full sync syncs the journal, and with it every commit before.
    // It must change a page (SQLite writes nothing for a value set to itself): a tick more of the
    // version clock, which only ever counts up, changes nothing a copy is judged by.
    auto syncing = db.write([](db::Connection& c) {
        // This setting belongs to the connection and would outlast this write, slowing later
        // commits on it; the guard below puts NORMAL back on an exception too.
        c.execute("PRAGMA synchronous = FULL");
        struct Normal {
            db::Connection& c;
            ~Normal() {
                // An exception leaving a destructor ends the process, so a failed restore is
                // swallowed.
                try {
                    c.execute("PRAGMA synchronous = NORMAL");
                } catch (...) {
                }
            }
        } normal{c};
        c.execute("UPDATE version_clock SET tick = tick + 1 WHERE id = 1");
    });
    // If the sync fails, not one object is deleted: the catalogue on disk may still name the old
    // versions.
    if (const auto failure = co_await runtime::failure_of(std::move(syncing))) {
        log::warn(kRecordedTarget, "Could not sync the catalogue before deleting versions no backup names; the next "
                  "collection takes them",
                  {{"count", static_cast<std::int64_t>(keys.size())}, {"error", runtime::error_text(failure)}});
        co_return;
    }
    std::vector<std::string> gone;
    for (auto& key : keys) {
        std::optional<std::string> refused;
        try {
            auto deleting = store.delete_if_exists(key);
            co_await std::move(deleting);
        } catch (const std::exception& e) {
            refused = e.what();
        }
        if (refused) {
            log::warn(kRecordedTarget, "Could not delete a version no backup names; the next collection takes it",
                      {{"key", key}, {"error", *refused}});
            // One refused deletion does not stop the others. The key stays out of gone, so its
            // retirement is kept and can be tried again.
            continue;
        }
        gone.push_back(std::move(key));
    }
    if (gone.empty()) co_return;
    // Forgets only the keys whose deletion went through. Forgetting before deleting would lose
    // track of an object if the process stopped in between.
    auto forgetting = db.write([&gone](db::Connection& c) { repository::stored_object::forget_retired(c, gone); });
    // A retirement left behind names nothing: the next collection finds its object gone.
    co_await runtime::failure_of(std::move(forgetting));
}

// Returns nothing when the owner is gone or the source has changed; by then record_versions has
// handed the new object on for removal. A failed write throws before any record is touched, so the
// earlier version stays served.
Task<std::optional<StoredRecord>> put_recorded(const db::Database& db, const BlobStore& store, std::string key,
                                               std::string bytes, std::optional<std::string> content_type,
                                               std::string what, RecordingCheck check,
                                               std::optional<std::string> source_sha256) {
    // Written beside the version its record names until the record switches to it; a write in
    // flight until then.
    const std::string version = key_for_new_object(key);
    // Kept in a named local so that it lives to the end of the coroutine and spans both the put
    // and the recording.
    const auto in_flight = note_write(version);
    auto put = put_bytes_verified(store, version, std::move(bytes), std::move(content_type), std::move(what));
    StoredRecord record = co_await std::move(put);
    record.source_sha256 = std::move(source_sha256);
    // A copy goes into the list, because the list is moved away and record is still needed for the
    // return value.
    std::vector<StoredRecord> records{record};
    auto recording = record_versions(db, store, std::move(records), std::move(check));
    if (co_await std::move(recording) != Recording::Recorded) co_return std::nullopt;
    co_return record;
}

Task<std::optional<std::string>> read_if_present(const BlobStore& store, const StoredRecord& record) {
    try {
        co_return co_await store.get_bytes(record);
    } catch (const ApiError& e) {
        // Only a missing object becomes an empty result. Any other error goes on to the caller,
        // who would otherwise take a store that is down for an object that is absent.
        if (e.kind() != ApiErrorKind::NotFound) throw;
    }
    co_return std::nullopt;
}

// Takes an object found under the plain name into the catalogue as it is, without writing it
// again: the record's key is the name itself, not a version key. Nothing is recorded unless accept
// agrees to the bytes.
Task<std::optional<std::string>> adopt_unrecorded(const db::Database& db, const BlobStore& store, std::string key,
                                                  std::uint64_t limit,
                                                  std::function<Task<bool>(std::string_view)> accept,
                                                  std::optional<std::string> source_sha256) {
    std::optional<std::string> bytes;
    try {
        bytes = co_await Unrecorded::get_bytes(store, key, limit);
    } catch (const ApiError& e) {
        if (e.kind() != ApiErrorKind::NotFound) throw;
    }
    if (!bytes) co_return std::nullopt;
    // accept gets a view into bytes, which lives in this frame and is not changed until the check
    // has been awaited.
    auto checking = accept(*bytes);
    if (!co_await std::move(checking)) co_return std::nullopt;
    // Size and digest come from the very bytes accept has seen, so later reads are held to exactly
    // that content.
    StoredRecord record{key, bytes->size(), crypto::to_hex(crypto::sha256(*bytes)), std::nullopt, std::move(source_sha256)};
    co_await db.write([&record](db::Connection& c) { repository::stored_object::put(c, record); });
    co_return bytes;
}

Task<std::optional<std::string>> adopt_unrecorded(const db::Database& db, const BlobStore& store, std::string key,
                                                  std::uint64_t limit,
                                                  std::function<bool(std::string_view)> accept,
                                                  std::optional<std::string> source_sha256) {
    // Capturing accept by reference is sound only because the adoption is awaited below, while
    // this frame still exists. The wrapper's exact type picks the overload above, so the call does
    // not come back here.
    std::function<Task<bool>(std::string_view)> checked = [&accept](std::string_view data) -> Task<bool> {
        co_return accept(data);
    };
    auto adopting = adopt_unrecorded(db, store, std::move(key), limit, std::move(checked), std::move(source_sha256));
    co_return co_await std::move(adopting);
}

// Nothing means either no record or a recorded object that is missing; the two look alike to the
// caller. Unlike served_key, it does not fall back to the plain name.
Task<std::optional<std::string>> read_recorded(const db::Database& db, const BlobStore& store, std::string key) {
    const auto record = co_await find_record(db, std::move(key));
    if (!record) co_return std::nullopt;
    co_return co_await read_if_present(store, *record);
}

}  // namespace folioark::core::blob
