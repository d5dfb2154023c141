#include "api/opds/handlers.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/device_auth/opds_auth.hpp"
#include "api/opds/feed.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "api/opds/records.hpp"
#include "api/response/record_pieces.hpp"
#include "api/response/timestamp.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/opds_catalog.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/library.hpp"
#include "core/query/magic_shelf_books.hpp"
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"
#include "service/content/streaming.hpp"
#include "platform/http/extract.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

namespace folioark::api::opds {

namespace {

namespace repo = core::repository;
namespace catalog_query = core::query::opds_catalog;
using core::ApiError;
using core::db::Connection;
using repo::book::BookRow;

constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 100;
constexpr std::int64_t kSurpriseCount = 25;

// --- Gate and scope ------------------------------------------------------------------------

bool setting_on(Connection& c, std::string_view category) {
    const auto value = repo::app_settings::get(c, category, "opds_server_enabled");
    if (!value || value->size() != 4) return false;
    return text::to_lower(*value) == "true";
}

// Read on every request, so switching the catalogue off takes effect at once.
void require_opds_enabled(Connection& c) {
    if (setting_on(c, "opds") || setting_on(c, "general")) return;
    throw ApiError::forbidden("OPDS is disabled");
}

// One read snapshot for the gate, the counts, the page and its batch reads: the numbers and
// the entries agree, and SQLite takes its shared lock once rather than once per statement.
template <class F>
auto read_snapshot(const AppState& state, F fn) {
    return state.db.read(
        [fn = std::move(fn)](Connection& c) mutable { return c.transaction(fn, core::db::TransactionMode::Deferred); });
}

runtime::Task<void> require_opds_enabled(const AppState& state) {
    co_await state.db.read([](Connection& c) { require_opds_enabled(c); });
}

catalog_query::LibraryScope library_scope(const Caller& caller) {
    if (caller.is_admin) return std::nullopt;
    return caller.library_ids;
}

// The caller's libraries and content restrictions, as every listing of the JSON API applies them.
catalog_query::Visibility visibility(Connection& c, const Caller& caller) {
    return {library_scope(caller), core::query::content_restriction::restriction_conditions(c, caller.user_id)};
}

struct Paging {
    std::int64_t page = 1;
    std::int64_t size = kDefaultPageSize;
    std::int64_t offset() const { return (page - 1) * size; }
};

Paging paging_of(const OpdsCatalogQuery& query) {
    Paging p;
    if (query.page && *query.page > 1) p.page = *query.page;
    if (query.size) p.size = std::clamp<std::int64_t>(*query.size, 1, kMaxPageSize);
    // A page so far out that its offset cannot be represented shows nothing, like any page
    // past the end.
    if (p.page > std::numeric_limits<std::int64_t>::max() / p.size) p.page = std::numeric_limits<std::int64_t>::max() / p.size;
    return p;
}

std::int64_t total_pages(std::int64_t total, std::int64_t size) { return total == 0 ? 1 : (total + size - 1) / size; }

http::Response feed_response(std::string body, std::string_view type) {
    return http::Response::bytes(200, std::move(body), type);
}

// The pieces a feed goes out in: about this many bytes each, however long its entries are.
constexpr std::size_t feed_piece_bytes = response::record_piece_bytes;

// --- Acquisition feeds -----------------------------------------------------------------------

// An acquisition feed holds up to a hundred entries, and an entry is as long as what its book's
// files named: a description of 64 KiB, a hundred authors of a thousand characters, a hundred
// categories and a hundred files make an entry of about 270 KB. So a feed is never built whole:
// its books' ids are found with its counts, then its head is written, its entries a few at a
// time into pieces of about 256 KiB as the client takes them (the record pieces of the JSON
// answers, each piece a heavy read in the caller's share), and its closing tag after the last.
// The feed reads as it always did.

// What the entries of a step of a feed need, read in four batch statements.
struct StepEntries {
    std::vector<BookRow> books;
    std::vector<repo::book_metadata::BookMetadataRow> metadata;
    std::vector<std::pair<std::int64_t, repo::book_metadata::AuthorRow>> authors;
    std::vector<std::pair<std::int64_t, repo::book_metadata::TermRow>> categories;
    std::vector<repo::book_file::BookFileRow> files;
};

StepEntries load_entries(Connection& c, std::vector<BookRow> books) {
    StepEntries out;
    out.books = std::move(books);
    if (out.books.empty()) return out;
    std::vector<std::int64_t> ids;
    ids.reserve(out.books.size());
    for (const auto& book : out.books) ids.push_back(book.id);
    out.metadata = repo::book_metadata::find_by_book_ids(c, ids);
    out.authors = repo::book_metadata::find_authors_for_books(c, ids);
    out.categories = repo::book_metadata::find_categories_for_books(c, ids);
    out.files = repo::book_file::find_by_books(c, ids);
    return out;
}

std::vector<std::int64_t> ids_of(const std::vector<BookRow>& books) {
    std::vector<std::int64_t> ids;
    ids.reserve(books.size());
    for (const auto& book : books) ids.push_back(book.id);
    return ids;
}

struct FeedSpec {
    std::string_view id;
    std::string_view title;
    std::string self_href;
    std::int64_t page = 1;
    std::int64_t size = kDefaultPageSize;
    std::int64_t total = 0;
    std::int64_t total_pages = 1;
};

// A book's addition as the entry's Atom date (RFC 3339, which the database's own text is not);
// the feed's time for a book without a readable one.
std::string entry_updated(const BookRow& book, const std::string& feed_updated) {
    if (!book.added_on) return feed_updated;
    return response::stored_time_rfc3339(*book.added_on, response::ZeroOffset::numeric).value_or(feed_updated);
}

// The entries of a step's books, each at its place among `ids`, every book read again under
// its reader's reach: one deleted or moved out of it since the feed's books were found is left
// out, and so is one without metadata (counted, but nothing to show).
std::vector<std::string> entry_texts(Connection& c, std::int64_t user_id, std::span<const std::int64_t> ids,
                                     const std::string& feed_updated) {
    std::vector<std::string> out(ids.size());
    auto books = repo::book::find_in_order(c, auth::accessible_book_ids(c, user_id, ids));
    std::erase_if(books, [](const BookRow& book) { return book.deleted.value_or(false); });
    const StepEntries entries = load_entries(c, std::move(books));

    std::unordered_map<std::int64_t, const repo::book_metadata::BookMetadataRow*> metadata;
    for (const auto& row : entries.metadata) metadata.emplace(row.book_id, &row);
    std::unordered_map<std::int64_t, std::vector<std::string_view>> authors;
    for (const auto& [book_id, author] : entries.authors) {
        if (author.name) authors[book_id].push_back(*author.name);
    }
    std::unordered_map<std::int64_t, std::vector<std::string_view>> categories;
    for (const auto& [book_id, term] : entries.categories) categories[book_id].push_back(term.name);
    std::unordered_map<std::int64_t, std::vector<const repo::book_file::BookFileRow*>> files;
    for (const auto& file : entries.files) files[file.book_id].push_back(&file);

    static const std::vector<std::string_view> no_names;
    static const std::vector<const repo::book_file::BookFileRow*> no_files;
    for (const auto& book : entries.books) {
        const auto m = metadata.find(book.id);
        if (m == metadata.end()) continue;
        // A step holds a few ids: a scan of them is no cost.
        const auto at = std::ranges::find(ids, book.id);
        if (at == ids.end()) continue;
        const auto a = authors.find(book.id);
        const auto k = categories.find(book.id);
        const auto f = files.find(book.id);
        // Written inside the feed element, as the entry reads in the feed.
        OpdsFeedWriter w(1);
        feed::acquisition_entry(w, book.id, *m->second, a == authors.end() ? no_names : a->second,
                                k == categories.end() ? no_names : k->second, f == files.end() ? no_files : f->second,
                                entry_updated(book, feed_updated),
                                // The cover route serves an audiobook's own art where the book has no cover.
                                book.book_cover_hash.has_value() || book.audiobook_cover_hash.has_value());
        out[static_cast<std::size_t>(at - ids.begin())] = w.finish();
    }
    return out;
}

// The feed of `ids` (the page's books, in its order), for the reader `user_id`.
runtime::Task<http::Response> acquisition_feed(const AppState& state, FeedSpec spec, std::int64_t user_id,
                                               std::vector<std::int64_t> ids) {
    auto updated = std::make_shared<const std::string>(rfc3339_now());
    OpdsFeedWriter w;
    feed::start_feed(w);
    feed::feed_header(w, spec.id, spec.title, spec.self_href, *updated);
    feed::opensearch_counts(w, spec.total, (spec.page - 1) * spec.size + 1, spec.size);
    feed::paging_link(w, "first", spec.self_href, 1, spec.size);
    if (spec.page > 1) feed::paging_link(w, "previous", spec.self_href, spec.page - 1, spec.size);
    if (spec.page < spec.total_pages) feed::paging_link(w, "next", spec.self_href, spec.page + 1, spec.size);
    feed::paging_link(w, "last", spec.self_href, spec.total_pages, spec.size);
    response::RecordFrame frame;
    frame.open = w.take();
    frame.separator.clear();
    frame.close = feed::finish_feed(w);
    response::IdRecordTexts texts = [user_id, updated](Connection& c, std::span<const std::int64_t> step) {
        return entry_texts(c, user_id, step, *updated);
    };
    response::RecordPieces pieces(std::move(ids), std::move(texts), std::move(frame), feed_piece_bytes);
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, std::move(pieces), std::string(acquisition_type));
    co_return co_await std::move(answering);
}

// The catalogue's base link: its filters in a fixed order, never page or size.
std::string catalog_link(const OpdsCatalogQuery& q) {
    std::vector<std::string> params;
    if (q.library_id) params.push_back(fmt::format("libraryId={}", *q.library_id));
    if (q.shelf_id) params.push_back(fmt::format("shelfId={}", *q.shelf_id));
    if (q.magic_shelf_id) params.push_back(fmt::format("magicShelfId={}", *q.magic_shelf_id));
    if (q.author) params.push_back("author=" + percent_encode(*q.author));
    if (q.series) params.push_back("series=" + percent_encode(*q.series));
    if (q.q) params.push_back("q=" + percent_encode(*q.q));
    if (params.empty()) return "/api/v1/opds/catalog";
    std::string out = "/api/v1/opds/catalog?";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += '&';
        out += params[i];
    }
    return out;
}

