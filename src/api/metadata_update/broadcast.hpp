#pragma once
// Telling the web clients that books' metadata changed. One value goes to every user of a
// library, so it carries nothing personal: the partial book record is the acting user's record
// without reading state, rating or private shelves, marked "partial" for the client to merge
// into the copy it holds. Nothing here fails its caller; failures are logged and skipped.
//
// Both are told after the caller's answer, on the acting user's lane of live events
// (stomp::events::EventPublisher::queue_book_events), and cost nothing while no session listens:
// the records are then built a few books at a time, each once for all its receivers, as their
// frames of at most 256 KiB go out.

#include "api/books/records.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::api {
struct AppState;
struct Caller;
}  // namespace folioark::api

namespace folioark::api::metadata_update {

inline constexpr std::string_view log_target = "folioark_api::metadata_update";

// The JSON text of the partial record; "null" when the record cannot be written.
std::string to_partial_json(books::BookDto book);

// The partial record of one book on "/queue/book-metadata-update" and then on
// "/queue/book-update", to every user who may see its library and whose content restrictions
// do not hide the book; a missing or soft-deleted book sends nothing.
runtime::Task<void> broadcast_book_update(const AppState& state, const Caller& caller, std::int64_t book_id);

// After a change to many books: the partial records of the listed live books, in ascending id,
// each to the users who may see its library and whom their restrictions let see it, then the
// acting user's full records of the listed books they may see, all on
// "/queue/book-metadata-batch-update".
runtime::Task<void> broadcast_batch_metadata_update(const AppState& state, const Caller& caller,
                                                    std::vector<std::int64_t> book_ids);

}  // namespace folioark::api::metadata_update
