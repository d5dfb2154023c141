// The facet values with their counts, for the filter panel.

#include "api/app/app_state.hpp"
#include "api/browse/handlers.hpp"
#include "api/response/record_pieces.hpp"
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

// The facets answer. Every link carries the request's own query (up to a request head long),
// and a facet lists up to 500 values of up to 1,000 characters each: at its bounds the whole
// answer is hundreds of megabytes. So its links are made one at a time from the counted values
// and written a piece of about 256 KiB at a time (response/record_pieces.hpp), each group of
// links in its own frame; an answer that fits one piece is answered, and kept, whole.
struct FacetAnswer {
    BrowseParams params;
    std::string query;
    // The groups in order, the sort group first when `with_sort`, and the counted values of
    // each facet group.
    bool with_sort = false;
    std::vector<FacetGroupMetadata> groups;
    std::vector<std::vector<q::FacetCountRow>> values;
    // Where each group's links end among all the links.
    std::vector<std::size_t> ends;

    FacetLink link(std::size_t position) const {
        const auto group = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), position) - ends.begin());
        const std::size_t index = position - (group ? ends[group - 1] : 0);
        if (with_sort && group == 0) return sort_link(index, query);
        return facet_link(groups[group].key, values[group - (with_sort ? 1 : 0)][index], params, query);
    }
};

runtime::Task<http::Response> facets_answer(const AppState& state, std::shared_ptr<FacetAnswer> answer,
                                            const BrowseFacets& head, bool keep, const std::string& cache_key,
                                            std::uint64_t generation) {
    std::vector<std::size_t> sizes;
    if (answer->with_sort) sizes.push_back(sort_link_count());
    for (const auto& v : answer->values) sizes.push_back(v.size());
    std::size_t end = 0;
    for (const auto size : sizes) answer->ends.push_back(end += size);
    auto frame = response::frame_around(json::write_json(head), "facets");
    frame.runs = sizes;
    frame.open_run = [answer](std::size_t run, std::string& out) {
        out += R"({"metadata":)";
        json::append_json(out, answer->groups[run]);
        out += R"(,"links":[)";
    };
    frame.close_run = [](std::size_t, std::string& out) { out += "]}"; };
    response::RecordTexts texts = [answer](core::db::Connection&, std::size_t first, std::size_t count) {
        std::vector<std::string> out(count);
        for (std::size_t i = 0; i < count; ++i) json::append_json(out[i], answer->link(first + i));
        return out;
    };
    response::RecordPieces pieces(end, std::move(texts), std::move(frame));
    auto answered = co_await state.db.read([&pieces, &state](core::db::Connection& c) {
        return response::light_record_answer(c, std::move(pieces), response::claim_on(state.db));
    });
    auto* whole = std::get_if<std::string>(&answered.body());
    if (!keep || !whole) co_return answered;
    co_return cached_json(state, cache_key, generation, std::move(*whole));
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
    auto answer = std::make_shared<FacetAnswer>();
    answer->params = params;
    answer->query = query;

    const std::string_view wanted = params.facet_key ? text::trim(*params.facet_key) : std::string_view{};
    if (!wanted.empty()) {
        const FacetDescriptor* found = nullptr;
        for (const auto& d : facet_descriptors) {
            if (d.key == wanted) found = &d;
        }
        if (!found) throw ApiError::bad_request(fmt::format("Facet has no counts: {}", wanted));
        std::vector<std::string_view> keys(1, found->key);
        answer->values = co_await count_facets(state, ctx, std::move(keys), params.facet_query, limit);
        answer->groups.push_back({"facet", std::string(found->key), std::string(found->title)});
        // Named first: g++ 12 destroys twice what a co_await expression builds.
        auto answering = facets_answer(state, answer, out, !reads_clock(*ctx), cache_key, generation);
        co_return co_await std::move(answering);
    }

    answer->with_sort = true;
    answer->groups.push_back({"sort", "sort", "Sort"});
    std::vector<std::string_view> keys;
    for (const auto& d : facet_descriptors) keys.push_back(d.key);
    answer->values = co_await count_facets(state, ctx, std::move(keys), params.facet_query, limit);
    for (std::size_t i = 0; i < answer->values.size(); ++i) {
        answer->groups.push_back({"facet", std::string(facet_descriptors[i].key), std::string(facet_descriptors[i].title)});
    }
    // A magic shelf in the request whose rule reads the clock: its counts move with no commit,
    // so its answer is not kept.
    auto answering = facets_answer(state, answer, out, !reads_clock(*ctx), cache_key, generation);
    co_return co_await std::move(answering);
}

}  // namespace folioark::api::browse