// --- Navigation feeds ----------------------------------------------------------------------

struct NavigationRow {
    std::string title;
    std::string id;
    std::string href;
};

http::Response navigation_feed(std::string_view id, std::string_view title, std::string_view self_href,
                               const std::vector<NavigationRow>& rows) {
    const std::string updated = rfc3339_now();
    OpdsFeedWriter w;
    feed::start_feed(w);
    feed::feed_header(w, id, title, self_href, updated);
    for (const auto& row : rows) feed::navigation_entry(w, row.title, row.id, row.href, row.title, updated);
    return feed_response(feed::finish_feed(w), navigation_type);
}

// One page of an author or series list as a navigation feed, written and sent a piece at a time
// from the page's names (the page holds its names, never the list): each entry leads to the
// catalogue filtered by its name, the name percent-encoded into the id and the filter link. The
// feed links to the first page, the one before and, while the list goes on, the next one, which
// reading apps follow to the end of the list.
struct NameFeed {
    std::string id;
    std::string title;
    std::string self_href;
    Paging paging;
    catalog_query::NamePage page;
    std::string_view urn_kind;
    std::string_view filter;
    std::string updated = rfc3339_now();
    OpdsFeedWriter w;
    std::size_t next = 0;
    bool started = false;
    bool finished = false;

