// Series: listed by grouping the visible books, opened by their id, with their books.

#include "api/komga/builders.hpp"
#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "api/komga/streamed_page.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/komga_catalog.hpp"
#include "platform/http/extract.hpp"

#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>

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

// Series built and written per batch of a whole listing: each costs five reads, and its
// record about a kilobyte and a half of JSON.
constexpr std::size_t series_batch = 100;
// Books of one series built and written per batch of its whole listing.
constexpr std::size_t series_books_batch = 200;

// The series of a listing in its order, and, for each series id that more than one stored
// name of its library lowers to (Batman and batman), those names: a batch of the listing then
// reads the books of its own series by their exact names, every name of each.
struct SeriesListing {
    std::vector<catalog::SeriesListRow> rows;
    std::unordered_map<std::string, std::vector<std::string>> shared_names;
};

SeriesListing list_of_series(std::vector<catalog::SeriesListRow> rows) {
    SeriesListing out;
    std::unordered_map<std::string, std::size_t> first_of;
    first_of.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto id = series_id(rows[i].library_id, rows[i].series_name);
        const auto [first, fresh] = first_of.try_emplace(id, i);
        if (fresh) continue;
        auto& names = out.shared_names[id];
        if (names.empty()) names.push_back(rows[first->second].series_name);
        names.push_back(rows[i].series_name);
    }
    out.rows = std::move(rows);
    return out;
}

// The records of `rows`, a slice of `listing`, in order; a series none of whose books is left
// has none.
std::vector<KomgaSeriesDto> series_dtos(core::db::Connection& c, std::span<const catalog::SeriesListRow> rows,
                                        const SeriesListing& listing,
                                        const core::query::ContentRestrictionFilter& restrictions) {
    std::map<std::int64_t, std::vector<std::string>> keys_by_library;
    std::map<std::int64_t, std::vector<std::string>> names_by_library;
    for (const auto& row : rows) {
        keys_by_library[row.library_id].push_back(series_key(row.series_name));
        auto& names = names_by_library[row.library_id];
        if (const auto shared = listing.shared_names.find(series_id(row.library_id, row.series_name));
            shared != listing.shared_names.end())
            names.insert(names.end(), shared->second.begin(), shared->second.end());
        else
            names.push_back(row.series_name);
    }
    std::map<std::int64_t, std::map<std::string, std::vector<BookRow>, std::less<>>> books_by_library;
    for (const auto& [library_id, keys] : keys_by_library)
        books_by_library[library_id] = find_books_by_series_keys(
            c, library_id, keys, restrictions, std::span<const std::string>(names_by_library[library_id]));
    std::vector<KomgaSeriesDto> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const auto& books = books_by_library[row.library_id][series_key(row.series_name)];
        if (books.empty()) continue;  // its books changed since the listing
        out.push_back(build_series_dto(c, row.series_name, books, row.library_id));
    }
    return out;
}

}  // namespace

runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const bool clean = query.clean.value_or(false);
    const auto scope = library_scope(caller);
    const std::int64_t user_id = caller.user_id;
    // The series in listing order, with their shared keys; a page's records are built in the
    // same read.
    struct Read {
        std::shared_ptr<const SeriesListing> listing;
        std::vector<KomgaSeriesDto> records;
    };
    auto read = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        Read out{std::make_shared<SeriesListing>(), {}};
        if (scope.library_ids && scope.library_ids->empty()) return out;
        const auto restrictions = restriction::restriction_conditions(c, user_id);
        auto listing = std::make_shared<SeriesListing>(
            list_of_series(catalog::series_rows(c, scope.library_ids, restrictions, query.library_id)));
        if (!unpaged) {
            const auto page = page_span(std::span<const catalog::SeriesListRow>(listing->rows), paging);
            out.records = series_dtos(c, page, *listing, restrictions);
        }
        out.listing = std::move(listing);
        return out;
    });
    if (!unpaged) {
        const auto total = static_cast<std::int64_t>(read.listing->rows.size());
        co_return json_page_answer(make_page(std::move(read.records), paging, total), clean);
    }
    // Every series: built a batch at a time while the client takes the answer, each batch
    // against the books as they are then (a series whose books are gone is left out).
    const std::size_t keys = read.listing->rows.size();
    // Named, not a temporary of the awaited call: the answer keeps it after this frame ends.
    ReadRecords batches = json_records([listing = std::move(read.listing), user_id](core::db::Connection& c,
                                                                                      std::size_t first, std::size_t count) {
        const auto restrictions = restriction::restriction_conditions(c, user_id);
        return series_dtos(c, std::span(listing->rows).subspan(first, count), *listing, restrictions);
    });
    co_return co_await streamed_unpaged_page(req, keys, series_batch, std::move(batches), clean);
}

