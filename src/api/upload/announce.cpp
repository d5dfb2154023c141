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
#include "platform/log/log.hpp"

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

// The moved book's record without anything of the user who moved it.
void strip_personal_parts(books::BookDto& dto) {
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

}  // namespace

runtime::Task<void> announce_new_book(const core::db::Database& db, const stomp::events::EventPublisher& events,
                                      std::int64_t book_id, std::int64_t library_id) {
    if (!events.active()) co_return;
    std::optional<books::BookSummaryDto> summary;
    try {
        summary = co_await db.read([book_id](core::db::Connection& c) { return new_book_summary(c, book_id); });
    } catch (const std::exception&) {
    }
    if (!summary) co_return;
    auto sending = events.notify_book_added(library_id, book_id, *summary);
    co_await std::move(sending);
}

runtime::Task<void> announce_new_book(const AppState& state, std::int64_t book_id, std::int64_t library_id) {
    return announce_new_book(state.db, state.events, book_id, library_id);
}

runtime::Task<void> announce_moved_book(const AppState& state, const Caller& caller, std::int64_t book_id,
                                        std::int64_t old_library_id, std::int64_t new_library_id) {
    if (!state.events.active()) co_return;
    std::optional<books::BookDto> record;
    std::string failure;
    try {
        record = co_await state.db.read([book_id, user = caller.user_id](core::db::Connection& c) -> std::optional<books::BookDto> {
            const auto book = repo::book::find_by_id(c, book_id);
            if (!book) return std::nullopt;
            auto dtos = books::build_book_dtos(c, std::span(&*book, 1), user);
            if (dtos.empty()) return std::nullopt;
            return std::move(dtos.front());
        });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log::warn(kTarget, "Skipping move broadcast", {{"book_id", book_id}, {"error", failure}});
        co_return;
    }
    if (!record) co_return;
    strip_personal_parts(*record);
    auto updating = state.events.notify_book_updated(new_library_id, book_id, *record);
    co_await std::move(updating);
    if (old_library_id == new_library_id) co_return;
    auto removing = state.events.notify_books_removed(old_library_id, {book_id});
    co_await std::move(removing);
    auto adding = state.events.notify_book_added(new_library_id, book_id, BookIdPayload{book_id});
    co_await std::move(adding);
}

}  // namespace folioark::api::upload
