// Books similar to one book: one point per shared category and per shared author, ranked by the
// database, cut to the caller's view, scored against the best candidate before the cut.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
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

    auto answer = co_await state.db.read([&](core::db::Connection& conn) {
        std::vector<BookRecommendationDto> out;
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
        auto cards = build_book_cards(conn, rows, user_id, true);
        std::unordered_map<std::int64_t, BookCardDto*> by_id;
        for (auto& card : cards) by_id.emplace(card.id, &card);
        for (const std::int64_t id : candidate_ids) {
            const auto it = by_id.find(id);
            if (it == by_id.end()) continue;
            out.push_back(BookRecommendationDto{std::move(*it->second), similarity.at(id)});
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::books
