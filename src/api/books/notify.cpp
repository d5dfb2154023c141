/*
 * Builds and queues the event that tells a user about changed books. notify_books_changed tidies
 * the ids and hands them, with the event, to the publisher's queue; the records themselves are
 * made later, when the publisher calls the maker from full_records_for with a connection and some
 * of the ids. That maker filters by access, loads rows, builds records and serialises them, and a
 * failure in these steps ends the event through EventAbandoned.
 */
#include "api/books/notify.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <vector>

namespace folioark::api::books {

namespace {

constexpr std::string_view kNotifyTarget = "folioark_api::books";

// Runs one step of the records' making; a failure is logged as `skipping` and ends the event.
template <class Step>
auto step_or_end(std::string_view skipping, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& e) {
        log::warn(kNotifyTarget, skipping, {{"error", e.what()}});
    }
    // Reached only after a logged failure; whatever the step threw, the publisher sees this one
    // exception type.
    throw stomp::events::EventAbandoned();
}

}  // namespace

stomp::events::EntryMaker full_records_for(std::int64_t user_id) {
    // Captures the user id by value and nothing else, because the maker runs after the request
    // that queued it may have ended.
    return [user_id](core::db::Connection& c, std::span<const std::int64_t> book_ids) {
        // Access is checked when the records are made, so a book the user lost since the change
        // was queued is left out.
        const auto visible = step_or_end("Skipping book-change notification: access check failed",
                                         [&] { return auth::accessible_book_ids(c, user_id, book_ids); });
        const auto rows =
            step_or_end("Skipping book-change notification: load failed", [&] { return find_books_by_ids(c, visible); });
        auto records = step_or_end("Skipping book-change notification: build failed",
                                   [&] { return build_book_dtos(c, rows, user_id); });
        std::vector<stomp::events::BookListEntry> entries;
        entries.reserve(records.size());
        for (auto& record : records) {
            auto json = stomp::events::EventPublisher::entry_json(record, "Failed to serialize event payload");
            // One record that cannot be serialised gives up the whole event, not just its own
            // entry.
            if (!json) throw stomp::events::EventAbandoned();
            entries.push_back({record.id, std::move(*json)});
        }
        return entries;
    };
}

stomp::events::BookEvent books_changed_event(std::int64_t user_id) {
    return {{std::string(stomp::events::kBookMetadataBatchUpdate)}, stomp::events::ToUser{user_id}, true,
            full_records_for(user_id)};
}

runtime::Task<void> notify_books_changed(const AppState& state, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) co_return;
    // The ids are copied because the span may view a caller's local array, while the queue keeps
    // them for later. Sorting and removing repeats turns 7, 3, 7 into 3, 7.
    std::vector<std::int64_t> ids(book_ids.begin(), book_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<stomp::events::BookEvent> events;
    events.push_back(books_changed_event(user_id));
    auto queueing = state.events.queue_book_events(user_id, "books-changed", std::move(events), std::move(ids), true);
    co_await std::move(queueing);
}

}  // namespace folioark::api::books
