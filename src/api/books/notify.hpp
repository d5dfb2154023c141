#pragma once
// Tells the acting user's browsers that books they changed look different now: the fresh
// records of the changed books the user may still see, on "/queue/book-metadata-batch-update",
// to that user's sessions alone. A side effect: it never fails its caller and never changes
// the caller's answer; failures are logged and end the notification.

#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <span>

namespace folioark::api {
struct AppState;
}

namespace folioark::api::books {

runtime::Task<void> notify_books_changed(const AppState& state, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids);

}  // namespace folioark::api::books
