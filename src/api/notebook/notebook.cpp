/*
 * Answers the notebook's list, export and book-list requests from the caller's own entries. The
 * list and the export parse the raw query, check the types and the chosen book, then build one
 * repository filter whose visible books are filled in during the database read, because that needs
 * a connection. The list reads its count and its page in one go, while the export first fixes the
 * keys and then streams the entries one by one.
 */
#include "api/notebook/notebook.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/response/streamed_list.hpp"
#include "core/repository/notebook.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <limits>
#include <memory>
#include <numeric>

namespace folioark::api::notebook {

namespace repo = core::repository;
using core::db::Connection;

namespace {

// Leaves visible_books unset. Each handler has to fill it inside its read before the filter goes
// to the repository.
repo::NotebookQuery repository_query(const NotebookQuery& q, std::int64_t user_id, std::int64_t limit,
                                     std::int64_t offset) {
    return {user_id, q.types, q.book_id, q.search, q.sort, limit, offset};
}

// Takes the row by value so that its texts can be moved rather than copied. The values are matched
// to NotebookEntryDto by position: swapping two neighbouring optional texts, such as color and
// style, would still compile and mislabel them.
NotebookEntryDto entry_item(repo::NotebookEntryRow r) {
    return {r.id, std::move(r.entry_type), r.book_id, std::move(r.book_title), std::move(r.text),
            std::move(r.note), std::move(r.color), std::move(r.style), std::move(r.chapter_title),
            std::move(r.primary_book_type), std::move(r.created_at), std::move(r.updated_at),
            std::move(r.source)};
}

std::vector<NotebookEntryDto> entry_items(std::vector<repo::NotebookEntryRow> rows) {
    std::vector<NotebookEntryDto> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(entry_item(std::move(r)));
    return out;
}

// Narrowed to one book, the notebook is that book's list and follows its access rule.
runtime::Task<void> check_notebook_book(const AppState& state, const Caller& caller, const NotebookQuery& q) {
    // Without a book id there is nothing to check here, and the visible-books filter set in the
    // handlers does the narrowing.
    if (q.book_id) co_await auth::require_visible_book(state, caller.user_id, *q.book_id);
}

}  // namespace

runtime::Task<http::Response> list_entries(http::Request& req, const Caller& caller) {
    NotebookQuery q = parse_query(req.query().value_or(""));
    // The types are already trimmed and upper-cased at this point, so spellings that differ only
    // in case arrive here as equal. parse_query also leaves size within 1 to 100 and page at 0 or
    // more, which the offset below relies on: page 3 of size 50 starts at 150.
    http::check_distinct_list(req, "types", q.types);
    // A page far past any end reads nothing rather than overflowing the offset.
    const std::int64_t offset =
        q.page > std::numeric_limits<std::int64_t>::max() / q.size ? std::numeric_limits<std::int64_t>::max()
                                                                    : q.page * q.size;
    const AppState& state = app_state(req);
    co_await check_notebook_book(state, caller, q);
    auto filter = repository_query(q, caller.user_id, q.size, offset);
    // The lambda refers to locals of this coroutine, which stay alive because the read is awaited
    // right here.
    auto page = co_await state.db.read([&](Connection& c) {
        filter.visible_books = auth::visible_books_filter(c, caller);
        // Both calls get the same filter within the same read, visible books included.
        const auto total = repo::notebook::count_entries(c, filter);
        return json::make_paged(entry_items(repo::notebook::find_entries(c, filter)), total, q.page, q.size);
    });
    co_return http::Response::json(200, json::write_json(page));
}

runtime::Task<http::Response> export_entries(http::Request& req, const Caller& caller) {
    NotebookQuery q = parse_query(req.query().value_or(""));
    http::check_distinct_list(req, "types", q.types);
    const AppState& state = app_state(req);
    co_await check_notebook_book(state, caller, q);
    // The page and size of the query play no part in an export: it starts at 0 and stops at
    // export_limit.
    auto filter = repository_query(q, caller.user_id, export_limit, 0);
    // The order and the filters are found in the route's heavy read; the entries are then read
    // back a piece at a time while the client takes them (the export of a whole notebook may
    // hold gigabytes of text).
    auto keys = std::make_shared<const std::vector<repo::NotebookEntryKey>>(co_await state.db.read([&](Connection& c) {
        filter.visible_books = auth::visible_books_filter(c, caller);
        return repo::notebook::find_entry_keys(c, filter);
    }));
    // The stream is driven by plain integers, so it gets indexes into keys: three keys give 0, 1,
    // 2, in the order the filter found them.
    std::vector<std::int64_t> positions(keys->size());
    std::iota(positions.begin(), positions.end(), std::int64_t{0});
    // This function is handed over to the stream, so it shares ownership of the keys and copies
    // the user id instead of referring to the caller.
    auto append = [keys, user_id = caller.user_id](Connection& c, std::int64_t at, std::string& out) {
        auto row = repo::notebook::find_entry(c, user_id, (*keys)[static_cast<std::size_t>(at)]);
        // An entry may have gone since its key was read. False is returned before anything is
        // added to out.
        if (!row) return false;
        json::append_json(out, entry_item(std::move(*row)));
        return true;
    };
    co_return co_await response::streamed_array(state.db, std::move(positions), std::move(append));
}

runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller) {
    const auto query = http::query<NotebookBooksQuery>(req);
    auto books = co_await app_state(req).db.read([&](Connection& c) {
        std::vector<NotebookBookDto> out;
        const auto visible = auth::visible_books_filter(c, caller);
        // The loop keeps the returned list alive to its end, so the titles can be moved out of it.
        for (auto& [book_id, title] : repo::notebook::find_books(c, caller.user_id, query.search, visible)) {
            out.push_back({book_id, std::move(title)});
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(books));
}

}  // namespace folioark::api::notebook
