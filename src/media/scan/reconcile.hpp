#pragma once
// Library reconciliation: bringing a library's file rows into line with the payload objects
// that really exist in the object store. One listing of "books/" serves every library of a
// run; each library is then reconciled against it. A payload counts as gone only when the
// listing lacks it and two HEADs after the listing say so, on two scans at least
// missing_confirmation_seconds apart (the first miss is noted in book_file_missing). Then the
// book goes to the trash with its rows when no other listed book format survives (and comes
// back when the object is listed again), or else the row is removed. Entity tags and sizes
// changed outside the system are recorded, and rows of formats the library no longer allows
// are removed. Nothing is ingested and no object is written or deleted: objects nobody
// references are left to the orphan collection, and a trashed book's rows still reference
// its objects.

#include "core/blob/blob_store.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/db/database.hpp"
#include "core/repository/library.hpp"
#include "media/scan/scan_helpers.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace folioark::media::scan {

// What the listing keeps of one object.
struct ListedObject {
    std::optional<std::string> etag;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point last_modified{};
};

struct BookFileIdHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& ids) const noexcept {
        auto a = static_cast<std::uint64_t>(ids.first);
        auto b = static_cast<std::uint64_t>(ids.second);
        return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ (b + 0x7F4A7C159E3779B9ull + (a << 6) + (a >> 2)));
    }
};

struct BookObjectListing {
    // Where the listing's view began (core/blob/sweep_rule.hpp): a row added since, or a
    // payload a write of this process held since, is not judged by it.
    std::shared_ptr<const core::blob::SweepStart> view;
    // (book id, file id) -> object of a key without a version; a later key with the same ids
    // replaces an earlier one.
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, ListedObject, BookFileIdHash> objects;
    // Every key in the canonical form, a write-back's version keys of a file among them: a row
    // that names a version is found by that key alone, never by another version of its file.
    std::unordered_map<std::string, ListedObject> keys;
    // Keys under "books/" that are not in the canonical form, in listing order.
    std::vector<std::string> non_canonical_keys;

    bool empty() const { return objects.empty() && keys.empty() && non_canonical_keys.empty(); }
};

struct ReconcileReport {
    std::vector<std::int64_t> added_book_ids;
    std::vector<std::int64_t> deleted_book_ids;
    std::vector<std::int64_t> restored_book_ids;
    std::uint64_t books_added = 0;
    std::uint64_t books_deleted = 0;
    std::uint64_t books_restored = 0;
    // Rows whose recorded payload was gone, now naming the newest stored version of its name.
    std::uint64_t versions_recorded = 0;
    std::uint64_t errors = 0;
    // Rows whose payload is missing from the listing but that were added after the listing
    // began (or whose payload a write of this process held since): kept, since their upload or
    // import may still be storing the object.
    std::uint64_t books_kept_in_grace = 0;
    // Rows whose payload this scan found missing (listing and HEADs) for the first time, or
    // again too soon after the first miss: kept until a later scan confirms it.
    std::uint64_t files_awaiting_confirmation = 0;
    // The first of those (book id, payload key), at most awaiting_files_kept of them.
    std::vector<std::pair<std::int64_t, std::string>> awaiting_files;
};

// How many of the files awaiting confirmation a report names (the count covers them all).
inline constexpr std::size_t awaiting_files_kept = 100;

// Where one library's reconciliation stands. `rows_done` counts the rows of the payload check
// that have been handled; it reaches `rows_total` before the allowed-format pass runs.
struct ReconcileProgress {
    std::int64_t library_id = 0;
    std::uint64_t rows_total = 0;
    std::uint64_t rows_done = 0;
    std::uint64_t books_deleted = 0;
    std::uint64_t errors = 0;
    bool finished = false;

    // 0 to 100; an empty library counts as done.
    std::int32_t percentage() const {
        if (rows_total == 0) return finished ? 100 : 0;
        return static_cast<std::int32_t>(rows_done * 100 / rows_total);
    }
};

// Called on the reconciling task, once at the start, whenever the whole percentage moves and
// once at the end (finished set). It must not block; an exception it throws is logged and
// otherwise ignored, so a broken observer never stops a scan.
using ProgressCallback = std::function<void(const ReconcileProgress&)>;

// Whether the listing may predate a row added at `added_on` (an upload or ingest running beside
// the scan): added in the second the listing's view began or later, which takes in a row dated
// in the future (clock skew). An absent or unreadable time is judged. A listing without a view
// (made by hand) predates nothing.
bool added_since_listing(const BookObjectListing& listing, const std::optional<std::string>& added_on);

// A payload missed by one scan is acted on by a scan at least this long after the first miss:
// a lagging or faulty listing has then been asked twice, with time to settle between.
inline constexpr std::int64_t missing_confirmation_seconds = 900;

// Whether a miss first noted at `first_missed_at` is at least 900 whole seconds before `now`;
// an unreadable time does not count.
bool missed_long_enough(const std::optional<std::string>& first_missed_at, UtcTime now);

// Lists every payload object once, its view begun first. A store error ends it with that error
// (ApiError); nothing partial is returned.
runtime::Task<BookObjectListing> list_book_objects(const core::blob::BlobStore& store);

// Reconciles one library's rows with `listing`. Rows are read through the reader pool, every
// change goes through the writer. Only the loading of the rows can fail the call (with the
// database error, before anything changed); per-row failures are logged and counted.
runtime::Task<ReconcileReport> reconcile_library_files(const core::db::Database& db,
                                                       const core::repository::library::LibraryRow& library,
                                                       const core::blob::BlobStore& store,
                                                       const BookObjectListing& listing,
                                                       ProgressCallback on_progress = {});

}  // namespace folioark::media::scan
