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
#include <span>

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

namespace {

// The partial records of the live books among `book_ids`, as the acting user's records without
// anything personal; each carries its library, which decides who hears of it.
// How a failure to read or build the records is told: the batch names the step, the single
// update its book (a failed read of it sends nothing, without a word).
enum class PartialFailures { Batch, OneBook };

stomp::events::EntryMaker partial_records_for(std::int64_t user_id, PartialFailures failures) {
    return [user_id, failures](core::db::Connection& c, std::span<const std::int64_t> book_ids) {
        std::vector<books::BookRow> rows;
        std::vector<books::BookDto> records;
        bool loaded = false;
        try {
            rows = books::find_books_by_ids(c, book_ids);
            loaded = true;
            records = books::build_book_dtos(c, rows, user_id);
        } catch (const std::exception& e) {
            if (failures == PartialFailures::Batch) {
                log::warn(log_target,
                          loaded ? "Skipping batch metadata broadcast: build failed" : "Skipping batch metadata broadcast: load failed",
                          {{"error", e.what()}});
            } else if (loaded) {
                log::warn(log_target, "Skipping book-update broadcast",
                          {{"book_id", book_ids.empty() ? 0 : book_ids.front()}, {"error", e.what()}});
            }
            throw stomp::events::EventAbandoned();
        }
        std::vector<stomp::events::BookListEntry> entries;
        entries.reserve(records.size());
        for (auto& record : records) {
            const auto book_id = record.id;
            entries.push_back({book_id, to_partial_json(std::move(record))});
        }
        return entries;
    };
}

}  // namespace

runtime::Task<void> broadcast_book_update(const AppState& state, const Caller& caller, std::int64_t book_id) {
    // One record, the same on both destinations, to every user of its library.
    stomp::events::BookEvent event{
        {std::string(stomp::events::kBookMetadataUpdate), std::string(stomp::events::kBookUpdate)},
        stomp::events::ToEntryLibraries{}, false, partial_records_for(caller.user_id, PartialFailures::OneBook)};
    std::vector<stomp::events::BookEvent> events;
    events.push_back(std::move(event));
    auto queueing = state.events.queue_book_events(caller.user_id, "book-update", std::move(events), {book_id}, true);
    co_await std::move(queueing);
}

runtime::Task<void> broadcast_batch_metadata_update(const AppState& state, const Caller& caller,
                                                    std::vector<std::int64_t> book_ids) {
    if (book_ids.empty()) co_return;
    std::sort(book_ids.begin(), book_ids.end());
    book_ids.erase(std::unique(book_ids.begin(), book_ids.end()), book_ids.end());
    // The partial records to the users of each book's library, then the acting user's own.
    std::vector<stomp::events::BookEvent> events;
    events.push_back({{std::string(stomp::events::kBookMetadataBatchUpdate)}, stomp::events::ToEntryLibraries{}, true,
                      partial_records_for(caller.user_id, PartialFailures::Batch)});
    events.push_back(books::books_changed_event(caller.user_id));
    auto queueing = state.events.queue_book_events(caller.user_id, "batch-metadata-update", std::move(events),
                                                   std::move(book_ids), true);
    co_await std::move(queueing);
}

}  // namespace folioark::api::metadata_update
