// The facet values with their counts, for the filter panel.

#include "api/app/app_state.hpp"
#include "api/browse/handlers.hpp"
#include "api/browse/join.hpp"
#include "api/browse/links.hpp"
#include "api/browse/params.hpp"
#include "api/browse/records.hpp"
#include "api/browse/scope.hpp"
#include "core/error/api_error.hpp"
#include "core/query/browse.hpp"
#include "core/query/facet_tally.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>

namespace folioark::api::browse {

namespace q = core::query;
using core::ApiError;

namespace {

struct FacetDescriptor {
    std::string_view key;
    std::string_view title;
};

// The counted facets in the order of the answer.
constexpr std::array<FacetDescriptor, 27> facet_descriptors{{
    {"author", "Authors"},
    {"genre", "Genre"},
    {"tag", "Tags"},
    {"mood", "Moods"},
    {"series", "Series"},
    {"publisher", "Publisher"},
    {"language", "Language"},
    {"narrator", "Narrator"},
    {"file_type", "File Type"},
    {"read_status", "Read Status"},
    {"personal_rating", "Personal Rating"},
    {"published_year", "Published Year"},
    {"library", "Library"},
    {"shelf", "Shelf"},
    {"shelf_status", "Shelf Status"},
    {"match_score", "Metadata Match Score"},
    {"file_size", "File Size"},
    {"page_count", "Page Count"},
    {"amazon_rating", "Amazon Rating"},
    {"goodreads_rating", "Goodreads Rating"},
    {"hardcover_rating", "Hardcover Rating"},
    {"age_rating", "Age Rating"},
    {"content_rating", "Content Rating"},
    {"comic_character", "Comic Character"},
    {"comic_team", "Comic Team"},
    {"comic_location", "Comic Location"},
    {"comic_creator", "Comic Creator"},
}};

constexpr std::int64_t default_facet_limit = 100;
constexpr std::int64_t max_facet_limit = 500;

// The counts of `keys` in their order. Without a name filter the facets are counted together
// on two readers at once, each share reading every table it needs once; with one, each
// facet runs its own narrowed grouping statement.
runtime::Task<std::vector<std::vector<q::FacetCountRow>>> count_facets(const AppState& state,
                                                                        std::shared_ptr<const q::BrowseContext> ctx,
                                                                        std::vector<std::string_view> keys,
                                                                        std::optional<std::string> facet_query,
                                                                        std::int64_t limit) {
    if (facet_query && !text::trim(*facet_query).empty()) {
        auto job = [ctx = std::move(ctx), keys = std::move(keys), facet_query = std::move(facet_query),
                    limit](core::db::Connection& conn) {
            std::vector<std::vector<q::FacetCountRow>> out;
            for (const auto key : keys) out.push_back(q::book_browse::facet_counts(conn, *ctx, key, facet_query, limit));
            return out;
        };
        co_return co_await state.db.read(std::move(job));
    }
    std::vector<runtime::Task<std::vector<std::vector<q::FacetCountRow>>>> work;
    const auto shares = q::book_browse::split_facet_work(keys);
    for (const auto& share : shares) {
        if (share.empty()) continue;
        work.push_back(state.db.read([ctx, share, limit](core::db::Connection& conn) {
            return q::book_browse::facet_counts_of(conn, *ctx, share, limit);
        }));
    }
    auto counted = co_await join_all(std::move(work));
    std::map<std::string_view, std::vector<q::FacetCountRow>> by_key;
    std::size_t piece = 0;
    for (const auto& share : shares) {
        if (share.empty()) continue;
        for (std::size_t i = 0; i < share.size(); ++i) by_key[share[i]] = std::move(counted[piece][i]);
        ++piece;
    }
    std::vector<std::vector<q::FacetCountRow>> out;
    for (const auto key : keys) out.push_back(std::move(by_key[key]));
    co_return out;
}

}  // namespace

runtime::Task<http::Response> facets(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const BrowseParams params = parse_browse_query(req);
    // Read before anything the answer is made of, so that a commit in between is never
    // hidden under the generation it raised.
    const std::uint64_t generation = co_await catalogue_generation(state);
    const std::string cache_key = answer_key("facets", caller, req.query());
    if (const auto hit = state.answers->find(cache_key, generation)) co_return http::Response::json(200, *hit);
    const auto resolved = co_await resolve_scope(state, caller, params);
    auto ctx = std::make_shared<const q::BrowseContext>(std::move(resolved));
    const std::string query = link_query(params);
    const std::int64_t limit = params.facet_limit.value_or(default_facet_limit);
    if (limit < 1 || limit > max_facet_limit) {
        throw ApiError::bad_request(fmt::format("facet_limit must be between 1 and {}.", max_facet_limit));
    }
    BrowseFacets out;
    out.links.push_back({{"self"}, with_query(facets_path, query)});

    const std::string_view wanted = params.facet_key ? text::trim(*params.facet_key) : std::string_view{};
    if (!wanted.empty()) {
        const FacetDescriptor* found = nullptr;
        for (const auto& d : facet_descriptors) {
            if (d.key == wanted) found = &d;
        }
        if (!found) throw ApiError::bad_request(fmt::format("Facet has no counts: {}", wanted));
        std::vector<std::string_view> keys(1, found->key);
        const auto values = co_await count_facets(state, ctx, std::move(keys), params.facet_query, limit);
        out.facets.push_back(facet_group(found->key, found->title, values[0], params, query));
        if (reads_clock(*ctx)) co_return http::Response::json(200, json::write_json(out));
        co_return cached_json(state, cache_key, generation, json::write_json(out));
    }

    out.facets.push_back(sort_facet_group(query));
    std::vector<std::string_view> keys;
    for (const auto& d : facet_descriptors) keys.push_back(d.key);
    const auto counted = co_await count_facets(state, ctx, std::move(keys), params.facet_query, limit);
    for (std::size_t i = 0; i < counted.size(); ++i) {
        out.facets.push_back(facet_group(facet_descriptors[i].key, facet_descriptors[i].title, counted[i], params, query));
    }
    // A magic shelf in the request whose rule reads the clock: its counts move with no commit.
    if (reads_clock(*ctx)) co_return http::Response::json(200, json::write_json(out));
    co_return cached_json(state, cache_key, generation, json::write_json(out));
}

}  // namespace folioark::api::browse
