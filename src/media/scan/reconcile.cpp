#include "media/scan/reconcile.hpp"

#include "core/blob/entity_tag.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_file_missing.hpp"
#include "core/repository/payload_write_pending.hpp"
#include "core/repository/stored_object.hpp"
#include "core/repository/write_back_pending.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <tuple>
#include <unordered_set>

namespace folioark::media::scan {
namespace {

namespace book_repo = core::repository::book;
namespace file_repo = core::repository::book_file;
namespace book_missing_repo = core::repository::book_file_missing;
using core::ApiError;
using file_repo::LibraryFileRow;

constexpr std::string_view kReconcileTarget = "folioark_media::scan";

using core::error_text;

std::string payload_key(const LibraryFileRow& row) {
    return core::blob::payload_key_of(row);
}

// The listed object a row names: under the key it recorded, and only there (a payload renamed
// by hand is not the row's, whose downloads would find nothing under its key); for a row of an
// older build that recorded no key, under the file's ids (the key it was written under may
// carry another extension than its file name gives).
const ListedObject* listed_object_of(const BookObjectListing& listing, const LibraryFileRow& row) {
    const std::string key = payload_key(row);
    if (const auto found = listing.keys.find(key); found != listing.keys.end()) return &found->second;
    if (row.object_key) return nullptr;
    const auto found = listing.objects.find({row.book_id, row.id});
    return found == listing.objects.end() ? nullptr : &found->second;
}

// What a listing says of a row's object. A listing is no proof of a change: a store may list
// a wrong size beside the right entity tag, and the size in the catalogue is what every ranged
// read and download is measured by. Another entity tag (or, where the listing carries none,
// another size) says the object may have been replaced; the same tag with another size says
// the listing or the row is wrong (older versions took sizes from listings), which a HEAD
// and the object's hash decide.
enum class ListedChange {
    None,
    SizeOnly,
    Suspected,
};

ListedChange listed_change(const LibraryFileRow& row, const ListedObject& listed) {
    const bool size_differs = row.file_size_bytes && *row.file_size_bytes >= 0 &&
                              static_cast<std::uint64_t>(*row.file_size_bytes) != listed.size;
    if (listed.etag) {
        if (!row.object_etag || !core::blob::same_entity_tag(*row.object_etag, *listed.etag)) return ListedChange::Suspected;
        return size_differs ? ListedChange::SizeOnly : ListedChange::None;
    }
    return size_differs ? ListedChange::Suspected : ListedChange::None;
}

// Sends progress to the observer; a failing observer must not stop the scan.
class ProgressReporter {
public:
    ProgressReporter(ProgressCallback callback, std::int64_t library_id, std::uint64_t rows_total)
        : callback_(std::move(callback)) {
        state_.library_id = library_id;
        state_.rows_total = rows_total;
    }

    void start() { send(); }

    void row_done(const ReconcileReport& report) {
        auto before = state_.percentage();
        ++state_.rows_done;
        take(report);
        if (state_.percentage() != before) send();
    }

    void finish(const ReconcileReport& report) {
        state_.rows_done = state_.rows_total;
        state_.finished = true;
        take(report);
        send();
    }

private:
    void take(const ReconcileReport& report) {
        state_.books_deleted = report.books_deleted;
        state_.errors = report.errors;
    }
    void send() {
        if (!callback_) return;
        try {
            callback_(state_);
        } catch (const std::exception& e) {
            log::warn(kReconcileTarget, "Scan progress observer failed", {{"library_id", state_.library_id}, {"error", e.what()}});
        } catch (...) {
            log::warn(kReconcileTarget, "Scan progress observer failed", {{"library_id", state_.library_id}});
        }
    }

