#include "api/books/notify.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"

#include <algorithm>
#include <vector>

namespace folioark::api::books {

stomp::events::EntryMaker full_records_for(std::int64_t user_id) {
    return [user_id](core::db::Connection& c, std::span<const std::int64_t> book_ids) {
        const auto visible = auth::accessible_book_ids(c, user_id, book_ids);
        const auto rows = find_books_by_ids(c, visible);
        std::vector<stomp::events::BookListEntry> entries;
        entries.reserve(rows.size());
        for (auto& record : build_book_dtos(c, rows, user_id)) {
            auto json = stomp::events::EventPublisher::entry_json(record);
            // A record that cannot be written ends the event, as it did when the list was made whole.
            if (!json) throw std::runtime_error("a book record could not be written");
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
    std::vector<std::int64_t> ids(book_ids.begin(), book_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<stomp::events::BookEvent> events;
    events.push_back(books_changed_event(user_id));
    auto queueing = state.events.queue_book_events(user_id, "books-changed", std::move(events), std::move(ids), true);
    co_await std::move(queueing);
}

}  // namespace folioark::api::books
