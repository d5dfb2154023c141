#include "api/metadata_update/broadcast.hpp"

#include "api/app/app_state.hpp"
#include "api/books/assembly.hpp"
#include "api/books/notify.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "stomp/events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace folioark::api::metadata_update {

std::string to_partial_json(books::BookDto book) {
    book.read_status.reset();
    book.personal_rating.reset();
    book.last_read_time.reset();
    book.date_finished.reset();
    book.epub_progress.reset();
    book.pdf_progress.reset();
    book.cbx_progress.reset();
    book.audiobook_progress.reset();
    book.koreader_progress.reset();
    book.kobo_progress.reset();
    std::erase_if(book.shelves, [](const books::ShelfDto& shelf) { return !shelf.public_shelf; });
    // The events carry the record as a value tree, so the keys of every object come out in
    // byte order, the marker's among them.
    try {
        auto tree = json::read_json<nlohmann::json>(json::write_json(book));
        tree["partial"] = true;
        return json::write_json(tree);
    } catch (const std::exception&) {
        return "null";
    }
}

runtime::Task<void> broadcast_book_update(const AppState& state, const Caller& caller, std::int64_t book_id) {
    if (!state.events.active()) co_return;
    std::optional<books::BookRow> row;
    try {
        row = co_await state.db.read([book_id](core::db::Connection& c) { return core::repository::book::find_by_id(c, book_id); });
    } catch (...) {
    }
    if (!row || row->deleted.value_or(false)) co_return;
    const auto library_id = row->library_id;
    std::vector<books::BookDto> records;
    std::exception_ptr failure;
    std::vector<books::BookRow> rows;
    rows.push_back(std::move(*row));
    try {
        auto building = books::build_book_dtos(state, std::move(rows), caller.user_id);
        records = co_await std::move(building);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Skipping book-update broadcast", {{"book_id", book_id}, {"error", runtime::error_text(failure)}});
        co_return;
    }
    if (records.empty()) co_return;
    const std::string partial = to_partial_json(std::move(records.front()));
    for (const auto destination : {stomp::events::kBookMetadataUpdate, stomp::events::kBookUpdate}) {
        auto sending = state.events.broadcast_json_about_book(library_id, book_id, std::string(destination), partial);
        co_await std::move(sending);
    }
}

runtime::Task<void> broadcast_batch_metadata_update(const AppState& state, const Caller& caller,
                                                    std::vector<std::int64_t> book_ids) {
    if (!state.events.active() || book_ids.empty()) co_return;
    std::vector<books::BookRow> rows;
    std::exception_ptr failure;
    try {
        rows = co_await state.db.read([&book_ids](core::db::Connection& c) { return books::find_books_by_ids(c, book_ids); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Skipping batch metadata broadcast: load failed", {{"error", runtime::error_text(failure)}});
        co_return;
    }
    std::vector<books::BookDto> records;
    try {
        auto building = books::build_book_dtos(state, std::move(rows), caller.user_id);
        records = co_await std::move(building);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Skipping batch metadata broadcast: build failed", {{"error", runtime::error_text(failure)}});
        co_return;
    }
    // Per library, the partial records in the order the books were built; each user hears only
    // of the books its content restrictions let it see.
    std::map<std::int64_t, std::vector<stomp::events::BookListEntry>> by_library;
    for (auto& record : records) {
        const auto library_id = record.library_id;
        const auto book_id = record.id;
        by_library[library_id].push_back({book_id, to_partial_json(std::move(record))});
    }
    for (auto& [library_id, entries] : by_library) {
        auto sending = state.events.broadcast_json_book_list(
            library_id, std::string(stomp::events::kBookMetadataBatchUpdate), std::move(entries));
        co_await std::move(sending);
    }
    auto notifying = books::notify_books_changed(state, caller.user_id, book_ids);
    co_await std::move(notifying);
}

}  // namespace folioark::api::metadata_update