    std::optional<std::string> piece() {
        if (finished) return std::nullopt;
        if (!started) {
            started = true;
            feed::start_feed(w);
            feed::feed_header(w, id, title, self_href, updated);
            feed::paging_link(w, "first", self_href, 1, paging.size, navigation_type);
            if (paging.page > 1) feed::paging_link(w, "previous", self_href, paging.page - 1, paging.size, navigation_type);
            if (page.more) feed::paging_link(w, "next", self_href, paging.page + 1, paging.size, navigation_type);
        }
        while (next < page.names.size() && w.size() < feed_piece_bytes) {
            const std::string& name = page.names[next++];
            const std::string encoded = percent_encode(name);
            feed::navigation_entry(w, name, fmt::format("urn:folioark:{}:{}", urn_kind, encoded),
                                   fmt::format("/api/v1/opds/catalog?{}={}&page=1&size=50", filter, encoded), name,
                                   updated);
        }
        if (next == page.names.size()) {
            finished = true;
            return feed::finish_feed(w);
        }
        return w.take();
    }
};

http::Response name_feed(std::shared_ptr<NameFeed> feed) {
    http::StreamBody body;
    body.next = [feed]() -> runtime::Task<std::optional<std::string>> { co_return feed->piece(); };
    return http::Response::stream(200, std::move(body), navigation_type);
}

}  // namespace

