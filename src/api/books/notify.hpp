#pragma once
// Tells the acting user's browsers that books they changed look different now: the fresh
// records of the changed books the user may still see, in ascending book id, on
// "/queue/book-metadata-batch-update", to that user's sessions alone. A side effect: it never
// fails its caller and never changes the caller's answer. It is told after the answer, on the
// user's lane of live events (stomp::events::EventPublisher::queue_book_events), and only
// while one of the user's sessions listens: the records are then built a frame at a time.

#include "platform/runtime/runtime.hpp"
#include "stomp/events.hpp"

#include <cstdint>
#include <span>

namespace folioark::api {
struct AppState;
}

namespace folioark::api::books {

runtime::Task<void> notify_books_changed(const AppState& state, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids);

// The event notify_books_changed queues: the user's full records of the books it may still
// reach, each entry made when its frame is.
stomp::events::BookEvent books_changed_event(std::int64_t user_id);
// The entries of that event for a few books at a time.
stomp::events::EntryMaker full_records_for(std::int64_t user_id);

}  // namespace folioark::api::books
