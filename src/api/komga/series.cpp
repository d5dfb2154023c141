// Series: listed by grouping the visible books, opened by their id, with their books.

#include "api/komga/builders.hpp"
#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "api/komga/streamed_page.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/keyset_steps.hpp"
#include "core/query/komga_catalog.hpp"
#include "core/repository/book.hpp"
#include "platform/http/extract.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace folioark::api::komga {

namespace {

using core::ApiError;
namespace catalog = core::query::komga_catalog;
namespace restriction = core::query::content_restriction;

// The library and name key of the path's series id, or 404 "Invalid series ID"; then 404
// "Not found" for a library the caller may not see.
std::pair<std::int64_t, std::string> visible_series_id(const http::Request& req, const Caller& caller) {
    auto parsed = parse_series_id(http::path_param<std::string>(req, "seriesId"));
    if (!parsed) throw ApiError::not_found("Invalid series ID");
    require_library_access(library_scope(caller), parsed->first);
    return std::move(*parsed);
}

// Where a series listing is in its walk of the series index. A step of records goes on from
// the row after the last one read (or reads its own rows again, when the piece writer builds a
// step anew), so the listing holds a step's rows, never the list.
struct SeriesWalk {
    std::shared_ptr<const catalog::SeriesCensus> census;
    catalog::LibraryIds libraries;
    std::optional<std::int64_t> library_id;
    std::int64_t user_id = 0;
    bool clean = false;
    std::int64_t skip = 0;  // rows before the answer's first
    // Where the walk stands before each row of its last step: a step goes on from the row
    // before its first record.
    core::query::KeysetSteps<catalog::SeriesListRow> steps;

    // The records of the rows at positions `first` .. `first + count - 1` of the answer.
    std::vector<std::string> texts(core::db::Connection& c, std::size_t first, std::size_t count) {
        std::vector<std::string> out(count);
        if (steps.ended(first)) return out;
        // Outside the last step (never, asked in turn), the walk starts again, skipping.
        const auto start = steps.before(first).value_or(std::nullopt);
        const std::int64_t to_skip = start ? 0 : skip + static_cast<std::int64_t>(first);
        const auto restrictions = restriction::restriction_conditions(c, user_id);
        const auto rows = catalog::series_rows(c, libraries, restrictions, library_id, start, to_skip, count);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            // A row's series gathers the books of every name of its key (Batman and batman)
            // where the census found more than one; otherwise those of its own name.
            const std::string key = series_key(row.series_name);
            const std::vector<std::string> names = census->shared(row.library_id, key)
                                                       ? catalog::names_of_key(c, row.library_id, key, restrictions)
                                                       : std::vector<std::string>{row.series_name};
            const auto ids = catalog::series_book_ids(c, row.library_id, names, restrictions);
            // A series whose books are gone since the listing has no record.
            if (!ids.empty()) out[i] = answer_text(build_series_dto(c, row.series_name, ids, row.library_id), clean);
        }
        // Fewer rows than asked: the list has ended since it was counted.
        steps.step(first, start, rows, count);
        return out;
    }
};

// The records of a list of books, each built when its step is, from the book as it is then:
// one deleted, moved to another series or out of the caller's reach since the list was found is
// left out. Books without a series number are numbered by their place in the list.
struct BookTexts {
    std::vector<std::int64_t> ids;
    std::int64_t library_id = 0;
    std::optional<std::string> key;  // the series the books must still be of
    std::int64_t user_id = 0;
    bool clean = false;

