#include "api/notebook/notebook.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "core/repository/notebook.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <limits>

namespace folioark::api::notebook {

namespace repo = core::repository;
using core::db::Connection;

namespace {

repo::NotebookQuery repository_query(const NotebookQuery& q, std::int64_t user_id, std::int64_t limit,
                                     std::int64_t offset) {
    return {user_id, q.types, q.book_id, q.search, q.sort, limit, offset};
}

std::vector<NotebookEntryDto> entry_items(std::vector<repo::NotebookEntryRow> rows) {
    std::vector<NotebookEntryDto> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        out.push_back({r.id, std::move(r.entry_type), r.book_id, std::move(r.book_title), std::move(r.text),
                       std::move(r.note), std::move(r.color), std::move(r.style), std::move(r.chapter_title),
                       std::move(r.primary_book_type), std::move(r.created_at), std::move(r.updated_at),
                       std::move(r.source)});
    }
    return out;
}

// Narrowed to one book, the notebook is that book's list and follows its access rule.
runtime::Task<void> check_notebook_book(const AppState& state, const Caller& caller, const NotebookQuery& q) {
    if (q.book_id) co_await auth::require_visible_book(state, caller.user_id, *q.book_id);
}

}  // namespace

runtime::Task<http::Response> list_entries(http::Request& req, const Caller& caller) {
    NotebookQuery q = parse_query(req.query().value_or(""));
    http::check_distinct_list(req, "types", q.types);
    // A page far past any end reads nothing rather than overflowing the offset.
    const std::int64_t offset =
        q.page > std::numeric_limits<std::int64_t>::max() / q.size ? std::numeric_limits<std::int64_t>::max()
                                                                    : q.page * q.size;
    const AppState& state = app_state(req);
    co_await check_notebook_book(state, caller, q);
    auto filter = repository_query(q, caller.user_id, q.size, offset);
    auto page = co_await state.db.read([&](Connection& c) {
        filter.visible_books = auth::visible_books_filter(c, caller);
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
    auto filter = repository_query(q, caller.user_id, export_limit, 0);
    auto entries = co_await state.db.read([&](Connection& c) {
        filter.visible_books = auth::visible_books_filter(c, caller);
        return entry_items(repo::notebook::find_entries(c, filter));
    });
    co_return http::Response::json(200, json::write_json(entries));
}

runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller) {
    const auto query = http::query<NotebookBooksQuery>(req);
    auto books = co_await app_state(req).db.read([&](Connection& c) {
        std::vector<NotebookBookDto> out;
        const auto visible = auth::visible_books_filter(c, caller);
        for (auto& [book_id, title] : repo::notebook::find_books(c, caller.user_id, query.search, visible)) {
            out.push_back({book_id, std::move(title)});
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(books));
}

}  // namespace folioark::api::notebook
