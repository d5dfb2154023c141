/*
 * Turns the event publisher into the callbacks that background work calls, so the tasks themselves
 * need not know how events are sent. Each callback owns its publisher and awaits the send, so the
 * caller resumes only once the send has ended.
 */
#include "service/tasks/task_events.hpp"

#include "core/repository/bookdrop_file.hpp"

namespace folioark::service::tasks {

namespace core_tasks = service::tasks;
using core::models::enums::BookdropFileStatus;

runtime::Task<BookdropFileNotification> build_file_notification(const core::db::Database& db) {
    BookdropFileNotification n;
    co_await db.read([&](core::db::Connection& c) {
        // Each query has its own try, so one failure leaves the other values intact: if count_all
        // throws after 3 pending files were counted, the result is 3, 0 and the time still read.
        try {
            n.pending_count = core::repository::bookdrop_file::count_by_status(c, BookdropFileStatus::PendingReview);
        } catch (const std::exception&) {
        }
        try {
            n.total_count = core::repository::bookdrop_file::count_all(c);
        } catch (const std::exception&) {
        }
        try {
            n.last_updated_at = core::repository::bookdrop_file::last_updated_at(c);
        } catch (const std::exception&) {
        }
    });
    co_return n;
}

core_tasks::ProgressSink task_progress_sink(stomp::events::EventPublisher events) {
    return [events = std::move(events)](const core_tasks::TaskProgressEvent& event) -> runtime::Task<void> {
        auto sending = events.broadcast_json_to_admins(std::string(stomp::events::kTaskProgress), to_json_text(event));
        co_await std::move(sending);
    };
}

LibraryEvents library_events(stomp::events::EventPublisher events) {
    // Only books_removed is set here; execute_task adds the scan hooks to its own copy for each
    // run.
    LibraryEvents out;
    out.books_removed = [events = std::move(events)](std::int64_t library_id,
                                                     std::vector<std::int64_t> ids) -> runtime::Task<void> {
        auto sending = events.notify_books_removed(library_id, ids);
        co_await std::move(sending);
    };
    return out;
}

BookdropNotifier bookdrop_notifier(stomp::events::EventPublisher events, core::db::Database db) {
    return [events = std::move(events), db = std::move(db)]() -> runtime::Task<void> {
        // The counters are read afresh on each call, so a notification carries the state at
        // sending time, not at creation.
        auto building = build_file_notification(db);
        const auto notification = co_await std::move(building);
        auto sending = events.notify_bookdrop_file(notification);
        co_await std::move(sending);
    };
}

}  // namespace folioark::service::tasks