runtime::Task<http::Response> get_series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaCleanQuery>(req);
    const auto record = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        const auto books =
            find_books_by_series_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        if (books.empty()) throw ApiError::not_found("Series not found");
        return build_series_dto(c, key, books, library_id);
    });
    co_return json_answer(record, query.clean.value_or(false));
}

runtime::Task<http::Response> get_series_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const bool unpaged = query.unpaged.value_or(false);
    const bool clean = query.clean.value_or(false);
    const std::int64_t user_id = caller.user_id;
    struct Read {
        std::int64_t library_id = 0;
        std::string key;
        std::vector<std::int64_t> book_ids;
        std::int64_t total = 0;
        std::vector<KomgaBookDto> records;
    };
    auto read = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        Read out;
        std::tie(out.library_id, out.key) = visible_series_id(req, caller);
        auto books = find_books_by_series_key(c, out.library_id, out.key, restriction::restriction_conditions(c, user_id));
        if (!unpaged) {
            out.total = static_cast<std::int64_t>(books.size());
            books = page_slice(std::move(books), paging);
            // Every record names the series that was asked for, not its own stored name.
            out.records = build_book_dtos(c, books, SeriesOverride{series_id(out.library_id, out.key), out.key});
            return out;
        }
        out.book_ids.reserve(books.size());
        for (const auto& book : books) out.book_ids.push_back(book.id);
        return out;
    });
    if (!unpaged) {
        co_return json_page_answer(make_page(std::move(read.records), paging, read.total), clean);
    }
    // The series' books in its order, a batch at a time, each batch read again: a book deleted,
    // moved to another series or out of the caller's reach since the order was found is left
    // out, and the numbers of books without one count only the books sent.
    struct Numbering {
        std::int64_t library_id = 0;
        std::string key;
        std::vector<std::int64_t> book_ids;
        std::int64_t numbered = 0;
    };
    auto numbering = std::make_shared<Numbering>(
        Numbering{read.library_id, std::move(read.key), std::move(read.book_ids), 0});
    const std::size_t keys = numbering->book_ids.size();
    ReadRecords batches = json_records(
        [numbering = std::move(numbering), user_id](core::db::Connection& c, std::size_t first, std::size_t count) {
            const auto batch = std::span<const std::int64_t>(numbering->book_ids).subspan(first, count);
            auto found = catalog::candidates_among(c, numbering->library_id, batch,
                                                   restriction::restriction_conditions(c, user_id));
            std::unordered_map<std::int64_t, BookRow> still;
            for (auto& candidate : found)
                if (series_key(candidate.series_name) == numbering->key)
                    still.emplace(candidate.book.id, std::move(candidate.book));
            std::vector<BookRow> books;
            books.reserve(still.size());
            for (const std::int64_t id : batch)
                if (auto it = still.find(id); it != still.end()) books.push_back(std::move(it->second));
            const SeriesOverride series{series_id(numbering->library_id, numbering->key), numbering->key};
            auto records = build_book_dtos(c, books, series, numbering->numbered + 1);
            numbering->numbered += static_cast<std::int64_t>(books.size());
            return records;
        });
    co_return co_await streamed_unpaged_page(req, keys, series_books_batch, std::move(batches), clean);
}

runtime::Task<http::Response> get_series_thumbnail(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto first = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        const auto [library_id, key] = visible_series_id(req, caller);
        auto books =
            find_books_by_series_key(c, library_id, key, restriction::restriction_conditions(c, caller.user_id));
        if (books.empty()) throw ApiError::not_found("Series not found");
        return std::move(books.front());
    });
    co_return co_await media::serve_reader_thumbnail(state, first, req, caller);
}

}  // namespace folioark::api::komga
