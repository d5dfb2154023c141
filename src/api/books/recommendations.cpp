// Books similar to one book: one point per shared category and per shared author, ranked by the
// database, cut to the caller's view, scored against the best candidate before the cut.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/books/query_records.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/repository/book_recommendation.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <algorithm>
#include <unordered_set>

namespace folioark::api::books {

namespace repo = core::repository;

namespace {

constexpr std::int64_t min_limit = 1;
constexpr std::int64_t max_recommendations = 100;

}  // namespace

runtime::Task<http::Response> get_recommendations(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "id");
    const auto query = http::query<RecommendationsQuery>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const std::int64_t limit = std::clamp(query.limit, min_limit, max_recommendations);
    const auto scope = co_await auth::accessible_library_ids(state, caller.user_id);
    const std::int64_t user_id = caller.user_id;

    // The candidates in one read under the route's heavy read; their cards (each as large as
    // its book's title, series and hundred authors make it) a piece of about 256 KiB at a time
    // (response/record_pieces.hpp), each piece reading its books again under the caller's access.
    struct Candidates {
        std::vector<std::int64_t> ids;
        std::unordered_map<std::int64_t, double> similarity;
    };
    state.db.keep_pages();
    auto found = co_await state.db.read([&](core::db::Connection& conn) {
        Candidates out;
        std::vector<std::int64_t> category_ids;
        for (const auto& c : repo::book_metadata::find_categories(conn, book_id)) category_ids.push_back(c.id);
        std::vector<std::int64_t> author_ids;
        for (const auto& a : repo::book_metadata::find_authors(conn, book_id)) author_ids.push_back(a.id);
        const auto scores =
            repo::book_recommendation::score_candidates(conn, book_id, category_ids, author_ids, limit);
        if (scores.empty()) return out;

        // Scored before the visibility cut: the best candidate overall scores 1.0 even when the
        // caller cannot see it.
        std::int64_t best = 0;
        std::vector<std::int64_t> candidate_ids;
        for (const auto& [id, total] : scores) {
            best = std::max(best, total);
            candidate_ids.push_back(id);
        }
        const auto similarity = recommendations::normalise_scores(scores, best < 2 ? 1 : best);

        auto rows = find_books_by_ids(conn, candidate_ids);
        if (!scope.unrestricted()) {
            rows = keep_books_in_libraries(std::move(rows), *scope.library_ids);
            std::vector<std::int64_t> kept;
            for (const auto& r : rows) kept.push_back(r.id);
            const auto allowed_list = core::query::content_restriction::filter_allowed_book_ids(conn, user_id, kept);
            const std::unordered_set<std::int64_t> allowed(allowed_list.begin(), allowed_list.end());
            std::erase_if(rows, [&](const BookRow& r) { return !allowed.contains(r.id); });
        }
        std::unordered_set<std::int64_t> visible;
        for (const auto& r : rows) visible.insert(r.id);
        for (const std::int64_t id : candidate_ids) {
            if (!visible.contains(id)) continue;
            out.ids.push_back(id);
            out.similarity.emplace(id, similarity.at(id));
        }
        return out;
    });
    auto similarity = std::make_shared<const std::unordered_map<std::int64_t, double>>(std::move(found.similarity));
    response::IdRecordTexts texts = [user_id, similarity](core::db::Connection& conn, std::span<const std::int64_t> batch) {
        std::vector<std::string> out(batch.size());
        auto cards = build_book_cards(conn, find_books_by_ids(conn, auth::accessible_book_ids(conn, user_id, batch)), user_id, true);
        for (auto& card : cards) {
            const auto at = std::find(batch.begin(), batch.end(), card.id);
            if (at == batch.end()) continue;
            const std::int64_t id = card.id;
            json::append_json(out[static_cast<std::size_t>(at - batch.begin())], BookRecommendationDto{std::move(card), similarity->at(id)});
        }
        return out;
    };
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, response::RecordPieces(std::move(found.ids), std::move(texts)));
    co_return co_await std::move(answering);
}

}  // namespace folioark::api::books