runtime::Task<http::Response> root(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    co_await require_opds_enabled(state);
    struct Item {
        std::string_view title, id, href, content;
    };
    static constexpr Item items[] = {
        {"All Books", "urn:folioark:all", "/api/v1/opds/catalog?page=1&size=50", "Browse all books"},
        {"Recently Added", "urn:folioark:recent", "/api/v1/opds/recent?page=1&size=50", "Recently added books"},
        {"Libraries", "urn:folioark:libraries", "/api/v1/opds/libraries", "Browse by library"},
        {"Shelves", "urn:folioark:shelves", "/api/v1/opds/shelves", "Browse by shelf"},
        {"Magic Shelves", "urn:folioark:magic-shelves", "/api/v1/opds/magic-shelves", "Browse smart shelves"},
        {"Authors", "urn:folioark:authors", "/api/v1/opds/authors", "Browse by author"},
        {"Series", "urn:folioark:series", "/api/v1/opds/series", "Browse by series"},
        {"Surprise Me", "urn:folioark:surprise", "/api/v1/opds/surprise", "Random books"},
    };
    const std::string updated = rfc3339_now();
    OpdsFeedWriter w;
    feed::start_feed(w);
    feed::feed_header(w, "urn:folioark:root", "Folioark Catalog", "/api/v1/opds", updated);
    w.empty_tag("link", {{"rel", "search"}, {"href", "/api/v1/opds/search.opds"}, {"type", search_description_type}});
    for (const auto& item : items) feed::navigation_entry(w, item.title, item.id, item.href, item.content, updated);
    co_return feed_response(feed::finish_feed(w), navigation_type);
}

runtime::Task<http::Response> libraries(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = library_scope(caller);
    auto rows = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        if (scope && scope->empty()) return std::vector<repo::library::LibraryRow>{};
        return repo::library::find_all(c);
    });
    if (scope) std::erase_if(rows, [&](const auto& row) { return !std::ranges::binary_search(*scope, row.id); });
    std::vector<std::pair<std::string, const repo::library::LibraryRow*>> keyed;
    keyed.reserve(rows.size());
    for (const auto& row : rows) keyed.emplace_back(text::to_lower(row.name), &row);
    std::ranges::stable_sort(keyed, {}, &decltype(keyed)::value_type::first);
    std::vector<NavigationRow> entries;
    for (const auto& [key, row] : keyed) {
        entries.push_back({row->name, fmt::format("urn:folioark:library:{}", row->id),
                           fmt::format("/api/v1/opds/catalog?libraryId={}&page=1&size=50", row->id)});
    }
    co_return navigation_feed("urn:folioark:navigation:libraries", "Libraries", "/api/v1/opds/libraries", entries);
}

runtime::Task<http::Response> shelves(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto rows = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        return repo::shelf::find_visible(c, caller.user_id);
    });
    std::vector<NavigationRow> entries;
    for (const auto& row : rows) {
        entries.push_back({row.name, fmt::format("urn:folioark:shelf:{}", row.id),
                           fmt::format("/api/v1/opds/catalog?shelfId={}&page=1&size=50", row.id)});
    }
    co_return navigation_feed("urn:folioark:navigation:shelves", "Shelves", "/api/v1/opds/shelves", entries);
}

runtime::Task<http::Response> magic_shelves(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto rows = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        return repo::magic_shelf::find_visible(c, caller.user_id);
    });
    std::vector<NavigationRow> entries;
    for (const auto& row : rows) {
        entries.push_back({row.name, fmt::format("urn:folioark:magic-shelf:{}", row.id),
                           fmt::format("/api/v1/opds/catalog?magicShelfId={}&page=1&size=50", row.id)});
    }
    co_return navigation_feed("urn:folioark:navigation:magic-shelves", "Magic Shelves", "/api/v1/opds/magic-shelves",
                              entries);
}

runtime::Task<http::Response> authors(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const Paging paging = paging_of(http::query<OpdsCatalogQuery>(req));
    auto page = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        return catalog_query::author_names(c, visibility(c, caller), paging.size, paging.offset());
    });
    co_return name_feed(std::make_shared<NameFeed>(NameFeed{"urn:folioark:navigation:authors", "Authors",
                                                            "/api/v1/opds/authors", paging, std::move(page), "author",
                                                            "author"}));
}

runtime::Task<http::Response> series(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const Paging paging = paging_of(http::query<OpdsCatalogQuery>(req));
    auto page = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        return catalog_query::series_names(c, visibility(c, caller), paging.size, paging.offset());
    });
    co_return name_feed(std::make_shared<NameFeed>(NameFeed{"urn:folioark:navigation:series", "Series",
                                                            "/api/v1/opds/series", paging, std::move(page), "series",
                                                            "series"}));
}

