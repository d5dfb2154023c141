#pragma once
// The task dispatch: the one place a started task reaches its body, chosen by the exact type
// name, with the inputs of its start path (task API or cron schedule).

#include "core/blob/blob_store.hpp"
#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "metadata/clock.hpp"
#include "stomp/events.hpp"
#include "service/tasks/task_executor.hpp"
#include "platform/runtime/cancellation.hpp"
#include "service/tasks/library_sync.hpp"
#include "service/libraries/orphan_collection.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::tasks {

// What the server hands every task: its pools, its store and its cache root.
struct TaskServices {
    core::db::Database db;
    core::blob::BlobStoreHandle store;
    std::filesystem::path cache_dir;
    // Where the sync's book events go; absent when the server has no event broker.
    std::optional<LibraryEvents> library_events;
    // Every library scan reports its steps here (the scan event streams) and marks its
    // libraries there, however it was started: refresh, task API or schedule.
    std::function<void(const ScanStep&)> scan_step = nullptr;
    std::shared_ptr<ScanningLibraries> scanning_libraries = nullptr;
    // The online metadata providers' settings and endpoints, the clock their pacing reads
    // (the wall clock when null), and where the manual refresh sends its batch progress.
    config::MetadataConfig metadata = {};
    const metadata::Clock* metadata_clock = nullptr;
    stomp::events::EventPublisher events = {};
    // How long the orphan collection keeps what the server retired (`storage.retention_days`).
    std::chrono::seconds retention = service::libraries::default_retention_window;
};

struct DispatchRequest {
    std::string task_type;
    runtime::CancellationToken cancel;
    bool triggered_by_cron = false;
    std::optional<std::string> options{};  // JSON text as the start request gave it
    std::optional<service::tasks::TaskContext> context{};
    std::optional<std::int64_t> requesting_user{};
    bool with_events = false;  // the HTTP path passes the server's events on, the cron path not
};

// Runs the body and returns its summary; throws what it throws. An unknown type fails with
// ApiError BadRequest "Unknown task type: {}".
runtime::Task<std::string> execute_task(const TaskServices& services, DispatchRequest request);

// The body the task API submits: the dispatch with the request's inputs and the task context.
service::tasks::TaskBody api_task_body(TaskServices services, std::string task_type,
                                             std::optional<std::string> options, bool triggered_by_cron,
                                             std::int64_t requesting_user);

// The body a cron loop submits: the dispatch as triggered by cron, with no options, no user,
// no progress context and no events.
service::tasks::TaskBody cron_task_body(TaskServices services, std::string task_type);

}  // namespace folioark::service::tasks