    std::vector<std::string> texts(core::db::Connection& c, std::size_t first, std::size_t count) const {
        const auto step = std::span<const std::int64_t>(ids).subspan(first, count);
        auto found = catalog::candidates_among(c, library_id, step, restriction::restriction_conditions(c, user_id));
        std::unordered_map<std::int64_t, BookRow> still;
        for (auto& candidate : found)
            if (!key || series_key(candidate.series_name) == *key) still.emplace(candidate.book.id, std::move(candidate.book));
        std::optional<SeriesOverride> series;
        // Every record names the series that was asked for, not its own stored name.
        if (key) series = SeriesOverride{series_id(library_id, *key), *key};
        std::vector<std::string> out(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto it = still.find(step[i]);
            if (it == still.end()) continue;
            auto records = build_book_dtos(c, std::span<const BookRow>(&it->second, 1), series,
                                           static_cast<std::int64_t>(first + i + 1));
            if (!records.empty()) out[i] = answer_text(records.front(), clean);
        }
        return out;
    }
};

}  // namespace

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const bool clean = query.clean.value_or(false);
    const auto scope = library_scope(caller);
    auto walk = std::make_shared<SeriesWalk>();
    walk->libraries = scope.library_ids;
    walk->library_id = query.library_id;
    walk->user_id = caller.user_id;
    walk->clean = clean;
    // How many series there are and which keys more than one name gives: one walk of the
    // index, holding a hash a series while it runs.
    auto census = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        if (scope.library_ids && scope.library_ids->empty()) return catalog::SeriesCensus{};
        const auto restrictions = restriction::restriction_conditions(c, caller.user_id);
        return catalog::series_census(c, scope.library_ids, restrictions, query.library_id);
    });
    walk->census = std::make_shared<const catalog::SeriesCensus>(std::move(census));
    const std::int64_t rows = walk->census->rows;
    std::int64_t records = rows;
    PageFields fields;
    if (unpaged) {
        fields = unpaged_fields();
    } else {
        const auto offset = paging.offset();
        walk->skip = offset.value_or(0);
        records = offset && *offset < rows ? std::min(paging.size, rows - *offset) : 0;
        fields = paged_fields(paging, rows);
    }
    // Named, not temporaries of the awaited call: the answer keeps them after this frame ends.
    response::RecordTexts texts = [walk](core::db::Connection& c, std::size_t first, std::size_t count) {
        return walk->texts(c, first, count);
    };
    co_return co_await streamed_page(req, static_cast<std::size_t>(records), std::move(texts), std::move(fields), clean);
}

runtime::Task<http::Response> get_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaCleanQuery>(req);
    const auto record = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        const auto ids =
            series_book_ids_by_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        if (ids.empty()) throw ApiError::not_found("Series not found");
        return build_series_dto(c, key, ids, library_id);
    });
    co_return json_answer(record, query.clean.value_or(false));
}

runtime::Task<http::Response> get_series_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const bool clean = query.clean.value_or(false);
    auto books = std::make_shared<BookTexts>();
    books->user_id = caller.user_id;
    books->clean = clean;
    // The ids of the series' books in its order, found in one read; the records are built as
    // the answer is sent.
    std::int64_t total = 0;
    co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        auto [library_id, key] = visible_series_id(req, caller);
        auto ids = series_book_ids_by_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        total = static_cast<std::int64_t>(ids.size());
        books->ids = unpaged ? std::move(ids) : page_slice(std::move(ids), paging);
        books->library_id = library_id;
        books->key = std::move(key);
    });
    PageFields fields = unpaged ? unpaged_fields() : paged_fields(paging, total);
    const std::size_t records = books->ids.size();
    // Named, not temporaries of the awaited call: the answer keeps them after this frame ends.
    response::RecordTexts texts = [books](core::db::Connection& c, std::size_t first, std::size_t count) {
        return books->texts(c, first, count);
    };
    co_return co_await streamed_page(req, records, std::move(texts), std::move(fields), clean);
}

runtime::Task<http::Response> get_series_thumbnail(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto first = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        const auto ids =
            series_book_ids_by_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        auto book = ids.empty() ? std::nullopt : core::repository::book::find_by_id(c, ids.front());
        if (!book) throw ApiError::not_found("Series not found");
        return std::move(*book);
    });
    co_return co_await media::serve_reader_thumbnail(state, first, req, caller);
}

}  // namespace folioark::api::komga
