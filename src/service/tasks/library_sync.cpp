#include "service/tasks/library_sync.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/library.hpp"
#include "core/service/kobo_settings/auto_add.hpp"
#include "media/scan/reconcile.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::service::tasks {

runtime::Task<std::string> run_library_scan_task(const core::db::Database& db, const core::blob::BlobStore& store,
                                                 runtime::CancellationToken cancel,
                                                 std::optional<core::service::tasks::TaskContext> context,
                                                 std::optional<LibraryEvents> events) {
    std::vector<core::repository::library::LibraryRow> libraries;
    try {
        libraries = co_await db.read([](core::db::Connection& c) { return core::repository::library::find_all(c); });
    } catch (const core::DatabaseError& e) {
        throw core::ApiError::database(e);
    }
    const auto listing = co_await media::scan::list_book_objects(store);
    if (!listing.non_canonical_keys.empty()) {
        log::warn(kTaskImplTarget, "Non-canonical keys under books/ prefix (left for orphan GC)",
                  {{"count", listing.non_canonical_keys.size()}});
    }

    const auto total = static_cast<std::int32_t>(libraries.size());
    std::uint64_t added = 0, errors = 0, deleted = 0;
    for (std::int32_t i = 0; i < total; ++i) {
        if (cancel.is_cancelled()) {
            co_return fmt::format("Cancelled after {} added, {} errors, {} deleted", added, errors, deleted);
        }
        const auto& library = libraries[static_cast<std::size_t>(i)];
        std::optional<media::scan::ReconcileReport> report;
        auto reconcile = [&]() -> runtime::Task<void> {
            report = co_await media::scan::reconcile_library_files(db, library, store, listing);
        };
        if (auto failure = co_await runtime::failure_of(reconcile())) {
            log::error(kTaskImplTarget, "Library scan failed",
                       {{"library_id", library.id}, {"error", core::service::tasks::failure_text(failure)}});
            ++errors;
        } else {
            for (const auto book_id : report->added_book_ids) {
                co_await core::service::kobo_settings::auto_add_to_kobo_shelves(db, book_id);
            }
            if (events) {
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
        if (context) {
            const std::int32_t percentage = std::min<std::int32_t>((i * 100 + 100) / std::max(total, 1), 99);
            auto report = context->executor->report_progress(
                *context, percentage,
                fmt::format("Scanned library {}/{}: {} added, {} deleted", i + 1, total, added, deleted));
            co_await std::move(report);
        }
    }
    co_return fmt::format("Scan complete: {} added, {} errors, {} deleted", added, errors, deleted);
}

}  // namespace folioark::service::tasks
