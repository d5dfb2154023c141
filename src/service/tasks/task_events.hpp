#pragma once
// The live events of the background work, through the server's event publisher: task
// progress to the administrators, the library sync's removed books to the users of the
// library, and the bookdrop counters to the administrators.

#include "core/db/database.hpp"
#include "service/tasks/task_executor.hpp"
#include "service/tasks/bookdrop_poller.hpp"
#include "service/tasks/library_sync.hpp"
#include "stomp/events.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::tasks {

// The payload of "/queue/bookdrop-file".
struct BookdropFileNotification {
    std::int64_t pending_count = 0;
    std::int64_t total_count = 0;
    std::optional<std::string> last_updated_at;

    static constexpr auto json_record() {
        using S = BookdropFileNotification;
        using namespace json;
        return record("BookdropFileNotification", required("pendingCount", &S::pending_count),
                      required("totalCount", &S::total_count), optional("lastUpdatedAt", &S::last_updated_at));
    }
};

// Counts degrade to 0 and the time to none when their query fails.
runtime::Task<BookdropFileNotification> build_file_notification(const core::db::Database& db);

service::tasks::ProgressSink task_progress_sink(stomp::events::EventPublisher events);

// Removed books go out as one id list per library. Added and restored books need the book
// record of the books API, which this server does not build yet: the reconciliation reports
// none of them either.
LibraryEvents library_events(stomp::events::EventPublisher events);

BookdropNotifier bookdrop_notifier(stomp::events::EventPublisher events, core::db::Database db);

}  // namespace folioark::service::tasks
