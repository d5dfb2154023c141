#include "api/books/notify.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "platform/log/log.hpp"

#include <exception>
#include <vector>

namespace folioark::api::books {

namespace {
constexpr std::string_view kNotifyTarget = "folioark_api::books";
}

runtime::Task<void> notify_books_changed(const AppState& state, std::int64_t user_id,
                                         std::span<const std::int64_t> book_ids) {
    if (!state.events.active() || book_ids.empty()) co_return;
    std::vector<std::int64_t> visible;
    std::exception_ptr failure;
    try {
        visible = co_await auth::filter_accessible_book_ids(state, user_id, book_ids);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kNotifyTarget, "Skipping book-change notification: access check failed",
                  {{"error", runtime::error_text(failure)}});
        co_return;
    }
    if (visible.empty()) co_return;

    std::vector<BookRow> rows;
    try {
        rows = co_await state.db.read([&visible](core::db::Connection& conn) { return find_books_by_ids(conn, visible); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kNotifyTarget, "Skipping book-change notification: load failed", {{"error", runtime::error_text(failure)}});
        co_return;
    }

    std::vector<BookDto> records;
    try {
        records = co_await build_book_dtos(state, std::move(rows), user_id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kNotifyTarget, "Skipping book-change notification: build failed", {{"error", runtime::error_text(failure)}});
        co_return;
    }
    if (records.empty()) co_return;
    co_await state.events.send_book_list(user_id, std::string(stomp::events::kBookMetadataBatchUpdate), records);
}

}  // namespace folioark::api::books
