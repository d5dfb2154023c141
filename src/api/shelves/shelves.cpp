#include "api/shelves/shelves.hpp"

#include "api/app/text_limits.hpp"
#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/records.hpp"
#include "api/response/record_pieces.hpp"
#include "api/response/response.hpp"
#include "api/shelves/shelf_moves.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "core/query/browse.hpp"
#include "core/repository/audit_log.hpp"
#include "service/kobo/compatibility.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <map>
#include <span>

namespace folioark::api::shelves {

namespace shelf_repo = core::repository::shelf;
using core::ApiError;
using core::db::Connection;
using shelf_repo::ShelfRow;

namespace {

ShelfRow load_shelf(Connection& c, std::int64_t shelf_id) {
    auto row = shelf_repo::find_by_id(c, shelf_id);
    if (!row) throw ApiError::not_found("Shelf not found");
    return std::move(*row);
}

void audit(Connection& c, const Caller& caller, std::string_view action, std::int64_t shelf_id, std::string description) {
    core::repository::audit_log::insert_best_effort(
        c, {caller.user_id, caller.username, std::string(action), "Shelf", shelf_id, std::move(description), std::nullopt,
            std::nullopt},
        log_target);
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The live books on each shelf that the caller may see, by shelf id (a shelf with none has no
// entry): what the shelf's book list shows, the caller's own shelf as much as another user's
// public one, so a book whose library was taken from the caller is no longer counted. One
// statement for every shelf of the list, in the database, whatever the shelves hold: counting
// each shelf's ids in memory made every shelf list cost as much as all the public shelves of
// all the other users held.
std::map<std::int64_t, std::int64_t> visible_book_counts(Connection& c, const Caller& caller,
                                                         std::span<const ShelfRow> shelves) {
    std::vector<std::int64_t> ids;
    ids.reserve(shelves.size());
    for (const auto& row : shelves) ids.push_back(row.id);
    return core::query::book_browse::count_by_shelf(c, auth::visible_books_filter(c, caller), ids);
}

std::int64_t count_of(const std::map<std::int64_t, std::int64_t>& counts, std::int64_t shelf_id) {
    const auto it = counts.find(shelf_id);
    return it == counts.end() ? 0 : it->second;
}

// Names are unique per owner.
std::string shelf_name_taken(std::string_view name) { return fmt::format("A shelf named {} already exists", name); }

}  // namespace

ShelfResponse shelf_response_from_row(const ShelfRow& row, std::int64_t book_count) {
    return {row.id,   row.user_id,   row.name,      books::parse_sort_param(row.sort),
            row.icon, row.icon_type, row.is_public, book_count};
}

std::string shelf_icon_or_default(const std::optional<std::string>& icon) {
    if (!icon) return "pi-bookmark";
    const std::string_view trimmed = text::trim(*icon);
    return trimmed.empty() ? "pi-bookmark" : std::string(trimmed);
}

runtime::Task<http::Response> list_shelves(http::Request& req, const Caller& caller) {
    auto shelves = co_await app_state(req).db.read([&caller](Connection& c) {
        const auto rows = shelf_repo::find_visible(c, caller.user_id);
        const auto counts = visible_book_counts(c, caller, rows);
        std::vector<ShelfResponse> out;
        out.reserve(rows.size());
        for (const auto& row : rows) out.push_back(shelf_response_from_row(row, count_of(counts, row.id)));
        return out;
    });
    co_return http::Response::json(200, json::write_json(shelves));
}

runtime::Task<http::Response> get_shelf(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    auto shelf = co_await app_state(req).db.read([&caller, shelf_id](Connection& c) {
        const auto row = load_shelf(c, shelf_id);
        if (row.user_id != caller.user_id && !row.is_public) throw ApiError::forbidden("No access to this shelf");
        return shelf_response_from_row(row, count_of(visible_book_counts(c, caller, std::span(&row, 1)), row.id));
    });
    co_return http::Response::json(200, json::write_json(shelf));
}

runtime::Task<http::Response> get_shelf_books(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    const AppState& state = app_state(req);
    const auto user_id = caller.user_id;
    state.db.keep_pages();
    // The books in one read under the route's heavy read, ascending id; a public shelf of
    // another user shows only the books the caller may see elsewhere. A shelf may hold every
    // book of the catalogue: the answer holds their ids and one piece of about 256 KiB
    // (response/record_pieces.hpp), each piece reading its books again under the caller's access.
    auto visible = co_await state.db.read([=](Connection& c) {
        const auto row = load_shelf(c, shelf_id);
        if (row.user_id != user_id && !row.is_public) throw ApiError::forbidden("No access to this shelf");
        std::vector<std::int64_t> ids;
        for (const auto& book : books::find_books_by_ids(c, auth::accessible_book_ids(c, user_id, shelf_repo::live_book_ids(c, shelf_id)))) {
            ids.push_back(book.id);
        }
        return ids;
    });
    response::RecordPieces pieces(std::move(visible), response::records_by_id<books::BookCardDto>(
                                                          [user_id](Connection& c, std::span<const std::int64_t> batch) {
        const auto books = books::find_books_by_ids(c, auth::accessible_book_ids(c, user_id, batch));
        return books::build_book_cards(c, books, user_id, true);
    }));
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto answering = response::record_answer(state.db, std::move(pieces));
    co_return co_await std::move(answering);
}

runtime::Task<http::Response> create_shelf(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<ShelfCreateRequest>(req);
    const std::string icon = shelf_icon_or_default(body.icon);
    auto shelf = co_await app_state(req).db.write([&](Connection& c) {
        const auto row = core::conflict_if_taken(
            [&] { return shelf_repo::create(c, caller.user_id, body.name, icon, view(body.icon_type), body.is_public); },
            shelf_name_taken(body.name));
        audit(c, caller, "SHELF_CREATED", row.id, "Created shelf: " + row.name);
        return shelf_response_from_row(row, 0);
    });
    co_return http::Response::json(201, json::write_json(shelf));
}

runtime::Task<http::Response> update_shelf(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<ShelfUpdateRequest>(req);
    const std::string icon = shelf_icon_or_default(body.icon);
    auto shelf = co_await app_state(req).db.write([&](Connection& c) {
        if (load_shelf(c, shelf_id).user_id != caller.user_id) {
            throw ApiError::forbidden("Only the owner can update this shelf");
        }
        core::conflict_if_taken(
            [&] { shelf_repo::update(c, caller.user_id, shelf_id, body.name, icon, view(body.icon_type), body.is_public); },
            shelf_name_taken(body.name));
        const auto row = load_shelf(c, shelf_id);
        audit(c, caller, "SHELF_UPDATED", shelf_id, "Updated shelf: " + row.name);
        return shelf_response_from_row(row, count_of(visible_book_counts(c, caller, std::span(&row, 1)), row.id));
    });
    co_return http::Response::json(200, json::write_json(shelf));
}

runtime::Task<http::Response> delete_shelf(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    co_await app_state(req).db.write([&](Connection& c) {
        const auto row = load_shelf(c, shelf_id);
        if (row.user_id != caller.user_id) throw ApiError::forbidden("Only the owner can delete this shelf");
        shelf_repo::delete_(c, shelf_id);
        audit(c, caller, "SHELF_DELETED", shelf_id, "Deleted shelf: " + row.name);
    });
    co_return http::Response::json(200, json::write_json(response::ApiResponseBody<std::string>(200, "Shelf deleted")));
}

runtime::Task<http::Response> bulk_shelf_books(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<ShelfBulkBooksRequest>(req);
    if (body.add.size() + body.remove.size() > max_bulk_ids) {
        throw ApiError::bad_request("Maximum 500 book IDs per request (combined add + remove)");
    }
    const AppState& state = app_state(req);
    const auto owner_check = [&](Connection& c) {
        auto row = load_shelf(c, shelf_id);
        if (row.user_id != caller.user_id) throw ApiError::forbidden("Only the owner can manage books on this shelf");
        return row;
    };
    co_await state.db.read(owner_check);
    // A book goes on a shelf only when its owner may see it: a shelf is no way to learn
    // which ids name books in another user's library or hidden by a restriction.
    if (!body.add.empty()) co_await auth::require_books_access(state, caller.user_id, body.add);
    const std::int64_t shelves[] = {shelf_id};
    co_await state.db.read([&](Connection& c) {
        service::kobo::ensure_kobo_compatible(c, caller.user_id, shelves, body.add);
        shelf_repo::refuse_missing_books(c, body.add);
    });
    // The additions, then the removals (an id in both ends off the shelf), on the one road
    // of bulk shelf writes; a book deleted or hidden since the check is passed over.
    std::vector<ShelfMove> moves;
    moves.reserve(body.add.size() + body.remove.size());
    for (const auto id : body.add) moves.push_back({id, shelves, {}});
    for (const auto id : body.remove) moves.push_back({id, {}, shelves});
    co_await write_shelf_moves(state, caller, moves, {[&](Connection& c) { owner_check(c); }}, "book ids");
    auto answer = co_await state.db.write([&](Connection& c) {
        const auto row = owner_check(c);
        // The count every shelf answer gives: the caller's visible books on it.
        const auto count = count_of(visible_book_counts(c, caller, std::span(&row, 1)), row.id);
        ShelfBulkBooksResponse out{shelf_id, count, static_cast<std::int64_t>(body.add.size()),
                                   static_cast<std::int64_t>(body.remove.size())};
        audit(c, caller, "SHELF_BOOKS_BULK", shelf_id,
              fmt::format("Bulk: +{} -{} books on shelf: {}", out.added, out.removed, row.name));
        return out;
    });
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::shelves