    ProgressCallback callback_;
    ReconcileProgress state_;
};

enum class ProbeVerdict {
    PayloadsGone,        // the store answers and holds this system's objects: trust the listing
    Unreachable,         // the store could not be asked
    ListingUnreliable,   // a payload the listing lacked is there
    LooksMisconfigured,  // nothing of ours under the configured prefix: wrong bucket or prefix
};

struct Probe {
    ProbeVerdict verdict = ProbeVerdict::PayloadsGone;
    std::string key;
    std::string error;
};

// Whether any object lies under `prefix`; asks for the first item only.
runtime::Task<bool> any_object_under(const core::blob::BlobStore& store, std::string prefix) {
    auto listing = store.list_prefix(std::move(prefix));
    auto first = co_await listing.next();
    co_return first.has_value();
}

// An empty listing of "books/" while the library has live rows is what a wrong bucket or
// prefix looks like: such a store lists nothing and answers every HEAD with "not found", so
// the per-row confirmation alone would remove every row and soft-delete every book. Before
// that happens the store must prove it is the one the rows were written to: a known payload
// of the library is probed first, then the covers and thumbnails this system keeps beside
// the payloads under the same prefix.
runtime::Task<Probe> probe_store(const core::blob::BlobStore& store, std::string known_key) {
    Probe probe;
    probe.key = known_key;
    std::exception_ptr failure;
    try {
        if (co_await store.exists(known_key)) {
            probe.verdict = ProbeVerdict::ListingUnreliable;
            co_return probe;
        }
        for (const auto& kind : core::blob::object_layouts()) {
            if (kind.named_by != core::blob::NamedBy::BookPicture) continue;
            if (co_await any_object_under(store, std::string(core::blob::layout_prefix(kind)))) co_return probe;
        }
        probe.verdict = ProbeVerdict::LooksMisconfigured;
        co_return probe;
    } catch (...) {
        failure = std::current_exception();
    }
    probe.verdict = ProbeVerdict::Unreachable;
    probe.error = error_text(failure);
    co_return probe;
}

// Two HEADs, one after the other: a store that answers one of them with the object holds it.
struct MissingAnswer {
    bool present = false;
    std::exception_ptr failure;
};

runtime::Task<MissingAnswer> confirm_missing(const core::blob::BlobStore& store, const std::string& key) {
    MissingAnswer answer;
    for (int attempt = 0; attempt < 2 && !answer.present; ++attempt) {
        try {
            answer.present = co_await store.exists(key);
        } catch (...) {
            answer.failure = std::current_exception();
            co_return answer;
        }
    }
    co_return answer;
}

// Best effort: a mark left behind is cleared by the next scan that sees the object.
runtime::Task<void> clear_mark(const core::db::Database& db, std::int64_t file_id) {
    auto clearing = db.write([file_id](core::db::Connection& conn) { book_missing_repo::clear(conn, file_id); });
    if (const auto failure = co_await runtime::failure_of(std::move(clearing))) {
        log::warn(kReconcileTarget, "Failed to clear the missing-object note", {{"book_file_id", file_id}, {"error", error_text(failure)}});
    }
}

// A book this scan sent to the trash for a missing payload whose object is listed again.
runtime::Task<void> restore_book(const core::db::Database& db, const LibraryFileRow& row, ReconcileReport& report) {
    const bool first = std::find(report.restored_book_ids.begin(), report.restored_book_ids.end(), row.book_id) ==
                       report.restored_book_ids.end();
    const std::int64_t book_id = row.book_id;
    const std::int64_t file_id = row.id;
    // The claim is read again where the book is restored: a restore or a trashing by someone
    // else since the scan read its marks has dropped it, and the book stays as they left it.
    auto restoring = db.transaction([&](core::db::Connection& conn) {
        const bool claimed = book_missing_repo::is_trashed(conn, file_id);
        book_missing_repo::clear(conn, file_id);
        if (claimed && first) book_repo::restore(conn, book_id);
        return claimed;
    });
    std::exception_ptr failure;
    bool claimed = false;
    try {
        claimed = co_await std::move(restoring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kReconcileTarget, "Failed to restore book whose payload object is listed again",
                  {{"book_id", book_id}, {"error", error_text(failure)}});
        ++report.errors;
        co_return;
    }
    if (!first || !claimed) co_return;
    ++report.books_restored;
    report.restored_book_ids.push_back(book_id);
    log::info(kReconcileTarget, "Restored book whose payload object is listed again", {{"book_id", book_id}, {"book_file_id", file_id}});
}

// A listing that says a row's object changed (or whose row may be stale) is believed once a
// HEAD of the object agrees with it (the same entity tag and size); then the object is read
// back whole and the HEAD's size and tag are recorded with the SHA-256 and KOReader document
// id of the bytes read, together. Otherwise the catalogue stays as it is, and the next scan
// asks again. A row found as it stands is left alone.
runtime::Task<void> record_confirmed_change(const core::db::Database& db, const core::blob::BlobStore& store,
                                            const LibraryFileRow& row, const ListedObject& listed,
                                            bool write_back_marked, ReconcileReport& report) {
    const std::string key = payload_key(row);
    core::blob::ObjectMetadata head;
    std::exception_ptr failure;
    try {
        head = co_await store.head(key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kReconcileTarget, "Could not confirm a changed object with HEAD; catalogue kept",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"key", key}, {"error", error_text(failure)}});
        ++report.errors;
        co_return;
    }
    if (head.size != listed.size || (listed.etag && !core::blob::same_optional_entity_tag(head.e_tag, listed.etag))) {
        log::warn(kReconcileTarget, "The store's HEAD disagrees with its listing; catalogue kept",
                  {{"book_file_id", row.id},
                   {"book_id", row.book_id},
                   {"key", key},
                   {"listed_size", listed.size},
                   {"head_size", head.size},
                   {"listed_etag", listed.etag.value_or("")},
                   {"head_etag", head.e_tag.value_or("")}});
        co_return;
    }
    // The content hash must describe the bytes stored now: every checked read of the file (the
    // readers, the content cache, the write-back's source) compares what it fetches with it, so
    // a hash of the old bytes would refuse the changed file from now on.
    std::optional<core::blob::ReadBack> read;
    try {
        read = co_await core::blob::read_back_stored(store, key, head);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!read) {
        log::warn(kReconcileTarget, "Could not read a changed object whole to hash it; catalogue kept",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"key", key},
                   {"error", failure ? error_text(failure) : std::string("the object changed while it was read")}});
        ++report.errors;
        co_return;
    }
    const auto size = static_cast<std::int64_t>(head.size);
    const std::optional<std::string> etag = head.e_tag ? head.e_tag : row.object_etag;
    const bool same_hash = row.current_hash && text::to_lower(*row.current_hash) == read->sha256;
    if (same_hash && row.file_size_bytes == size && core::blob::same_optional_entity_tag(row.object_etag, etag) &&
        row.partial_md5 == read->partial_md5) {
        co_return;
    }
    if (same_hash && row.file_size_bytes == size) {
        // The content and the size are the catalogued ones: what differs is only what rows of an
        // older version never held (an entity tag, the partial MD5), filled in now.
        std::vector<std::string> filled;
        if (!core::blob::same_optional_entity_tag(row.object_etag, etag)) filled.emplace_back("entity tag");
        if (row.partial_md5 != read->partial_md5) filled.emplace_back("partial MD5");
        log::info(kReconcileTarget, "Recorded what the catalogue did not hold yet of a stored object whose content and size are the catalogued ones",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"size", size},
                   {"filled", fmt::format("{}", fmt::join(filled, ", "))}});
    } else if (row.object_etag || row.file_size_bytes) {
        log::warn(kReconcileTarget,
                  same_hash ? "Recorded size differs from the stored object's, whose content is the catalogued one; size corrected"
                            : "Object etag/size drift detected (out-of-band modification or interrupted write-back)",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"size", size},
                   {"catalogue_size", row.file_size_bytes.value_or(-1)}});
    }
    try {
        co_await db.transaction([&](core::db::Connection& conn) {
            // All of it or nothing: a row another writer changed since it was read is left to
            // that writer and the next scan.
            const auto now = file_repo::find_by_id(conn, row.id);
            if (!now || now->current_hash != row.current_hash || now->object_key != row.object_key) return;
            if (!file_repo::set_object_etag_if_unchanged(conn, row.id, row.object_etag, row.file_size_bytes, etag, size)) return;
            file_repo::set_current_hash(conn, row.id, read->sha256);
            file_repo::set_partial_md5(conn, row.id, read->partial_md5);
            // Another file is recorded: a write-back in flight was made from the one it
            // replaced, and its bytes must not be put back over it.
            if (!same_hash) core::repository::payload_write_pending::clear(conn, row.id);
            // A write-back that failed for good against the stale record may pass now.
            if (write_back_marked && !same_hash) core::repository::write_back_pending::clear_failure(conn, row.book_id);
        });
    } catch (...) {
        // A stale entity tag is recorded again by the next scan.
    }
}

