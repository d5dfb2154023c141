/*
 * Reads and changes the KOReader account that belongs to the caller. Each handler checks the
 * permission and works on the row of `caller.user_id`, so a request cannot name another user's
 * account. Those that take a body parse it before that check. put_me validates the name and
 * password, looks the name up in a read, derives the stored key and only then writes.
 */
#include "api/koreader_users/koreader_users.hpp"

#include "api/koreader_users/records.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/koreader_user.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::koreader_users {

namespace {

namespace repo = core::repository;
using core::ApiError;

void require_koreader_permission(const Caller& caller) {
    if (!caller.has(auth::Permission::SyncKoreader)) throw ApiError::forbidden("KOReader sync permission required");
}

// Filled by position, so the order must follow the members of KoreaderUserDto: the two adjacent
// switches could be swapped without a compile error.
KoreaderUserDto to_dto(repo::KoreaderUserRow row) {
    return {row.id, std::move(row.username), row.sync_enabled, row.sync_with_folioark_reader, std::move(row.created_at),
            std::move(row.updated_at)};
}

}  // namespace

runtime::Task<http::Response> get_me(http::Request& req, const Caller& caller) {
    require_koreader_permission(caller);
    const auto user_id = caller.user_id;
    auto row = co_await app_state(req).db.read(
        [user_id](core::db::Connection& c) { return repo::koreader_user::find_by_user_id(c, user_id); });
    // Having no account is a normal state: the client gets 200 with a JSON null, not a 404.
    if (!row) co_return http::Response::json(200, "null");
    co_return http::Response::json(200, json::write_json(to_dto(std::move(*row))));
}

runtime::Task<http::Response> put_me(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<UpdateKoreaderUserRequest>(req);
    require_koreader_permission(caller);
    if (body.username.empty()) throw ApiError::bad_request("Username cannot be empty");
    // The device sends the name in a header: a name that a header cannot carry as it is could be
    // saved but never sign in. Control characters end a header line, and a header's surrounding
    // blanks are dropped on the way.
    for (const char ch : body.username) {
        // Where char is signed, the UTF-8 byte 0xC3 would compare as -61, below 0x20, and accented
        // names would be refused without this cast.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) throw ApiError::bad_request("Username cannot contain control characters");
    }
    // Relies on the empty check above, since front() and back() need at least one character. Tabs
    // were already refused by the loop.
    if (body.username.front() == ' ' || body.username.back() == ' ') {
        throw ApiError::bad_request("Username cannot start or end with a space");
    }
    // Counts bytes, not characters: two "é" in UTF-8 make 4 and pass.
    if (body.password.size() < 4) throw ApiError::bad_request("Password must be at least 4 bytes");
    const auto user_id = caller.user_id;
    const auto holder = co_await state.db.read(
        [&](core::db::Connection& c) { return repo::koreader_user::find_by_username(c, body.username); });
    // The caller's own row may hold the name, so a password can be changed while the name is kept.
    if (holder && holder->folioark_user_id != user_id) throw ApiError::conflict("KOReader username already exists");
    const std::string key = core::auth::koreader_key_for_storage(body.password);
    // Checked again by the write: another user may have claimed the name since the look.
    auto row = co_await state.db.write([&](core::db::Connection& c) {
        // Comes before the upsert, so a throw here leaves the account as it was.
        require_token_accepted(c, caller);
        core::conflict_if_taken([&] { repo::koreader_user::upsert_for_user(c, user_id, body.username, "", key); },
                                "KOReader username already exists");
        // Read back within the same write, so the answer shows the row as this request left it,
        // including the id and switches that the request did not carry.
        return repo::koreader_user::find_by_user_id(c, user_id);
    });
    if (!row) throw ApiError::internal("Failed to create KOReader user");
    co_return http::Response::json(200, json::write_json(to_dto(std::move(*row))));
}

runtime::Task<http::Response> set_sync(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<UpdateKoreaderSyncRequest>(req);
    require_koreader_permission(caller);
    const auto user_id = caller.user_id;
    co_await app_state(req).db.write(
        [&](core::db::Connection& c) { repo::koreader_user::set_sync_enabled(c, user_id, body.enabled); });
    co_return http::Response::empty(204);
}

// Separate from set_sync: while that switch is off, progress calls get 403 whatever this flag
// holds. This one is handed to store_device_progress with each upload.
runtime::Task<http::Response> set_sync_with_folioark(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<UpdateKoreaderSyncRequest>(req);
    require_koreader_permission(caller);
    const auto user_id = caller.user_id;
    co_await app_state(req).db.write([&](core::db::Connection& c) {
        repo::koreader_user::set_sync_with_folioark_reader(c, user_id, body.enabled);
    });
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::koreader_users
