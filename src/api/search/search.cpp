#include "api/search/search.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/response/record_pieces.hpp"
#include "core/repository/book.hpp"
#include "api/browse/scope.hpp"
#include "api/search/records.hpp"
#include "core/query/browse.hpp"
#include "core/query/global_search.hpp"
#include "core/repository/library.hpp"
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>

namespace folioark::api::search {

namespace q = core::query;
namespace repo = core::repository;

namespace {

constexpr std::int64_t default_book_limit = 20;
constexpr std::int64_t default_group_limit = 8;
constexpr std::int64_t max_search_results = 50;

std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        text::next_code_point(s, i);
        ++n;
    }
    return n;
}

template <class Row>
void add_named(std::vector<NamedSearchHit>& out, const Row& row, std::string_view query, std::int64_t limit) {
    if (static_cast<std::int64_t>(out.size()) >= limit || !name_matches(row.name, query)) return;
    out.push_back({row.id, row.name, row.icon, row.icon_type});
}

}  // namespace

bool name_matches(std::string_view name, std::string_view query) {
    return text::to_lower(name).find(text::to_lower(query)) != std::string::npos;
}

http::Response global_search(http::Request& req, const Caller& caller, core::db::Connection& conn) {
    const auto params = http::query<SearchQuery>(req);
    GlobalSearchResponse out;
    out.query = std::string(text::trim(params.q));
    if (code_point_count(out.query) < 2) return http::Response::json(200, json::write_json(out));

    const std::int64_t book_limit = std::clamp<std::int64_t>(params.limit.value_or(default_book_limit), 1, max_search_results);
    const std::int64_t group_limit = std::clamp<std::int64_t>(params.group_limit.value_or(default_group_limit), 1, max_search_results);
    q::BrowseContext ctx;
    ctx.user_id = caller.user_id;
    ctx.library_ids = browse::library_scope(caller);

    const std::int64_t user_id = caller.user_id;
    const q::BrowseFilter filter = q::book_browse::visible_books_filter(conn, ctx);
    std::vector<std::int64_t> book_ids;
    for (const auto& row : q::global_search::find_books(conn, out.query, filter, book_limit)) book_ids.push_back(row.id);
    for (auto& a : q::global_search::author_hits(conn, out.query, filter, group_limit)) {
        out.authors.push_back({a.id, std::move(a.name), a.book_count});
    }
    for (auto& s : q::global_search::series_hits(conn, out.query, filter, group_limit)) {
        out.series.push_back({std::move(s.series_name), s.book_count});
    }
    for (const auto& shelf : repo::shelf::find_visible(conn, user_id)) add_named(out.shelves, shelf, out.query, group_limit);
    for (const auto& shelf : repo::magic_shelf::find_visible(conn, user_id)) {
        add_named(out.magic_shelves, shelf, out.query, group_limit);
    }
    for (const auto& library : repo::library::find_all(conn)) {
        if (ctx.library_ids && std::find(ctx.library_ids->begin(), ctx.library_ids->end(), library.id) == ctx.library_ids->end()) {
            continue;
        }
        add_named(out.libraries, library, out.query, group_limit);
    }
    // The books, each as large as its file's texts make, are written a piece of about 256 KiB
    // at a time (response/record_pieces.hpp) between the answer's other members, which are
    // names and counts of at most `group_limit` each. A later piece reads its books again under
    // the caller's access.
    const bool descriptions = params.with_description != false;
    auto texts = response::records_by_id<books::BookDto>([user_id, descriptions](core::db::Connection& c,
                                                                                 std::span<const std::int64_t> batch) {
        auto found = books::build_book_dtos(c, repo::book::find_in_order(c, auth::accessible_book_ids(c, user_id, batch)), user_id);
        if (!descriptions) books::clear_descriptions(found);
        return found;
    });
    response::RecordPieces pieces(std::move(book_ids), std::move(texts), response::frame_around(json::write_json(out), "books"));
    return response::light_record_answer(conn, std::move(pieces), response::claim_on(app_state(req).db));
}

}  // namespace folioark::api::search