// The row's recorded payload is gone (a catalogue put back by hand after the version it
// records was collected): the newest version of its name the store holds, read back whole, is
// recorded in its place, as a restore records it. Whether the row names it now.
runtime::Task<bool> take_newest_version(const core::db::Database& db, const core::blob::BlobStore& store,
                                        const LibraryFileRow& row, const std::string& key) {
    const std::string gone = payload_key(row);
    core::blob::ObjectMetadata head;
    std::optional<core::blob::ReadBack> read;
    std::exception_ptr failure;
    try {
        head = co_await store.head(key);
        read = co_await core::blob::read_back_stored(store, key, head);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!read) {
        log::warn(kReconcileTarget, "Could not read the newest stored version of a payload whose recorded one is gone",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"key", key},
                   {"error", failure ? error_text(failure) : std::string("the object changed while it was read")}});
        co_return false;
    }
    const auto size = static_cast<std::int64_t>(head.size);
    auto recording = db.transaction([&](core::db::Connection& conn) {
        // A row another writer changed since it was read is left to that writer.
        const auto now = file_repo::find_by_id(conn, row.id);
        if (!now || now->current_hash != row.current_hash || now->object_key != row.object_key) return false;
        file_repo::set_object_key(conn, row.id, key);
        core::repository::stored_object::replace_served(conn, gone, key);
        // Nothing is left of the gone key to collect.
        core::repository::stored_object::forget_retired(conn, {gone});
        file_repo::set_current_hash(conn, row.id, read->sha256);
        file_repo::set_partial_md5(conn, row.id, read->partial_md5);
        file_repo::set_object_etag(conn, row.id, head.e_tag ? std::optional<std::string_view>(*head.e_tag) : std::nullopt,
                                   size);
        return true;
    });
    bool taken = false;
    try {
        taken = co_await std::move(recording);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kReconcileTarget, "Failed to record the newest stored version of a payload whose recorded one is gone",
                  {{"book_file_id", row.id}, {"key", key}, {"error", error_text(failure)}});
    }
    if (taken) {
        log::warn(kReconcileTarget, "The version the catalogue records is gone; recorded the newest one stored",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"gone", gone}, {"recorded", key}});
    }
    co_return taken;
}

}  // namespace

