// The events that tell clients about new and moved books.

#include "api/books/assembly.hpp"
#include "api/books/records.hpp"
#include "api/upload/upload.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "stomp/events.hpp"

#include <span>

namespace folioark::api::upload {

namespace {

namespace repo = core::repository;

struct BookIdPayload {
    std::int64_t id = 0;
    static constexpr auto json_record() {
        using S = BookIdPayload;
        return json::record("BookIdPayload", json::required("id", &S::id));
    }
};

// Runs `fn`, giving its fallback when it fails: a part of the summary that cannot be read is
// left empty rather than holding back the announcement.
template <class F, class T>
auto or_else(F fn, T fallback) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception&) {
        return fallback;
    }
}

// The summary of a new book: its rows, files, authors, path and library name; no categories,
// tags or moods and nothing of any one user. Nothing for a missing or soft-deleted book.
std::optional<books::BookSummaryDto> new_book_summary(core::db::Connection& c, std::int64_t book_id) {
    std::optional<repo::book::BookRow> book;
    try {
        book = repo::book::find_by_id(c, book_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!book) return std::nullopt;
    books::BookDtoParts parts;
    parts.book = *book;
    parts.metadata = or_else([&] { return repo::book_metadata::find_by_book_id(c, book_id); },
                             std::optional<repo::book_metadata::BookMetadataRow>{});
    parts.files = or_else([&] { return repo::book_file::find_by_book(c, book_id); }, std::vector<repo::book_file::BookFileRow>{});
    for (const auto& author : or_else([&] { return repo::book_metadata::find_authors(c, book_id); },
                                      std::vector<repo::book_metadata::AuthorRow>{})) {
        parts.authors.push_back(books::AuthorRefDto{author.id, author.name});
    }
    const auto path = or_else([&] { return repo::library_path::find_by_id(c, book->library_path_id); },
                              std::optional<repo::library_path::LibraryPathRow>{});
    if (path) parts.library_path = path->path;
    const auto library = or_else([&] { return repo::library::find_by_id(c, book->library_id); },
                                 std::optional<repo::library::LibraryRow>{});
    if (library) parts.library_name = library->name;
    return books::BookSummaryDto::from_book_dto(books::assemble_book_dto(std::move(parts)));
}

// The moved book's record without anything of the user who moved it: the other users of the
// library hear of it, so the mover's own shelves stay the mover's.
void strip_personal_parts(books::BookDto& dto) {
    std::erase_if(dto.shelves, [](const books::ShelfDto& shelf) { return !shelf.public_shelf; });
    dto.read_status.reset();
    dto.personal_rating.reset();
    dto.last_read_time.reset();
    dto.date_finished.reset();
    dto.epub_progress.reset();
    dto.pdf_progress.reset();
    dto.cbx_progress.reset();
    dto.audiobook_progress.reset();
    dto.koreader_progress.reset();
    dto.kobo_progress.reset();
}

// The moved books' records for the users of their new library: the mover's records without
// anything of the mover (reading state, private shelves).
std::vector<stomp::events::BookListEntry> moved_records(core::db::Connection& c, std::span<const std::int64_t> book_ids,
                                                        std::int64_t mover) {
    std::vector<stomp::events::BookListEntry> entries;
    for (const auto book_id : book_ids) {
        std::optional<repo::book::BookRow> book;
        try {
            book = repo::book::find_by_id(c, book_id);
        } catch (const std::exception&) {
        }
        if (!book) continue;
        std::vector<books::BookDto> dtos;
        try {
            dtos = books::build_book_dtos(c, std::span(&*book, 1), mover);
        } catch (const std::exception& e) {
            // Nothing of the move is told then, its removal and addition neither.
            log::warn(kTarget, "Skipping move broadcast", {{"book_id", book_id}, {"error", e.what()}});
            throw stomp::events::EventAbandoned();
        }
        if (dtos.empty()) continue;
        strip_personal_parts(dtos.front());
        auto json = stomp::events::EventPublisher::entry_json(dtos.front());
        if (json) entries.push_back({book_id, std::move(*json)});
    }
    return entries;
}

stomp::events::BookListEntry id_payload(std::int64_t book_id) {
    return {book_id, json::write_json(BookIdPayload{book_id})};
}

}  // namespace

runtime::Task<void> announce_new_book(const stomp::events::EventPublisher& events, std::int64_t book_id,
                                      std::int64_t library_id) {
    // Made for the listeners when the event goes, on the server's lane: the books of a scan or
    // of many uploads join one job while another runs.
    stomp::events::BookEvent event{{std::string(stomp::events::kBookAdd)}, stomp::events::ToLibrary{library_id}, false,
                                   [](core::db::Connection& c, std::span<const std::int64_t> book_ids) {
                                       std::vector<stomp::events::BookListEntry> entries;
                                       for (const auto id : book_ids) {
                                           const auto summary = new_book_summary(c, id);
                                           if (!summary) continue;
                                           auto json = stomp::events::EventPublisher::entry_json(*summary);
                                           if (json) entries.push_back({id, std::move(*json)});
                                       }
                                       return entries;
                                   }};
    std::vector<stomp::events::BookEvent> queued;
    queued.push_back(std::move(event));
    auto queueing = events.queue_book_events(stomp::events::kServerWork, "book-add:" + std::to_string(library_id),
                                             std::move(queued), {book_id});
    co_await std::move(queueing);
}

runtime::Task<void> announce_new_book(const AppState& state, std::int64_t book_id, std::int64_t library_id) {
    return announce_new_book(state.events, book_id, library_id);
}

runtime::Task<void> announce_moved_book(const AppState& state, const Caller& caller, std::int64_t book_id,
                                        std::int64_t old_library_id, std::int64_t new_library_id) {
    const std::int64_t mover = caller.user_id;
    std::vector<stomp::events::BookEvent> events;
    events.push_back({{std::string(stomp::events::kBookUpdate)}, stomp::events::ToLibrary{new_library_id}, false,
                      [mover](core::db::Connection& c, std::span<const std::int64_t> book_ids) {
                          return moved_records(c, book_ids, mover);
                      }});
    if (old_library_id != new_library_id) {
        events.push_back({{std::string(stomp::events::kBooksRemove)}, stomp::events::ToLibrary{old_library_id}, true,
                          [](core::db::Connection&, std::span<const std::int64_t> book_ids) {
                              std::vector<stomp::events::BookListEntry> entries;
                              for (const auto id : book_ids) entries.push_back({id, std::to_string(id)});
                              return entries;
                          }});
        events.push_back({{std::string(stomp::events::kBookAdd)}, stomp::events::ToLibrary{new_library_id}, false,
                          [](core::db::Connection&, std::span<const std::int64_t> book_ids) {
                              std::vector<stomp::events::BookListEntry> entries;
                              for (const auto id : book_ids) entries.push_back(id_payload(id));
                              return entries;
                          }});
    }
    const std::string kind = "moved:" + std::to_string(old_library_id) + ":" + std::to_string(new_library_id);
    auto queueing = state.events.queue_book_events(mover, kind, std::move(events), {book_id});
    co_await std::move(queueing);
}

}  // namespace folioark::api::upload
