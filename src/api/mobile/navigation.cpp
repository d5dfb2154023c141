// The navigation lists: shelves, magic shelves, libraries, authors, series, and the values of
// the filter menus.

#include "api/app/app_state.hpp"
#include "api/mobile/handlers.hpp"
#include "api/mobile/summary.hpp"
#include "core/error/api_error.hpp"
#include "core/query/sql_text.hpp"
#include "core/repository/author.hpp"
#include "core/repository/library.hpp"
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/router.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>

namespace folioark::api::mobile {

namespace {

namespace repo = core::repository;
namespace catalog = core::query::mobile_catalog;

bool ascending_dir(const std::optional<std::string>& dir) {
    if (!dir) return true;
    if (dir->size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = (*dir)[i] >= 'A' && (*dir)[i] <= 'Z' ? static_cast<char>((*dir)[i] - 'A' + 'a') : (*dir)[i];
        if (c != "asc"[i]) return false;
    }
    return true;
}

}  // namespace

runtime::Task<http::Response> list_shelves(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto shelves = co_await state.db.read([&](core::db::Connection& c) {
        const auto shelves = repo::shelf::find_visible(c, caller.user_id);
        std::vector<std::int64_t> ids;
        ids.reserve(shelves.size());
        for (const auto& shelf : shelves) ids.push_back(shelf.id);
        // A public shelf of another user counts only the books this caller may see.
        const auto counts = catalog::shelf_book_counts(c, ids, visibility_of(c, caller));
        std::vector<MobileShelfDto> out;
        out.reserve(shelves.size());
        for (const auto& shelf : shelves) {
            const auto count = counts.find(shelf.id);
            out.push_back({shelf.id, shelf.name, shelf.icon, shelf.is_public, count == counts.end() ? 0 : count->second});
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(shelves));
}

runtime::Task<http::Response> list_magic_shelves(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto shelves = co_await state.db.read(
        [&](core::db::Connection& c) { return repo::magic_shelf::find_visible(c, caller.user_id); });
    std::vector<MobileMagicShelfDto> out;
    out.reserve(shelves.size());
    for (const auto& shelf : shelves) out.push_back({shelf.id, shelf.name, shelf.icon, shelf.is_public});
    co_return http::Response::json(200, json::write_json(out));
}

runtime::Task<http::Response> list_libraries(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto libraries = co_await state.db.read([&](core::db::Connection& c) {
        const Visibility visibility = visibility_of(c, caller);
        std::vector<MobileLibraryDto> out;
        for (const auto& library : repo::library::find_all(c)) {
            if (!caller.can_see_library(library.id)) continue;
            // The books the caller's own book list would show: content restrictions count.
            out.push_back({library.id, library.name, library.icon, catalog::library_book_count(c, library.id, visibility)});
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(libraries));
}

runtime::Task<http::Response> list_authors(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<MobileAuthorListQuery>(req);
    const auto paging = mobile_paging(query.page, query.size, 30);
    core::query::check_search_text(query.search);
    auto rows = co_await state.db.read(
        [&](core::db::Connection& c) { return catalog::authors_with_counts(c, visibility_of(c, caller)); });

    struct Entry {
        const repo::author::AuthorBookCountRow* row;
        std::string key;  // the name fully lower-cased; a missing name sorts as ""
    };
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    const std::string needle = query.search ? text::to_lower(*query.search) : std::string();
    for (const auto& row : rows) {
        std::string key = row.name ? text::to_lower(*row.name) : std::string();
        if (query.search && (!row.name || key.find(needle) == std::string::npos)) continue;
        entries.push_back({&row, std::move(key)});
    }
    const bool ascending = ascending_dir(query.dir);
    if (query.sort == "bookCount") {
        std::ranges::stable_sort(entries, [ascending](const Entry& a, const Entry& b) {
            return ascending ? a.row->book_count < b.row->book_count : b.row->book_count < a.row->book_count;
        });
    } else {
        std::ranges::stable_sort(entries, [ascending](const Entry& a, const Entry& b) {
            return ascending ? a.key < b.key : b.key < a.key;
        });
    }
    const auto total = static_cast<std::int64_t>(entries.size());
    std::vector<MobileAuthorDto> content;
    const std::int64_t offset = paging.offset();
    for (std::int64_t i = offset; i < total && i - offset < paging.size; ++i) {
        const auto& row = *entries[static_cast<std::size_t>(i)].row;
        content.push_back({row.id, row.name, row.book_count, false});
    }
    co_return http::Response::json(200, json::write_json(json::make_paged(std::move(content), total, paging.page, paging.size)));
}

runtime::Task<http::Response> get_author(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto author_id = http::path_param<std::int64_t>(req, "authorId");
    const auto dto = co_await state.db.read([&](core::db::Connection& c) {
        const auto author = repo::author::find_by_id(c, author_id);
        if (!author) throw core::ApiError::not_found("Author not found");
        const Visibility visibility = visibility_of(c, caller);
        const std::int64_t books = catalog::author_book_count(c, author_id, visibility);
        // The author list shows a limited caller only authors of books they may see; ids are
        // sequential, so any other author must look exactly like one that does not exist.
        if (!visibility.sees_everything() && books == 0) throw core::ApiError::not_found("Author not found");
        return MobileAuthorDetailDto{author->id, author->name, author->description, books};
    });
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<MobileSeriesListQuery>(req);
    const auto paging = mobile_paging(query.page, query.size, 20);
    const auto found = co_await state.db.read([&](core::db::Connection& c) {
        return catalog::series_page(c, visibility_of(c, caller), query.search, paging.size, paging.offset());
    });
    std::vector<MobileSeriesDto> content;
    content.reserve(found.rows.size());
    for (const auto& row : found.rows) content.push_back({row.series_name, row.book_count});
    co_return http::Response::json(200, json::write_json(json::make_paged(std::move(content), found.total, paging.page, paging.size)));
}

runtime::Task<http::Response> list_series_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    std::string name = http::path_param<std::string>(req, "seriesName");
    const auto query = http::query<MobileSeriesBooksQuery>(req);
    // Clients encode the name once more than the path needs; a name that does not decode
    // again is taken as delivered.
    if (auto decoded = http::percent_decode_segment(name)) name = std::move(*decoded);
    const auto paging = mobile_paging(query.page, query.size, 20);
    auto [content, total] = co_await state.db.read([&](core::db::Connection& c) {
        auto found = catalog::series_books(c, visibility_of(c, caller), name, paging.size, paging.offset());
        return std::pair{build_book_summaries(c, caller.user_id, found.rows), found.total};
    });
    co_return http::Response::json(200, json::write_json(json::make_paged(std::move(content), total, paging.page, paging.size)));
}

runtime::Task<http::Response> filter_options(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    (void)http::query<MobileFilterOptionsQuery>(req);
    const auto options = co_await state.db.read(
        [&](core::db::Connection& c) { return catalog::filter_options(c, visibility_of(c, caller)); });
    MobileFilterOptionsDto dto;
    dto.authors = options.authors;
    dto.languages = options.languages;
    dto.file_types = options.file_types;
    co_return http::Response::json(200, json::write_json(dto));
}

}  // namespace folioark::api::mobile
