/*
 * Takes every library through one scan against a single listing of the store's book objects, which
 * is made before the loop. Around each reconcile, ScanSteps sends an optional observer the start,
 * the progress, the deleted books and the end, in that order. A library whose reconcile fails
 * counts as one error and the loop goes on, while a failure to read the libraries or to list the
 * store ends the task with an exception. Three running totals feed the progress messages and the
 * returned text.
 */
#include "service/tasks/library_sync.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "service/kobo/auto_add.hpp"
#include "media/scan/reconcile.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace folioark::service::tasks {

namespace {

// Sets the two fields that every step carries. The rest keep their defaults of zero or empty, so
// each sender fills in just what its kind of step reports.
ScanStep step_of(ScanStep::Kind kind, std::int64_t library_id) {
    ScanStep step;
    step.kind = kind;
    step.library_id = library_id;
    return step;
}

// Hands scan steps to the observer; a failing observer never stops the scan.
class ScanSteps {
public:
    // Takes a copy of the function. With no events, or with an empty scan_step, the observer stays
    // empty and the other methods return without doing work.
    explicit ScanSteps(const std::optional<LibraryEvents>& events) {
        if (events && events->scan_step) observer_ = events->scan_step;
    }

    bool active() const { return static_cast<bool>(observer_); }

    void send(const ScanStep& step) const {
        if (!observer_) return;
        try {
            observer_(step);
        } catch (const std::exception& e) {
            log::warn(kTaskImplTarget, "Scan step observer failed", {{"library_id", step.library_id}, {"error", e.what()}});
        } catch (...) {
            // Something thrown that is not a std::exception has no text to log, so the library id
            // must do.
            log::warn(kTaskImplTarget, "Scan step observer failed", {{"library_id", step.library_id}});
        }
    }

    // The library's paths; 0 when they cannot be read (the scan itself reports that failure).
    runtime::Task<void> started(const core::db::Database& db, std::int64_t library_id) const {
        // The read below serves nothing but the step's count, so it is skipped when nobody
        // observes.
        if (!observer_) co_return;
        std::uint64_t paths = 0;
        try {
            paths = co_await db.read([library_id](core::db::Connection& c) {
                return static_cast<std::uint64_t>(core::repository::library_path::find_by_library(c, library_id).size());
            });
        } catch (const std::exception&) {
        }
        auto step = step_of(ScanStep::Kind::Started, library_id);
        step.total_paths = paths;
        send(step);
    }

    // One step per book the scan took out, with its title (empty when it cannot be read).
    runtime::Task<void> books_deleted(const core::db::Database& db, std::int64_t library_id,
                                      const std::vector<std::int64_t>& book_ids) const {
        // Either condition makes the title query pointless.
        if (!observer_ || book_ids.empty()) co_return;
        std::vector<core::repository::book_metadata::BookMetadataRow> rows;
        try {
            rows = co_await db.read([&book_ids](core::db::Connection& c) {
                return core::repository::book_metadata::find_by_book_ids(c, book_ids);
            });
        } catch (const std::exception&) {
        }
        // Walks the ids and not the rows, so a book without a metadata row still gets its step.
        // After a failed read the rows are empty and each title stays empty.
        for (const auto book_id : book_ids) {
            const auto row = std::find_if(rows.begin(), rows.end(), [book_id](const auto& r) { return r.book_id == book_id; });
            auto step = step_of(ScanStep::Kind::BookProcessed, library_id);
            step.book_id = book_id;
            if (row != rows.end()) step.title = row->title;
            step.status = "DELETED";
            send(step);
        }
    }

    // The returned callback holds this object's address, so the object must outlive the reconcile
    // that calls it. Without an observer the callback itself is empty.
    media::scan::ProgressCallback progress() const {
        if (!observer_) return {};
        return [this](const media::scan::ReconcileProgress& p) {
            auto step = step_of(ScanStep::Kind::Progress, p.library_id);
            step.percentage = p.percentage();
            step.books_deleted = p.books_deleted;
            step.errors = p.errors;
            send(step);
        };
    }

private:
    std::function<void(const ScanStep&)> observer_;
};

}  // namespace