runtime::Task<http::Response> catalog(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<OpdsCatalogQuery>(req);
    const Paging paging = paging_of(query);
    catalog_query::CatalogFilter filter;
    filter.scope = library_scope(caller);
    filter.user_id = caller.user_id;
    filter.library_id = query.library_id;
    filter.shelf_id = query.shelf_id;
    filter.author = query.author;
    filter.series = query.series;
    filter.q = query.q;
    filter.sort_order = opds_auth::opds_auth_user(req).sort_order;
    auto [total, ids] = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        if (query.shelf_id) {
            const auto shelf = repo::shelf::find_by_id(c, *query.shelf_id);
            if (!shelf) throw ApiError::not_found("Shelf not found");
            if (shelf->user_id != caller.user_id && !shelf->is_public && !caller.is_admin)
                throw ApiError::forbidden("You are not allowed to access this shelf");
        }
        if (query.magic_shelf_id) {
            const auto shelf = repo::magic_shelf::find_by_id(c, *query.magic_shelf_id);
            if (!shelf) throw ApiError::not_found("Magic shelf not found");
            if (shelf->user_id != caller.user_id && !shelf->is_public && !caller.is_admin)
                throw ApiError::forbidden("You are not allowed to access this magic shelf");
            const core::query::magic_shelf_books::Shelf named{shelf->id, shelf->user_id, shelf->filter_json};
            // The rule runs once, within what the caller's read of it may cost.
            filter.magic_shelf_book_ids =
                core::query::magic_shelf_books::read_or_refuse(c, caller.user_id, {&named, 1})[0].ids;
        }
        filter.restrictions = core::query::content_restriction::restriction_conditions(c, caller.user_id);
        auto found = catalog_query::catalog_page(c, filter, paging.size, paging.offset());
        return std::pair{found.total, ids_of(found.rows)};
    });
    FeedSpec spec{"urn:folioark:catalog", "Folioark Catalog", catalog_link(query), paging.page, paging.size, total,
                  total_pages(total, paging.size)};
    auto answering = acquisition_feed(state, std::move(spec), caller.user_id, std::move(ids));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> recent(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const Paging paging = paging_of(http::query<OpdsCatalogQuery>(req));
    auto [total, ids] = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        auto found = catalog_query::recent_page(c, visibility(c, caller), paging.size, paging.offset());
        return std::pair{found.total, ids_of(found.rows)};
    });
    FeedSpec spec{"urn:folioark:recent", "Recently Added", "/api/v1/opds/recent", paging.page, paging.size, total,
                  total_pages(total, paging.size)};
    auto answering = acquisition_feed(state, std::move(spec), caller.user_id, std::move(ids));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> surprise(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto ids = co_await read_snapshot(state, [&](Connection& c) {
        require_opds_enabled(c);
        return ids_of(catalog_query::random_books(c, visibility(c, caller), kSurpriseCount));
    });
    const auto count = static_cast<std::int64_t>(ids.size());
    FeedSpec spec{"urn:folioark:surprise", "Surprise Me", "/api/v1/opds/surprise", 1, kSurpriseCount, count, 1};
    auto answering = acquisition_feed(state, std::move(spec), caller.user_id, std::move(ids));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> search_description(http::Request&, const Caller&) {
    co_return feed_response(feed::opensearch_description(), search_description_type);
}

runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<OpdsDownloadQuery>(req);
    co_await require_opds_enabled(state);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    auto file = co_await state.db.read([&](Connection& c) {
        if (query.file_id) {
            auto named = repo::book_file::find_by_id(c, *query.file_id);
            if (!named) throw ApiError::not_found("File not found");
            if (named->book_id != book_id) throw ApiError::not_found("File does not belong to this book");
            return std::move(*named);
        }
        auto files = repo::book_file::find_by_book(c, book_id);
        if (files.empty()) throw ApiError::not_found("No files found");
        const auto main = std::ranges::find_if(files, &repo::book_file::BookFileRow::is_book);
        return std::move(main != files.end() ? *main : files.front());
    });
    // Always through the server: reading apps cannot be relied on to follow a redirect to
    // another host with their Basic credentials dropped.
    auto place = co_await answer_file_place(req, caller);
    co_return co_await service::content::stream_book_file(*blob, file, std::nullopt, false, std::move(place));
}

runtime::Task<http::Response> cover(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await require_opds_enabled(state);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto book = co_await state.db.read([&](Connection& c) { return repo::book::find_by_id(c, book_id); });
    if (!book) throw ApiError::not_found("Book not found");
    co_return co_await media::serve_reader_thumbnail(state, *book, req, caller);
}

}  // namespace folioark::api::opds
