#include "api/shelves/shelves.hpp"

#include "api/app/text_limits.hpp"
#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/records.hpp"
#include "api/response/response.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "service/kobo/compatibility.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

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

// Another user's public shelf counts only the books the caller may see elsewhere, as its
// book list shows only those.
std::int64_t visible_book_count(Connection& c, const ShelfRow& row, std::int64_t user_id) {
    if (row.user_id == user_id) return shelf_repo::count_books(c, row.id);
    return static_cast<std::int64_t>(auth::accessible_book_ids(c, user_id, shelf_repo::live_book_ids(c, row.id)).size());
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
    const auto user_id = caller.user_id;
    auto shelves = co_await app_state(req).db.read([user_id](Connection& c) {
        std::vector<ShelfResponse> out;
        for (const auto& row : shelf_repo::find_visible(c, user_id)) {
            out.push_back(shelf_response_from_row(row, visible_book_count(c, row, user_id)));
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(shelves));
}

runtime::Task<http::Response> get_shelf(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    const auto user_id = caller.user_id;
    auto shelf = co_await app_state(req).db.read([=](Connection& c) {
        const auto row = load_shelf(c, shelf_id);
        if (row.user_id != user_id && !row.is_public) throw ApiError::forbidden("No access to this shelf");
        return shelf_response_from_row(row, visible_book_count(c, row, user_id));
    });
    co_return http::Response::json(200, json::write_json(shelf));
}

runtime::Task<http::Response> get_shelf_books(http::Request& req, const Caller& caller) {
    const auto shelf_id = http::path_param<std::int64_t>(req, "id");
    const AppState& state = app_state(req);
    const auto user_id = caller.user_id;
    const auto on_shelf = co_await state.db.read([=](Connection& c) {
        const auto row = load_shelf(c, shelf_id);
        if (row.user_id != user_id && !row.is_public) throw ApiError::forbidden("No access to this shelf");
        return shelf_repo::live_book_ids(c, shelf_id);
    });
    // A public shelf of another user shows only the books the caller may see elsewhere.
    const auto visible = co_await auth::filter_accessible_book_ids(state, user_id, on_shelf);
    auto cards = co_await state.db.read([&](Connection& c) {
        const auto books = books::find_books_by_ids(c, visible);
        return books::build_book_cards(c, books, user_id, true);
    });
    co_return http::Response::json(200, json::write_json(cards));
}

runtime::Task<http::Response> create_shelf(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<ShelfCreateRequest>(req);
    check_name_length("Shelf name", body.name);
    check_name_length("Shelf icon", body.icon);
    check_name_length("Shelf icon type", body.icon_type);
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
    check_name_length("Shelf name", body.name);
    check_name_length("Shelf icon", body.icon);
    check_name_length("Shelf icon type", body.icon_type);
    const std::string icon = shelf_icon_or_default(body.icon);
    auto shelf = co_await app_state(req).db.write([&](Connection& c) {
        if (load_shelf(c, shelf_id).user_id != caller.user_id) {
            throw ApiError::forbidden("Only the owner can update this shelf");
        }
        core::conflict_if_taken(
            [&] { shelf_repo::update(c, shelf_id, body.name, icon, view(body.icon_type), body.is_public); },
            shelf_name_taken(body.name));
        const auto row = load_shelf(c, shelf_id);
        audit(c, caller, "SHELF_UPDATED", shelf_id, "Updated shelf: " + row.name);
        return shelf_response_from_row(row, shelf_repo::count_books(c, shelf_id));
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
    auto answer = co_await state.db.write([&](Connection& c) {
        const auto row = owner_check(c);
        const std::int64_t shelves[] = {shelf_id};
        service::kobo::ensure_kobo_compatible(c, row.user_id, shelves, body.add);
        if (!body.add.empty()) shelf_repo::add_book(c, body.add, shelves);
        if (!body.remove.empty()) shelf_repo::remove_books(c, body.remove, shelves);
        ShelfBulkBooksResponse out{shelf_id, shelf_repo::count_books(c, shelf_id), static_cast<std::int64_t>(body.add.size()),
                                   static_cast<std::int64_t>(body.remove.size())};
        audit(c, caller, "SHELF_BOOKS_BULK", shelf_id,
              fmt::format("Bulk: +{} -{} books on shelf: {}", out.added, out.removed, row.name));
        return out;
    });
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::shelves
