/*
 * Serves the user records: reading one or all, updating and deleting. Reads go through load_rows,
 * which gathers a user's rows on one connection, and to_dto, which turns them into the answer;
 * build_user_dto joins the two for a single user and is also used by update_prefs. Writes are left
 * to the user administration service, and the affected user's live grants are ended only once the
 * write has succeeded.
 */
#include "api/users/users.hpp"

#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "core/repository/user_settings.hpp"
#include "service/auth/credential_end.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <unordered_map>

namespace folioark::api::users {

namespace {

namespace repo = core::repository;
using core::ApiError;
namespace admin = service::users;

// What load_rows gathers for one user. permissions may be empty, which to_dto treats as no rights
// at all.
struct UserRows {
    repo::UserRow user;
    std::optional<repo::UserPermissionsRow> permissions;
    std::vector<repo::library::LibraryRow> libraries;
    std::vector<repo::UserSettingRow> settings;
};

// An unknown id returns empty before the other three queries run, so callers can tell a missing
// user from one without libraries or settings.
std::optional<UserRows> load_rows(core::db::Connection& c, std::int64_t user_id) {
    auto user = repo::user::find_by_id(c, user_id);
    if (!user) return std::nullopt;
    return UserRows{std::move(*user), repo::permissions::find_by_user_id(c, user_id),
                    repo::user_library::find_libraries_for_user(c, user_id),
                    repo::user_settings::find_all_for_user(c, user_id)};
}

// Takes the rows by value because it moves the texts out of them; callers give theirs up with
// std::move.
UserDto to_dto(UserRows rows) {
    UserDto dto;
    dto.id = rows.user.id;
    dto.username = std::move(rows.user.username);
    dto.is_default_password = rows.user.is_default_password;
    dto.name = std::move(rows.user.name);
    dto.email = std::move(rows.user.email);
    dto.locale = std::move(rows.user.locale);
    dto.app_theme = std::move(rows.user.app_theme);
    dto.provisioning_method = std::string(core::models::enums::text(rows.user.provisioning_method));
    for (auto& library : rows.libraries)
        dto.assigned_libraries.push_back({library.id, std::move(library.name), std::move(library.icon)});
    // Without a permission row the flags keep their initial false. The macro copies member by
    // member under the same column name on both sides.
    if (rows.permissions) {
#define FOLIOARK_COPY_FLAG(name, column) dto.permissions.column = rows.permissions->column;
        FOLIOARK_PERMISSION_FLAGS(FOLIOARK_COPY_FLAG)
#undef FOLIOARK_COPY_FLAG
    }
    std::unordered_map<std::string, std::string> settings;
    // emplace keeps the first value if a key occurs twice.
    for (auto& row : rows.settings) settings.emplace(std::move(row.setting_key), std::move(row.setting_value));
    dto.user_settings = core::users::UserSettings::from_settings_map(settings);
    return dto;
}

admin::Actor actor_of(const Caller& caller) { return {caller.user_id, caller.username}; }

}  // namespace

runtime::Task<UserDto> build_user_dto(const core::db::Database& db, std::int64_t user_id) {
    // Only the queries run inside the read; the record is built after it, from rows that no longer
    // need the connection.
    auto rows = co_await db.read([user_id](core::db::Connection& c) { return load_rows(c, user_id); });
    if (!rows) throw ApiError::not_found("User not found");
    co_return to_dto(std::move(*rows));
}

runtime::Task<http::Response> get_me(http::Request& req, const Caller& caller) {
    const auto dto = co_await build_user_dto(app_state(req).db, caller.user_id);
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> list(http::Request& req, const Caller& caller) {
    // Every account with its settings (200 of up to 64 KiB each, which every user fills for
    // themselves): written a piece of about 256 KiB at a time (response/record_pieces.hpp), each
    // piece reading its users again; one removed since is left out.
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    // Captures req and state by reference, which holds because the coroutine awaits the read below
    // and so keeps them and this lambda in place until it ends.
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&claim](core::db::Connection& c) {
        std::vector<std::int64_t> ids;
        // Only the ids are kept from the full query; names, permissions and settings are loaded
        // later, batch by batch.
        for (const auto& user : repo::user::find_all(c)) ids.push_back(user.id);
        // The inner connection parameter hides the outer one, so each batch reads on the
        // connection it is handed. The callback captures nothing and can outlive this scope.
        auto texts = response::records_by_id<UserDto>([](core::db::Connection& c, std::span<const std::int64_t> batch) {
            std::vector<UserDto> out;
            for (const std::int64_t id : batch) {
                if (auto rows = load_rows(c, id)) out.push_back(to_dto(std::move(*rows)));
            }
            return out;
        });
        return response::light_record_answer(c, response::RecordPieces(std::move(ids), std::move(texts)), claim);
    });
}

runtime::Task<http::Response> get(http::Request& req, const Caller& caller) {
    const auto id = http::path_param<std::int64_t>(req, "id");
    // The route admits anyone signed in, so this is the check that keeps other users' records to
    // administrators. It comes before the lookup, so a refused caller gets the same answer whether
    // or not the id exists.
    if (id != caller.user_id && !caller.is_admin) throw ApiError::forbidden(std::string(admin_denied));
    const auto dto = co_await build_user_dto(app_state(req).db, id);
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> update(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    auto body = co_await http::json_body<UserUpdateRequest>(req);
    admin::UserUpdate change{std::move(body.name), std::move(body.email), std::nullopt,
                             std::move(body.assigned_libraries)};
    if (body.permissions) change.permissions = body.permissions->changes();
    // Both facts are noted now because change is moved into the service call below and must not be
    // read after that.
    const bool rights = change.permissions.has_value();
    const bool libraries = change.assigned_libraries.has_value();
    auto updated = admin::update_user(state.db, actor_of(caller), id, std::move(change));
    co_await std::move(updated);
    // Live sessions were opened under the old rights; the client reconnects under the new.
    if (rights) co_await service::auth::end_live_grants(state.events, service::auth::CredentialEvent::RightsChanged, id);
    // Independent of the rights check above: a body with both permissions and assignedLibraries
    // ends the grants twice, once under each event.
    if (libraries) co_await service::auth::end_live_grants(state.events, service::auth::CredentialEvent::LibrariesChanged, id);
    // Read again after the write, so the answer shows the stored state and not an echo of the
    // request.
    const auto dto = co_await build_user_dto(state.db, id);
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> delete_user(http::Request& req, const Caller& caller) {
    const auto id = http::path_param<std::int64_t>(req, "id");
    const AppState& state = app_state(req);
    auto deleted = admin::delete_user(state.db, actor_of(caller), id);
    co_await std::move(deleted);
    // Follows the awaited deletion, so a deletion that throws leaves the user's grants as they
    // were.
    co_await service::auth::end_live_grants(state.events, service::auth::CredentialEvent::UserRemoved, id);
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::users
