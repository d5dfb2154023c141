// Duplicate detection: groups of live books whose metadata carries the same ISBN-13 text,
// each reduced to the books the caller may see, with the first of them suggested as the one
// to keep.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/records.hpp"
#include "api/books/write_records.hpp"
#include "api/response/record_pieces.hpp"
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

    // The groups are found in one read under the route's heavy read: their books' ids, each
    // group kept to the books of the library asked for that the caller may see, and kept when
    // two remain. The answer holds those ids and one piece; the records (each as large as the
    // texts its file brought, and a group as large as the books that share an ISBN) are built
    // a few at a time as the pieces go (response/record_pieces.hpp).
    struct Groups {
        std::vector<std::int64_t> ids;
        std::vector<std::size_t> sizes;
        std::vector<std::int64_t> suggested;
    };
    const std::int64_t user_id = caller.user_id;
    state.db.keep_pages();
    auto groups = std::make_shared<Groups>();
    if (body.match_by_isbn) {
        *groups = co_await state.db.read([&body, user_id](core::db::Connection& c) {
            Groups found;
            for (const auto& candidate : repo::book_isbn::find_isbn13_groups(c)) {
                auto ids = split_ids(candidate.book_ids);
                if (body.library_id) {
                    std::erase_if(ids, [&c, library_id = *body.library_id](std::int64_t id) {
                        const auto book = repo::book::find_by_id(c, id);
                        return !book || book->library_id != library_id;
                    });
                }
                ids = auth::accessible_book_ids(c, user_id, ids);
                if (ids.size() < 2) continue;
                found.suggested.push_back(ids.front());
                found.sizes.push_back(ids.size());
                found.ids.insert(found.ids.end(), ids.begin(), ids.end());
            }
            return found;
        });
    }

    response::RecordFrame frame;
    frame.runs = groups->sizes;
    // The members of DuplicateGroupDto in its order, its books last.
    frame.open_run = [groups](std::size_t run, std::string& out) {
        out += R"({"suggestedTargetBookId":)";
        json::append_json(out, groups->suggested[run]);
        out += R"(,"matchReason":"ISBN","books":[)";
    };
    frame.close_run = [](std::size_t, std::string& out) { out += "]}"; };
    auto ids = std::move(groups->ids);
    response::RecordPieces pieces(std::move(ids), response::records_by_id<BookDto>([user_id](core::db::Connection& c,
                                                                                             std::span<const std::int64_t> batch) {
        std::vector<BookDto> books;
        for (const std::int64_t id : auth::accessible_book_ids(c, user_id, batch)) {
            try {
                books.push_back(load_book_dto(c, id, user_id));
            } catch (const core::ApiError& e) {
                // Gone since the grouping: the group only shrinks. Any other failure fails the request.
                if (e.kind() != core::ApiErrorKind::NotFound) throw;
            }
        }
        return books;
    }), std::move(frame));
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, std::move(pieces));
    co_return co_await std::move(answering);
}

}  // namespace folioark::api::books