bool missed_long_enough(const std::optional<std::string>& first_missed_at, UtcTime now) {
    auto first = parse_stored_timestamp(first_missed_at);
    if (!first) return false;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *first).count();
    return age >= missing_confirmation_seconds;
}

bool added_since_listing(const BookObjectListing& listing, const std::optional<std::string>& added_on) {
    if (!listing.view) return false;
    auto added = parse_stored_timestamp(added_on);
    if (!added) return false;
    return listing.view->row_is_newer(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*added));
}

runtime::Task<BookObjectListing> list_book_objects(const core::blob::BlobStore& store) {
    BookObjectListing result;
    result.view = std::make_shared<const core::blob::SweepStart>(core::blob::begin_sweep());
    auto listing = store.list_prefix(std::string(core::blob::layout_prefix(core::blob::object_layout(core::blob::ObjectKind::Payload))));
    while (auto item = co_await listing.next()) {
        if (auto ids = parse_object_key(item->location)) {
            ListedObject listed{std::move(item->e_tag), item->size, item->last_modified};
            if (!core::blob::name_of_version_key(item->location)) result.objects.insert_or_assign(*ids, listed);
            result.keys.insert_or_assign(std::move(item->location), std::move(listed));
        } else {
            result.non_canonical_keys.push_back(std::move(item->location));
        }
    }
    co_return result;
}

