// The events that tell clients about new and moved books.

#include "api/upload/upload.hpp"
#include "platform/json/record.hpp"

namespace folioark::api::upload {

namespace {

struct BookIdPayload {
    std::int64_t id = 0;
    static constexpr auto json_record() {
        using S = BookIdPayload;
        return json::record("BookIdPayload", json::required("id", &S::id));
    }
};

}  // namespace

runtime::Task<void> announce_new_book(const AppState& state, std::int64_t book_id, std::int64_t library_id) {
    (void)state;
    (void)book_id;
    (void)library_id;
    co_return;
}

runtime::Task<void> announce_moved_book(const AppState& state, const Caller&, std::int64_t book_id,
                                        std::int64_t old_library_id, std::int64_t new_library_id) {
    if (!state.events.active() || old_library_id == new_library_id) co_return;
    auto removing = state.events.notify_books_removed(old_library_id, {book_id});
    co_await std::move(removing);
    auto adding = state.events.notify_book_added(new_library_id, BookIdPayload{book_id});
    co_await std::move(adding);
}

}  // namespace folioark::api::upload
