// Duplicate detection: groups of live books whose metadata carries the same ISBN-13 text,
// each reduced to the books the caller may see, with the first of them suggested as the one
// to keep.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/records.hpp"
#include "api/books/write_records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_isbn.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <charconv>

namespace folioark::api::books {

namespace repo = core::repository;

namespace {

// The ids of a "3,7" list, in order; pieces that are not ids are skipped.
std::vector<std::int64_t> split_ids(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        auto piece = text::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::int64_t id = 0;
        if (!piece.empty() && piece.front() != '+') {
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
            if (ec == std::errc{} && end == piece.data() + piece.size()) out.push_back(id);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

runtime::Task<http::Response> find_duplicates(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<DuplicateDetectionRequest>(req);
    if (body.library_id) co_await auth::check_library_access(state, caller.user_id, *body.library_id);

    std::vector<repo::book_isbn::Isbn13Group> candidates;
    if (body.match_by_isbn) {
        candidates = co_await state.db.read([](core::db::Connection& c) { return repo::book_isbn::find_isbn13_groups(c); });
    }

    std::vector<DuplicateGroupDto> groups;
    for (const auto& candidate : candidates) {
        auto ids = split_ids(candidate.book_ids);
        if (ids.empty()) continue;
        if (body.library_id) {
            const std::int64_t library_id = *body.library_id;
            ids = co_await state.db.read([&ids, library_id](core::db::Connection& c) {
                std::vector<std::int64_t> kept;
                for (const std::int64_t id : ids) {
                    const auto book = repo::book::find_by_id(c, id);
                    if (book && book->library_id == library_id) kept.push_back(id);
                }
                return kept;
            });
        }
        ids = co_await auth::filter_accessible_book_ids(state, caller.user_id, ids);
        if (ids.size() < 2) continue;

        DuplicateGroupDto group{ids.front(), "ISBN", {}};
        const std::int64_t user_id = caller.user_id;
        group.books = co_await state.db.read([&ids, user_id](core::db::Connection& c) {
            std::vector<BookDto> books;
            for (const std::int64_t id : ids) {
                try {
                    books.push_back(load_book_dto(c, id, user_id));
                } catch (const core::ApiError& e) {
                    // Gone since the grouping: the group only shrinks. Any other failure fails the request.
                    if (e.kind() != core::ApiErrorKind::NotFound) throw;
                }
            }
            return books;
        });
        groups.push_back(std::move(group));
    }
    co_return http::Response::json(200, json::write_json(groups));
}

}  // namespace folioark::api::books