runtime::Task<ReconcileReport> reconcile_library_files(const core::db::Database& db,
                                                       const core::repository::library::LibraryRow& library,
                                                       const core::blob::BlobStore& store,
                                                       const BookObjectListing& listing,
                                                       ProgressCallback on_progress) {
    const auto allowed = library_allowed_formats(library.allowed_formats);
    ReconcileReport report;
    std::unordered_set<std::int64_t> soft_deleted_books;
    // What the payload check meets once a book is summed up at the end, each file logged at
    // debug only: a store whose listing or HEADs fail would write a line a book of the library.
    std::int64_t trashed_for_missing = 0;
    std::int64_t listed_late = 0;
    std::string first_listed_late;
    std::int64_t unconfirmed = 0;
    std::string first_unconfirmed;
    std::unordered_set<std::int64_t> removed_file_ids;
    std::unordered_set<std::int64_t> trashed_file_ids;

    std::vector<LibraryFileRow> rows;
    std::unordered_map<std::int64_t, book_missing_repo::Missing> missing;
    std::unordered_set<std::int64_t> marked_books;
    co_await db.read([&](core::db::Connection& conn) {
        rows = file_repo::find_by_library(conn, library.id);
        missing = book_missing_repo::find_by_library(conn, library.id);
        for (const auto id : core::repository::write_back_pending::list_book_ids(conn)) marked_books.insert(id);
        for (const auto id : core::repository::write_back_pending::list_failed_book_ids(conn)) marked_books.insert(id);
    });
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

    ProgressReporter progress(std::move(on_progress), library.id, rows.size());
    progress.start();

    // The empty-listing guard: decide once, before any row is touched.
    bool check_payloads = true;
    if (listing.empty()) {
        auto first_live = std::find_if(rows.begin(), rows.end(), [&](const LibraryFileRow& row) {
            return !row.deleted && !added_since_listing(listing, row.added_on);
        });
        if (first_live != rows.end()) {
            auto probe = co_await probe_store(store, payload_key(*first_live));
            switch (probe.verdict) {
                case ProbeVerdict::PayloadsGone:
                    break;
                case ProbeVerdict::Unreachable:
                    check_payloads = false;
                    log::warn(kReconcileTarget, "Object listing is empty and the store could not be probed; keeping every row",
                              {{"library_id", library.id}, {"key", probe.key}, {"error", probe.error}});
                    break;
                case ProbeVerdict::ListingUnreliable:
                    check_payloads = false;
                    log::warn(kReconcileTarget, "Object listing is empty but a known payload is present; keeping every row",
                              {{"library_id", library.id}, {"key", probe.key}});
                    break;
                case ProbeVerdict::LooksMisconfigured:
                    check_payloads = false;
                    log::warn(kReconcileTarget,
                              "Object listing is empty and the store holds none of this system's objects "
                              "(wrong bucket or prefix?); keeping every row",
                              {{"library_id", library.id}, {"key", probe.key}});
                    break;
            }
            if (!check_payloads) ++report.errors;
        }
    }

    // The newest listed version of each payload name (by its time, then its key), gathered
    // when a row's recorded key is first found gone.
    std::optional<std::unordered_map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>>> newest;
    const auto newest_version = [&](const LibraryFileRow& row) -> std::optional<std::string> {
        if (!newest) {
            newest.emplace();
            for (const auto& [key, listed] : listing.keys) {
                auto name = core::blob::name_of_version_key(key);
                if (!name) continue;
                auto& best = (*newest)[*name];
                if (best.first.empty() || std::tie(listed.last_modified, key) > std::tie(best.second, best.first)) {
                    best = {key, listed.last_modified};
                }
            }
        }
        const std::string key = payload_key(row);
        const auto found = newest->find(core::blob::name_of_key(key));
        if (found == newest->end() || found->second.first == key) return std::nullopt;
        return found->second.first;
    };

    // Pass 1: every live row against the listing; the rows of books this scan moved to the
    // trash come back when their object is listed again.
    for (const auto& row : rows) {
        const auto mark = missing.find(row.id);
        const bool marked = mark != missing.end();
        const ListedObject* found = listed_object_of(listing, row);
        const bool listed = found != nullptr;
        if (row.deleted) {
            if (marked && mark->second.trashed && listed) {
                co_await restore_book(db, row, report);
            } else if (marked && mark->second.trashed && check_payloads) {
                // Trashed for a payload that was gone while a newer version of it is stored
                // (an older build's scan after a rollback): that version brings it back.
                if (const auto version = newest_version(row)) {
                    auto taking = take_newest_version(db, store, row, *version);
                    if (co_await std::move(taking)) {
                        ++report.versions_recorded;
                        co_await restore_book(db, row, report);
                    }
                }
            }
            progress.row_done(report);
            continue;
        }
        if (!check_payloads) {
            progress.row_done(report);
            continue;
        }
        if (listed) {
            if (marked) co_await clear_mark(db, row.id);
            const ListedObject& listed_object = *found;
            const auto change = listed_change(row, listed_object);
            // A book still marked for a write-back may have been left by an older version with
            // the rewritten file's tag beside the old file's hash, which no listing shows: its
            // object is read back too.
            const bool write_back_marked = marked_books.contains(row.book_id);
            if (change != ListedChange::None || write_back_marked) {
                co_await record_confirmed_change(db, store, row, listed_object, write_back_marked, report);
            }
            progress.row_done(report);
            continue;
        }

        if (added_since_listing(listing, row.added_on) || (listing.view && listing.view->written_since(payload_key(row)))) {
            log::debug(kReconcileTarget, "Object not in listing but row was added since the listing began; skipping",
                       {{"book_file_id", row.id}, {"book_id", row.book_id}});
            ++report.books_kept_in_grace;
            progress.row_done(report);
            continue;
        }

        // A listing can drop a key that is stored (a lagging or faulty listing), and one HEAD
        // can be wrong as well: the object counts as gone only when two HEADs made after the
        // listing say so, on two scans at least missing_confirmation_seconds apart.
        const std::string key = payload_key(row);
        const auto answer = co_await confirm_missing(store, key);
        if (answer.failure) {
            log::debug(kReconcileTarget, "Could not confirm missing object with HEAD; keeping row",
                       {{"book_file_id", row.id}, {"book_id", row.book_id}, {"key", key}, {"error", error_text(answer.failure)}});
            if (unconfirmed++ == 0) first_unconfirmed = key + ": " + error_text(answer.failure);
            ++report.errors;
            progress.row_done(report);
            continue;
        }
        if (answer.present) {
            log::debug(kReconcileTarget, "Object missing from listing but present on HEAD (listing lag?); keeping row",
                       {{"book_file_id", row.id}, {"book_id", row.book_id}, {"key", key}});
            if (listed_late++ == 0) first_listed_late = key;
            if (marked) co_await clear_mark(db, row.id);
            progress.row_done(report);
            continue;
        }
        // Gone, while a later version of the same file is stored: the row takes that one, and
        // the book is never trashed for it.
        if (const auto version = newest_version(row)) {
            auto taking = take_newest_version(db, store, row, *version);
            if (co_await std::move(taking)) {
                ++report.versions_recorded;
                if (marked) co_await clear_mark(db, row.id);
                progress.row_done(report);
                continue;
            }
        }
        if (!marked || !missed_long_enough(mark->second.first_missed_at, UtcTime(now))) {
            if (!marked) {
                auto noting = db.write([&](core::db::Connection& conn) { book_missing_repo::mark(conn, row.id); });
                if (const auto failure = co_await runtime::failure_of(std::move(noting))) {
                    log::warn(kReconcileTarget, "Failed to note missing object",
                              {{"book_file_id", row.id}, {"error", error_text(failure)}});
                    ++report.errors;
                    progress.row_done(report);
                    continue;
                }
            }
            log::debug(kReconcileTarget, "Object missing from listing and HEAD; kept until a later scan finds it missing again",
                       {{"book_file_id", row.id}, {"book_id", row.book_id}, {"key", key}});
            ++report.files_awaiting_confirmation;
            if (report.awaiting_files.size() < awaiting_files_kept) report.awaiting_files.emplace_back(row.book_id, key);
            progress.row_done(report);
            continue;
        }

        const bool alternative = row.is_book && std::any_of(rows.begin(), rows.end(), [&](const LibraryFileRow& other) {
            return other.book_id == row.book_id && other.id != row.id && other.is_book && !removed_file_ids.contains(other.id) &&
                   listed_object_of(listing, other) != nullptr;
        });
        if (row.is_book && !alternative) {
            // The book goes to the trash with its row: the row keeps the object (should it be
            // there after all) from the orphan collection, and brings the book back when the
            // object is listed again.
            // The claim comes after the soft delete, which drops every earlier one, and with it
            // in one transaction: a book in the trash carries this scan's claim only when this
            // scan put it there.
            const bool first_of_book = !soft_deleted_books.contains(row.book_id);
            auto trashing = db.transaction([&](core::db::Connection& conn) {
                if (first_of_book) book_repo::soft_delete(conn, row.book_id);
                book_missing_repo::set_trashed(conn, row.id);
            });
            if (const auto failure = co_await runtime::failure_of(std::move(trashing))) {
                log::warn(kReconcileTarget, "Failed to soft-delete book with missing payload",
                          {{"book_id", row.book_id}, {"error", error_text(failure)}});
                ++report.errors;
                progress.row_done(report);
                continue;
            }
            trashed_file_ids.insert(row.id);
            if (first_of_book) {
                soft_deleted_books.insert(row.book_id);
                ++trashed_for_missing;
                ++report.books_deleted;
                report.deleted_book_ids.push_back(row.book_id);
                log::debug(kReconcileTarget, "Soft-deleted book (payload object no longer exists)",
                           {{"book_id", row.book_id}, {"book_file_id", row.id}});
            }
            progress.row_done(report);
            continue;
        }

        auto removal = db.write([&](core::db::Connection& conn) { return file_repo::delete_(conn, row.id); });
        if (const auto delete_failure = co_await runtime::failure_of(std::move(removal))) {
            log::warn(kReconcileTarget, "Failed to remove row for missing object",
                      {{"book_file_id", row.id}, {"error", error_text(delete_failure)}});
            ++report.errors;
            progress.row_done(report);
            continue;
        }
        removed_file_ids.insert(row.id);
        log::info(kReconcileTarget, "Removed record for missing payload object",
                  {{"book_file_id", row.id}, {"book_id", row.book_id}, {"file", row.file_name}});
        if (alternative) {
            log::info(kReconcileTarget, "Alternative format survives; book kept",
                      {{"book_id", row.book_id}, {"deleted_file", row.file_name}});
        }
        progress.row_done(report);
    }

    // Pass 2: rows of formats the library no longer allows. Their payloads stay for the
    // orphan collection.
    if (allowed) {
        for (const auto& row : rows) {
            // A row of a book trashed above stays with it, to bring it back with its object.
            if (row.deleted || removed_file_ids.contains(row.id) || trashed_file_ids.contains(row.id)) continue;
            if (allowed->contains(row.book_type)) continue;
            auto removal = db.write([&](core::db::Connection& conn) { return file_repo::delete_(conn, row.id); });
            if (const auto delete_failure = co_await runtime::failure_of(std::move(removal))) {
                log::warn(kReconcileTarget, "Failed to remove disallowed format file",
                          {{"book_file_id", row.id}, {"book_type", row.book_type}, {"error", error_text(delete_failure)}});
                continue;
            }
            removed_file_ids.insert(row.id);
            log::warn(kReconcileTarget, "Removed disallowed format file record; payload object left for orphan GC",
                      {{"book_file_id", row.id},
                       {"book_id", row.book_id},
                       {"book_type", row.book_type},
                       {"object_key", row.object_key.value_or("")}});
            const bool survivor = std::any_of(rows.begin(), rows.end(), [&](const LibraryFileRow& other) {
                return other.book_id == row.book_id && other.id != row.id && !removed_file_ids.contains(other.id);
            });
            if (survivor || !soft_deleted_books.insert(row.book_id).second) continue;
            // A failed soft delete is reported as a failure, not as a deleted book: the book
            // would otherwise be announced as gone while it stays listed.
            auto soft_delete = db.write([&](core::db::Connection& conn) { return book_repo::soft_delete(conn, row.book_id); });
            if (const auto soft_delete_failure = co_await runtime::failure_of(std::move(soft_delete))) {
                log::warn(kReconcileTarget, "Failed to soft-delete book left without an allowed format",
                          {{"book_id", row.book_id}, {"error", error_text(soft_delete_failure)}});
                ++report.errors;
                continue;
            }
            ++report.books_deleted;
            report.deleted_book_ids.push_back(row.book_id);
        }
    }

    if (report.files_awaiting_confirmation > 0) {
        std::string first;
        for (const auto& [book, key] : report.awaiting_files) first += (first.empty() ? "" : ", ") + key;
        log::warn(kReconcileTarget, "Objects missing from listing and HEAD; kept until a later scan finds them missing again",
                  {{"library_id", library.id},
                   {"files", static_cast<std::int64_t>(report.files_awaiting_confirmation)},
                   {"first", first}});
    }
    if (unconfirmed > 0) {
        log::warn(kReconcileTarget, "Could not confirm missing objects with HEAD; rows kept",
                  {{"library_id", library.id}, {"files", unconfirmed}, {"first", first_unconfirmed}});
    }
    if (listed_late > 0) {
        log::warn(kReconcileTarget, "Objects missing from listing but present on HEAD (listing lag?); rows kept",
                  {{"library_id", library.id}, {"files", listed_late}, {"first", first_listed_late}});
    }
    if (trashed_for_missing > 0) {
        log::info(kReconcileTarget, "Soft-deleted books whose payload object no longer exists",
                  {{"library_id", library.id}, {"books", trashed_for_missing}});
    }
    progress.finish(report);
    co_return report;
}

}  // namespace folioark::media::scan
