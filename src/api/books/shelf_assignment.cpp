// Shelf assignment: books put on some of the caller's own shelves and taken off others in
// one request, answered with the books whose shelves it changed, as they are afterwards.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/write_records.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/shelves/shelf_moves.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/kept.hpp"
#include "core/repository/shelf.hpp"
#include "service/kobo/compatibility.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace folioark::api::books {

namespace shelf_repo = core::repository::shelf;
using core::ApiError;

namespace {

// Only the owner puts books on a shelf or takes them off; a public shelf of someone else is
// no exception, also not for an administrator.
void check_own_shelves(core::db::Connection& c, std::span<const std::int64_t> shelf_ids, std::int64_t user_id) {
    for (const std::int64_t id : shelf_ids) {
        const auto shelf = shelf_repo::find_by_id(c, id);
        if (!shelf) throw ApiError::not_found(fmt::format("Shelf not found: {}", id));
        if (shelf->user_id != user_id) throw ApiError::forbidden("Shelf belongs to another user");
    }
}

// Every book is paired with every shelf named, and each pair is a row looked at on a reader and
// written on the writer: the pairs are bounded, not each list alone, so that a request costs a
// bounded time (the writer it holds only a step of them at a time).
constexpr std::size_t max_shelf_assignment_pairs = 50'000;

void check_pairs(const ShelvesAssignmentRequest& body) {
    const std::size_t pairs = body.book_ids.size() * (body.shelves_to_assign.size() + body.shelves_to_unassign.size());
    if (pairs > max_shelf_assignment_pairs) {
        throw ApiError::bad_request(fmt::format(
            "A shelf assignment pairs at most {} books and shelves; this one pairs {}: send the books in parts",
            max_shelf_assignment_pairs, pairs));
    }
}

// The requested books (each once, in the order first named) whose shelves the assignment
// changes, read before it writes: a pair ends present when its shelf is assigned and not also
// unassigned, or was present and is not unassigned. One look per pair, so bounded as the writes are.
std::vector<std::int64_t> books_to_change(core::db::Connection& c, const ShelvesAssignmentRequest& body) {
    const auto named = [](const std::vector<std::int64_t>& list, std::int64_t id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    std::vector<std::int64_t> shelves = body.shelves_to_assign;
    for (const std::int64_t id : body.shelves_to_unassign) {
        if (!named(shelves, id)) shelves.push_back(id);
    }
    std::vector<std::int64_t> changed;
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t book : body.book_ids) {
        if (!seen.insert(book).second) continue;
        for (const std::int64_t shelf : shelves) {
            const bool before = shelf_repo::holds(c, book, shelf);
            const bool after = !named(body.shelves_to_unassign, shelf) && (before || named(body.shelves_to_assign, shelf));
            if (before != after) {
                changed.push_back(book);
                break;
            }
        }
    }
    return changed;
}

std::vector<std::int64_t> distinct(std::vector<std::int64_t> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

ApiError answer_too_large() {
    return ApiError::bad_request(fmt::format(
        "A shelf assignment answers at most {} books and shelves; this one would answer more: send the books in parts",
        max_shelf_assignment_pairs));
}

// The answer carries each changed book with the shelves the caller sees on it: those pairs are
// bounded as the written ones are, counted after each step's writes and before its commit (the
// total so far comes in and goes out), so a step that would make the answer larger is undone.
std::size_t check_answer_pairs(core::db::Connection& c, std::span<const std::int64_t> changed, std::int64_t user_id,
                               std::size_t pairs) {
    for (const std::int64_t book : changed) {
        pairs += static_cast<std::size_t>(shelf_repo::count_visible_holding(c, book, user_id));
        if (pairs > max_shelf_assignment_pairs) throw answer_too_large();
    }
    return pairs;
}

// The same bound judged on a reader before anything is written: each changed book's shelves
// as the caller will see them (those it sees now, plus the caller's own shelves the request puts
// it on, less those it takes it off). A request refused here never holds the writer, so it
// cannot keep other users' writes (their sign-ins among them) waiting for work it then undoes;
// the count under the write stays, for a change made in between. The pairs the request would
// add are judged against the caller's kept bounds too, as far as a reader can tell.
void check_answer_before_writing(core::db::Connection& c, const ShelvesAssignmentRequest& body, std::int64_t user_id) {
    const auto named = [](const std::vector<std::int64_t>& list, std::int64_t id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    const auto assign = distinct(body.shelves_to_assign);
    const auto unassign = distinct(body.shelves_to_unassign);
    std::size_t pairs = 0;
    std::int64_t adding = 0;
    for (const std::int64_t book : books_to_change(c, body)) {
        auto after = shelf_repo::count_visible_holding(c, book, user_id);
        for (const std::int64_t shelf : assign) {
            if (!named(unassign, shelf) && !shelf_repo::holds(c, book, shelf)) {
                ++after;
                ++adding;
            }
        }
        for (const std::int64_t shelf : unassign) {
            if (shelf_repo::holds(c, book, shelf)) --after;
        }
        pairs += static_cast<std::size_t>(std::max<std::int64_t>(after, 0));
        if (pairs > max_shelf_assignment_pairs) throw answer_too_large();
    }
    core::repository::kept::refuse_rows_past_room(c, core::users::kind::shelf_books, user_id, adding);
}

}  // namespace

runtime::Task<http::Response> assign_shelves(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<ShelvesAssignmentRequest>(req);
    check_pairs(body);
    co_await auth::require_books_access(state, caller.user_id, body.book_ids);

    const std::int64_t user_id = caller.user_id;
    const bool changes = !body.book_ids.empty() && (!body.shelves_to_assign.empty() || !body.shelves_to_unassign.empty());
    // An answer of more than one book may need pages (a record is as large as the texts its
    // file brought): their claim is taken before anything is written, so a caller past its
    // share is refused with nothing changed rather than after its change.
    response::WriteAnswerPages pages(state.db, req.client_gone(), auth::caller_key(state, req, user_id));
    if (changes && body.book_ids.size() > 1) pages.claim_now();
    co_await state.db.read([&body, user_id](core::db::Connection& c) {
        check_own_shelves(c, body.shelves_to_assign, user_id);
        check_own_shelves(c, body.shelves_to_unassign, user_id);
        service::kobo::ensure_kobo_compatible(c, user_id, body.shelves_to_assign, body.book_ids);
        if (!body.shelves_to_assign.empty()) shelf_repo::refuse_missing_books(c, body.book_ids);
        check_answer_before_writing(c, body, user_id);
    });

    // Each book once, in the order first named, put on the shelves to assign and then taken off
    // those to unassign (a shelf named in both ends without it), in short steps that give the
    // writer back between them. A step refused part way (a shelf deleted meanwhile, the caller's
    // bytes filled by another write meanwhile) answers the refusal; what the steps before it did
    // stays, as every pair is idempotent and the request may be sent again.
    std::vector<std::int64_t> changed;
    if (changes) {
        const auto assign = distinct(body.shelves_to_assign);
        const auto unassign = distinct(body.shelves_to_unassign);
        std::vector<shelves::ShelfMove> moves;
        std::unordered_set<std::int64_t> seen;
        for (const std::int64_t book : body.book_ids) {
            if (seen.insert(book).second) moves.push_back({book, assign, unassign});
        }
        std::size_t answered = 0;
        shelves::ShelfMoveChecks checks{
            // Looked at again where the pairs are written: a shelf deleted meanwhile is named.
            [&](core::db::Connection& c) {
                check_own_shelves(c, assign, user_id);
                check_own_shelves(c, unassign, user_id);
            },
            [&](core::db::Connection& c, std::span<const std::int64_t> step_changed) {
                answered = check_answer_pairs(c, step_changed, user_id, answered);
            }};
        changed = (co_await shelves::write_shelf_moves(state, caller, moves, std::move(checks), "books")).changed;
    }

    // Only the books whose shelves changed are answered: a request that names many books
    // already where it puts them costs an answer of what it did, not of every book it named.
    // They are written a piece of about 256 KiB at a time (response/record_pieces.hpp), each
    // piece reading its books again: a book gone or moved out of reach since is left out.
    response::RecordPieces pieces(std::move(changed), response::records_by_id<BookDto>([user_id](core::db::Connection& c,
                                                                                                std::span<const std::int64_t> batch) {
        std::vector<BookDto> out;
        for (const std::int64_t id : auth::accessible_book_ids(c, user_id, batch)) {
            try {
                out.push_back(load_book_dto(c, id, user_id));
            } catch (const ApiError& e) {
                // A book gone since the check is left out of the answer. Any other failure fails the request.
                if (e.kind() != core::ApiErrorKind::NotFound) throw;
            }
        }
        return out;
    }));
    const auto claim = pages.claim();
    co_return co_await state.db.read([&pieces, &claim](core::db::Connection& c) {
        return response::light_record_answer(c, std::move(pieces), claim);
    });
}

}  // namespace folioark::api::books
