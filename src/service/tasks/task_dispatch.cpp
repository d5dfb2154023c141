/*
 * Resolves a task type name to its enum value and runs the matching body, returning that body's
 * summary text. The two body makers wrap this in closures that own their services; the executor
 * calls a closure with a token and a context, the closure packs a DispatchRequest, and
 * execute_task picks the case. The request's with_events flag decides whether the library scan and
 * the manual metadata refresh get the server's event publishers. A cancel request reaches only the
 * bodies that are handed request.cancel.
 */
#include "service/tasks/task_dispatch.hpp"

#include "core/error/api_error.hpp"
#include "service/tasks/bookdrop_scan.hpp"
#include "service/tasks/cleanup.hpp"
#include "service/tasks/recommendations.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/tasks/refresh_from_files.hpp"
#include "service/tasks/refresh_metadata_manual.hpp"

namespace folioark::service::tasks {

namespace core_tasks = service::tasks;
using core::models::enums::TaskType;

namespace {

// Tries each value from 0 to OrphanGc and compares its text, so the match is exact. The
// enumerators must stay contiguous with OrphanGc last: a type numbered after it would be reported
// as unknown.
std::optional<TaskType> type_named(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(TaskType::OrphanGc); ++i) {
        const auto type = static_cast<TaskType>(i);
        if (core::models::enums::text(type) == name) return type;
    }
    return std::nullopt;
}

}  // namespace

runtime::Task<std::string> execute_task(const TaskServices& services, DispatchRequest request) {
    const auto type = type_named(request.task_type);
    if (!type) throw core::ApiError::bad_request("Unknown task type: " + request.task_type);
    // References into the caller's services, not copies: the caller keeps them alive until the
    // returned task has finished. Both closures below do so by capture.
    const auto& db = services.db;
    // Dereferenced whatever the type, so the handle must hold a store even for tasks that use
    // none.
    const auto& store = *services.store;
    switch (*type) {
        case TaskType::RefreshLibraryMetadata:
            {
                auto run = refresh_library_metadata(request.options, db, store, request.cancel, request.context);
                co_return co_await std::move(run);
            }
        case TaskType::CleanupDeletedBooks:
            co_return co_await core_tasks::cleanup_deleted_books(db, services.store, request.triggered_by_cron);
        case TaskType::SyncLibraryFiles: {
            std::optional<LibraryEvents> events;
            if (request.with_events) events = services.library_events;
            if (services.scan_step || services.scanning_libraries) {
                // With with_events false, as on a cron run, there is nothing to attach the scan
                // hooks to yet. An empty LibraryEvents is made to carry them, without the server's
                // book events.
                if (!events) events.emplace();
                if (services.scan_step) events->scan_step = services.scan_step;
                events->scanning = services.scanning_libraries;
            }
            auto run = run_library_scan_task(db, store, request.cancel, request.context, std::move(events));
            co_return co_await std::move(run);
        }
        case TaskType::BookdropPeriodicScanning:
            co_return core_tasks::bookdrop_summary(co_await core_tasks::scan_bookdrop(db, store, services.cache_dir));
        case TaskType::CleanupTempMetadata:
            co_return co_await core_tasks::cleanup_temp_metadata(db, request.triggered_by_cron);
        case TaskType::RefreshMetadataManual:
            {
                const auto& clock = services.metadata_clock ? *services.metadata_clock : metadata::system_clock();
                // The cron path has no user and no options; only the API path sends progress.
                const stomp::events::EventPublisher no_events;
                auto run = refresh_metadata_manual(request.requesting_user, request.with_events ? services.events : no_events,
                                                   request.options, db, services.metadata, clock, request.cancel);
                co_return co_await std::move(run);
            }
        case TaskType::ClearPdfCache:
            {
                auto run = core_tasks::clear_pdf_cache(services.cache_dir);
                co_return co_await std::move(run);
            }
        case TaskType::UpdateBookRecommendations:
            {
                auto run = core_tasks::update_book_recommendations(db, request.cancel, request.context);
                co_return co_await std::move(run);
            }
        case TaskType::OrphanGc:
            co_return co_await service::libraries::collect_orphan_objects(db, store, request.cancel, false,
                                                                          service::libraries::orphan_grace_window,
                                                                          services.retention);
    }
    // Every case above returns, so this is reached only for a type that type_named accepts and the
    // switch does not handle.
    throw core::ApiError::bad_request("Unknown task type: " + request.task_type);
}

core_tasks::TaskBody api_task_body(TaskServices services, std::string task_type, std::optional<std::string> options,
                                   bool triggered_by_cron, std::int64_t requesting_user) {
    // The lambda is a coroutine, and its captures live in the closure, not in the coroutine frame.
    // The TaskBody must therefore outlive the run; TaskExecutor::run holds it as its own parameter
    // until the end.
    return [services = std::move(services), task_type = std::move(task_type), options = std::move(options),
            triggered_by_cron, requesting_user](runtime::CancellationToken cancel,
                                                core_tasks::TaskContext context) -> runtime::Task<std::string> {
        DispatchRequest request{task_type, cancel, triggered_by_cron, options, std::move(context), requesting_user, true};
        auto run = execute_task(services, std::move(request));
        co_return co_await std::move(run);
    };
}

core_tasks::TaskBody cron_task_body(TaskServices services, std::string task_type) {
    return [services = std::move(services), task_type = std::move(task_type)](
               runtime::CancellationToken cancel, core_tasks::TaskContext) -> runtime::Task<std::string> {
        // Positional, in the field order of DispatchRequest: triggered_by_cron is true, then
        // options, context and requesting_user are empty, and with_events is false.
        DispatchRequest request{task_type, cancel, true, std::nullopt, std::nullopt, std::nullopt, false};
        auto run = execute_task(services, std::move(request));
        co_return co_await std::move(run);
    };
}

}  // namespace folioark::service::tasks
