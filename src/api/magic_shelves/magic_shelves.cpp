#include "api/magic_shelves/magic_shelves.hpp"

#include "api/app/text_limits.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/app/app_state.hpp"
#include "api/response/response.hpp"
#include "core/error/api_error.hpp"
#include "core/query/browse.hpp"
#include "core/query/magic_shelf_books.hpp"
#include "core/query/magic_shelf_filter.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::api::magic_shelves {

namespace repo = core::repository::magic_shelf;
namespace filter = core::query::magic_shelf_filter;
namespace books = core::query::magic_shelf_books;
using core::ApiError;
using core::db::Connection;

namespace {

// The key under which the preview's compiled filter is handed to the browse queries.
constexpr std::string_view preview_key = "magic:preview";

// Names are unique per owner.
std::string magic_shelf_name_taken(std::string_view name) {
    return fmt::format("A magic shelf named {} already exists", name);
}

}  // namespace

MagicShelfDto magic_shelf_dto(const repo::MagicShelfRow& row) {
    return {row.id,
            row.user_id,
            row.name,
            row.icon,
            row.icon_type,
            filter::unwrap_filter_json(row.filter_json),
            row.is_public,
            row.is_public,
            row.created_at,
            row.updated_at};
}

runtime::Task<http::Response> list_magic_shelves(http::Request& req, const Caller& caller) {
    const auto user_id = caller.user_id;
    const AppState& state = app_state(req);
    // The caller's own shelves (100 at most) and every public one of every other user, each
    // with a rule of up to 64 KiB: written a piece of about 256 KiB at a time
    // (response/record_pieces.hpp), each piece reading its shelves again; one deleted or made
    // private since is left out.
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&claim, user_id](Connection& c) {
        std::vector<std::int64_t> ids;
        for (const auto& row : repo::find_visible(c, user_id)) ids.push_back(row.id);
        auto texts = response::records_by_id<MagicShelfDto>([user_id](Connection& c, std::span<const std::int64_t> batch) {
            std::vector<MagicShelfDto> out;
            for (const std::int64_t id : batch) {
                const auto row = repo::find_by_id(c, id);
                if (row && (row->user_id == user_id || row->is_public)) out.push_back(magic_shelf_dto(*row));
            }
            return out;
        });
        return response::light_record_answer(c, response::RecordPieces(std::move(ids), std::move(texts)), claim);
    });
}

runtime::Task<http::Response> get_magic_shelf(http::Request& req, const Caller& caller) {
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto user_id = caller.user_id;
    auto shelf = co_await app_state(req).db.read([=](Connection& c) {
        const auto row = repo::find_by_id(c, id);
        if (!row) throw ApiError::not_found("Magic shelf not found");
        if (row->user_id != user_id && !row->is_public) throw ApiError::forbidden("No access to this magic shelf");
        return magic_shelf_dto(*row);
    });
    co_return http::Response::json(200, json::write_json(shelf));
}

namespace {

// The shelf is saved by the time its answer is due: the answer goes out whatever its caller's
// unread answers hold, though the route is heavy (whose answers are otherwise refused for room).
http::Response saved_answer(http::Response res) {
    res.set_refusable(false);
    return res;
}

}  // namespace

runtime::Task<http::Response> save_magic_shelf(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<MagicShelfCreateRequest>(req);
    const repo::MagicShelfFields fields{body.name, body.icon, body.icon_type, filter::validate_filter_json(body.filter_json),
                                        body.is_public};
    const AppState& state = app_state(req);
    // So is what it costs: a rule that could not finish within what its readers' reads of it
    // may cost, over this catalogue or one grown to the size a rule is judged against, is
    // refused here rather than left out of every read.
    co_await state.db.read(
        [&](Connection& c) { books::check_cost(c, fields.filter_json, caller.user_id, fields.is_public); });
    // The heavy part is done: the permit goes back before the write waits for the writer, so a
    // writer busy elsewhere keeps no permit of its caller's share from its other reads.
    state.db.finish_heavy_read();
    if (!body.id) {
        auto created = co_await state.db.write([&](Connection& c) {
            const auto id = core::conflict_if_taken([&] { return repo::create(c, caller.user_id, fields); },
                                                    magic_shelf_name_taken(fields.name));
            const auto row = repo::find_by_id(c, id);
            if (!row) throw ApiError::internal("Magic shelf not found after insert");
            return magic_shelf_dto(*row);
        });
        co_return saved_answer(http::Response::json(201, json::write_json(created)));
    }
    const auto id = *body.id;
    auto updated = co_await state.db.write([&](Connection& c) {
        const auto stored = repo::find_by_id(c, id);
        if (!stored) throw ApiError::not_found(fmt::format("Magic shelf {} not found", id));
        if (stored->user_id != caller.user_id) throw ApiError::forbidden("You are not authorized to update this shelf");
        if (stored->is_public && !caller.is_admin) {
            throw ApiError::forbidden("You are not authorized to update a public shelf");
        }
        core::conflict_if_taken([&] { repo::update(c, caller.user_id, id, fields); }, magic_shelf_name_taken(fields.name));
        const auto row = repo::find_by_id(c, id);
        if (!row) throw ApiError::not_found("Magic shelf not found");
        return magic_shelf_dto(*row);
    });
    co_return saved_answer(http::Response::json(200, json::write_json(updated)));
}

runtime::Task<http::Response> delete_magic_shelf(http::Request& req, const Caller& caller) {
    const auto id = http::path_param<std::int64_t>(req, "id");
    co_await app_state(req).db.write([&](Connection& c) {
        const auto stored = repo::find_by_id(c, id);
        if (!stored) throw ApiError::not_found("Magic shelf not found");
        if (stored->user_id != caller.user_id) throw ApiError::forbidden("Only the owner can delete this magic shelf");
        if (repo::delete_(c, id) == 0) throw ApiError::not_found("Magic shelf not found");
    });
    co_return http::Response::json(200,
                                   json::write_json(response::ApiResponseBody<std::string>(200, "Magic shelf deleted")));
}

runtime::Task<http::Response> preview_magic_shelf(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<MagicShelfPreviewRequest>(req);
    const std::string text = filter::validate_filter_json(body.filter_json);
    // Previewed as its owner reads it: within what one of their own shelves may cost.
    books::check_estimate(text, false);
    const std::int64_t sample = std::clamp<std::int64_t>(body.sample_size.value_or(default_sample_size), 0, max_sample_size);
    core::query::BrowseContext ctx;
    ctx.user_id = caller.user_id;
    if (!caller.is_admin) ctx.library_ids = caller.library_ids;
    ctx.scope_facets["shelf"] = {std::string(preview_key)};
    auto answer = co_await app_state(req).db.read([&](Connection& c) {
        const books::Shelf named{0, caller.user_id, text};
        auto found = books::read(c, caller.user_id, {&named, 1});
        if (!found[0].value) books::refuse_preview(found[0].why);
        ctx.magic_shelf_book_ids.emplace(std::string(preview_key), std::move(found[0].value->ids));
        MagicShelfPreviewResponse out;
        if (sample < 1) {
            out.count = core::query::book_browse::count_books(c, ctx);
            return out;
        }
        const auto page = core::query::book_browse::list_page(c, ctx, core::query::book_browse::parse_sort("-addedOn"), 0,
                                                              sample);
        out.count = page.total;
        for (const auto& book : page.books) out.sample_ids.push_back(book.id);
        return out;
    });
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::magic_shelves