// The database and the store are held by reference across suspensions, so the caller must keep
// both alive until the task has finished.
runtime::Task<std::string> run_library_scan_task(const core::db::Database& db, const core::blob::BlobStore& store,
                                                 runtime::CancellationToken cancel,
                                                 std::optional<service::tasks::TaskContext> context,
                                                 std::optional<LibraryEvents> events) {
    std::vector<core::repository::library::LibraryRow> libraries;
    try {
        libraries = co_await db.read([](core::db::Connection& c) { return core::repository::library::find_all(c); });
    } catch (const core::DatabaseError& e) {
        // Database errors leave as ApiError; any other exception passes through unchanged.
        throw core::ApiError::database(e);
    }
    std::vector<std::int64_t> library_ids;
    for (const auto& library : libraries) library_ids.push_back(library.id);
    // Made before the listing and with all ids, so libraries still waiting for their turn are
    // included. As a local of the coroutine it lasts until the task ends, whether by return,
    // cancellation or exception.
    const ScanClaims claims(events ? events->scanning : nullptr, library_ids);
    const ScanSteps steps(events);
    std::optional<media::scan::BookObjectListing> listed;
    std::exception_ptr listing_failure;
    try {
        listed = co_await media::scan::list_book_objects(store);
    } catch (...) {
        // Kept so that the closing steps can go out first and the same exception, with its type,
        // can be rethrown after them.
        listing_failure = std::current_exception();
    }
    if (listing_failure) {
        // Whoever follows a library's scan learns that it ended, failed.
        for (const auto& library : libraries) {
            auto step = step_of(ScanStep::Kind::Complete, library.id);
            // No library was started at this point, so this is the one step each of them gets,
            // with zero counts and one error.
            step.errors = 1;
            steps.send(step);
        }
        std::rethrow_exception(listing_failure);
    }
    const auto& listing = *listed;
    if (!listing.non_canonical_keys.empty()) {
        log::warn(kTaskImplTarget, "Non-canonical keys under books/ prefix (left for orphan GC)",
                  {{"count", listing.non_canonical_keys.size()}});
    }

    const auto total = static_cast<std::int32_t>(libraries.size());
    std::uint64_t added = 0, errors = 0, deleted = 0;
    for (std::int32_t i = 0; i < total; ++i) {
        // The token is looked at between libraries and is not handed to the reconcile, so a
        // library already begun is finished. Those not yet begun send no steps.
        if (cancel.is_cancelled()) {
            co_return fmt::format("Cancelled after {} added, {} errors, {} deleted", added, errors, deleted);
        }
        const auto& library = libraries[static_cast<std::size_t>(i)];
        // Taken before the first step, so the duration also covers the path count, the shelves and
        // the announcements.
        const auto library_start = std::chrono::steady_clock::now();
        auto starting = steps.started(db, library.id);
        co_await std::move(starting);
        std::optional<media::scan::ReconcileReport> report;
        // The captures live in this closure and not in the coroutine it starts, so the closure has
        // to stay a named local until the await below is over.
        auto reconcile = [&]() -> runtime::Task<void> {
            // Named first: g++ 12 destroys twice what a coroutine call inside co_await takes by value.
            auto reconciling = media::scan::reconcile_library_files(db, library, store, listing, steps.progress());
            report = co_await std::move(reconciling);
        };
        // The failure arrives as a value instead of an exception, which lets the next library run.
        if (auto failure = co_await runtime::failure_of(reconcile())) {
            log::error(kTaskImplTarget, "Library scan failed",
                       {{"library_id", library.id}, {"error", service::tasks::failure_text(failure)}});
            ++errors;
            // An empty report is how the closing step below recognises a failed library.
            report.reset();
        } else {
            auto reporting = steps.books_deleted(db, library.id, report->deleted_book_ids);
            co_await std::move(reporting);
            for (const auto book_id : report->added_book_ids) {
                // Takes the added books and leaves out the restored ones, although both are
                // announced below.
                co_await service::kobo::auto_add_to_kobo_shelves(db, book_id);
            }
            if (events) {
                // Added books are announced before restored ones, through the same function and
                // one at a time; removed books go out as one list.
                for (const auto& list : {report->added_book_ids, report->restored_book_ids}) {
                    for (const auto book_id : list) {
                        if (!events->book_added) continue;
                        auto announce = events->book_added(library.id, book_id);
                        co_await std::move(announce);
                    }
                }
                if (!report->deleted_book_ids.empty() && events->books_removed) {
                    auto announce = events->books_removed(library.id, report->deleted_book_ids);
                    co_await std::move(announce);
                }
            }
            added += report->books_added;
            errors += report->errors;
            deleted += report->books_deleted;
            log::info(kTaskImplTarget, "Library scan complete",
                      {{"library_id", library.id},
                       {"added", report->books_added},
                       {"errors", report->errors},
                       {"deleted", report->books_deleted}});
        }
        // Reached after success and failure alike, so a started library also gets its closing step
        // when its reconcile failed.
        if (steps.active()) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - library_start);
            auto step = step_of(ScanStep::Kind::Complete, library.id);
            step.books_added = report ? report->books_added : 0;
            step.books_deleted = report ? report->books_deleted : 0;
            step.errors = report ? report->errors : 1;
            step.duration_ms = static_cast<std::uint64_t>(elapsed.count());
            steps.send(step);
        }
        if (context) {
            // With three libraries this gives 33, 66 and 99: the last would be 100, but the cap
            // keeps a task that is still running below that.
            const std::int32_t percentage = std::min<std::int32_t>((i * 100 + 100) / std::max(total, 1), 99);
            // Hides the scan report of the same name; this one is the pending progress call. The
            // counts in its message are totals over all libraries so far.
            auto report = context->executor->report_progress(
                *context, percentage,
                fmt::format("Scanned library {}/{}: {} added, {} deleted", i + 1, total, added, deleted));
            co_await std::move(report);
        }
    }
    // With no libraries the loop is skipped and the text carries three zeros.
    co_return fmt::format("Scan complete: {} added, {} errors, {} deleted", added, errors, deleted);
}

}  // namespace folioark::service::tasks
