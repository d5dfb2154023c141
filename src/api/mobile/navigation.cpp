// The navigation lists: shelves, magic shelves, libraries, authors, series, and the values of
// the filter menus.

#include "api/app/app_state.hpp"
#include "api/mobile/handlers.hpp"
#include "api/mobile/summary.hpp"
#include "api/response/record_pieces.hpp"
#include "core/query/keyset_steps.hpp"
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
#include <array>
#include <functional>
#include <memory>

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
    // A search keeps the names that hold its text, both fully lower-cased.
    std::function<bool(std::string_view)> keep;
    if (query.search) {
        keep = [needle = text::to_lower(*query.search)](std::string_view name) {
            return text::to_lower(name).find(needle) != std::string::npos;
        };
    }
    const bool by_count = query.sort == "bookCount";
    const bool ascending = ascending_dir(query.dir);
    const auto found = co_await state.db.read([&](core::db::Connection& c) {
        return catalog::authors_page(c, visibility_of(c, caller), keep, by_count, ascending, paging.size, paging.offset());
    });
    std::vector<MobileAuthorDto> content;
    content.reserve(found.rows.size());
    for (const auto& row : found.rows) content.push_back({row.id, row.name, row.book_count, false});
    co_return http::Response::json(200, json::write_json(json::make_paged(std::move(content), found.total, paging.page, paging.size)));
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

namespace {

// The filter menus, one run of values each, walked a step at a time: a step goes on from where
// the lists stood before its first value, so the answer holds a step of values, never the menus.
struct FilterMenus {
    Visibility visibility;
    std::array<std::size_t, 3> totals{};
    // Where each list's walk stands.
    using Cursor = std::array<std::optional<catalog::FilterCursor>, 3>;
    core::query::KeysetSteps<Cursor> steps;

    std::vector<std::string> texts(core::db::Connection& c, std::size_t first, std::size_t count) {
        std::vector<std::string> out(count);
        if (steps.ended(first)) return out;
        auto start = steps.before(first);
        // Asked out of turn (never, by the piece writer): those values are left out.
        if (!start) return out;
        Cursor at = start->value_or(Cursor{});
        std::vector<Cursor> after;
        std::size_t run_start = 0, i = 0;
        for (std::size_t run = 0; run < totals.size() && i < count; run_start += totals[run++]) {
            const std::size_t run_end = run_start + totals[run];
            if (first + i >= run_end) continue;
            const std::size_t want = std::min(count - i, run_end - (first + i));
            const auto values = catalog::filter_values(c, visibility, static_cast<catalog::FilterList>(run), at[run], want);
            for (std::size_t k = 0; k < values.size(); ++k) {
                out[i + k] = json::write_json(values[k].first);
                at[run] = values[k].second;
                after.push_back(at);
            }
            // A list shorter than counted: its values missing are left out, the others follow.
            for (std::size_t k = values.size(); k < want; ++k) after.push_back(at);
            i += want;
        }
        steps.step(first, start->value_or(Cursor{}), std::move(after), count);
        return out;
    }
};

}  // namespace

runtime::Task<http::Response> filter_options(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    (void)http::query<MobileFilterOptionsQuery>(req);
    auto menus = std::make_shared<FilterMenus>();
    auto counting = state.db.read([&](core::db::Connection& c) {
        menus->visibility = visibility_of(c, caller);
        for (std::size_t run = 0; run < menus->totals.size(); ++run)
            menus->totals[run] = static_cast<std::size_t>(
                catalog::filter_values_total(c, menus->visibility, static_cast<catalog::FilterList>(run)));
    });
    co_await std::move(counting);
    // The record it always was, its three lists sent in pieces of about 256 KiB as they are read.
    response::RecordFrame frame;
    frame.open = "{";
    frame.runs.assign(menus->totals.begin(), menus->totals.end());
    frame.open_run = [](std::size_t run, std::string& out) {
        static constexpr std::string_view keys[] = {"\"authors\":[", "\"languages\":[", "\"fileTypes\":["};
        out += keys[run];
    };
    frame.close_run = [](std::size_t, std::string& out) { out += ']'; };
    const MobileFilterOptionsDto fixed;
    frame.close = ",\"statuses\":" + json::write_json(fixed.statuses) + "}";
    response::RecordTexts texts = [menus](core::db::Connection& c, std::size_t first, std::size_t count) {
        return menus->texts(c, first, count);
    };
    const std::size_t records = menus->totals[0] + menus->totals[1] + menus->totals[2];
    response::RecordPieces pieces(records, std::move(texts), std::move(frame));
    co_return co_await response::record_answer(state.db, std::move(pieces));
}

}  // namespace folioark::api::mobile
