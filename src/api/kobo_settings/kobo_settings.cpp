#include "api/kobo_settings/kobo_settings.hpp"

#include "api/app/app_state.hpp"
#include "api/kobo_settings/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/kobo_settings.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/user_settings.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"
#include "service/auth/credential_end.hpp"
#include "service/kobo/kobo_shelf.hpp"

#include <fmt/format.h>

namespace folioark::api::kobo_settings {

namespace {

namespace repo = core::repository;
using core::db::Connection;

constexpr std::string_view kApiKeyKey = "hardcoverApiKey";
constexpr std::string_view kSyncEnabledKey = "hardcoverSyncEnabled";
constexpr std::string_view kLogTarget = "folioark_api::kobo_settings";

void require_kobo_permission(const Caller& caller) {
    if (!caller.has(auth::Permission::SyncKobo)) throw core::ApiError::forbidden("Kobo sync permission required");
}

KoboUserSettingsDto to_settings_dto(Connection& c, const repo::KoboUserSettingsRow& row) {
    KoboUserSettingsDto dto{row.id,
                            row.user_id,
                            row.token,
                            row.sync_enabled,
                            row.two_way_progress_sync,
                            row.auto_add_to_shelf,
                            row.progress_mark_as_reading_threshold,
                            row.progress_mark_as_finished_threshold,
                            std::nullopt,
                            false,
                            std::nullopt};
    // The stored Hardcover key is a credential for another service: it is kept (sealed) and
    // used, but never answered.
    const auto enabled = repo::user_settings::find(c, row.user_id, kSyncEnabledKey);
    dto.hardcover_sync_enabled = enabled && enabled->setting_value == "true";
    return dto;
}

std::optional<repo::shelf::ShelfRow> find_kobo_shelf(Connection& c, std::int64_t user_id) {
    const auto shelves = repo::shelf::find_visible(c, user_id);
    const auto id = service::kobo::find_kobo_shelf(shelves, user_id);
    if (!id) return std::nullopt;
    for (const auto& shelf : shelves) {
        if (shelf.id == *id) return shelf;
    }
    return std::nullopt;
}

void ensure_kobo_shelf(Connection& c, std::int64_t user_id) {
    if (find_kobo_shelf(c, user_id)) return;
    repo::shelf::create(c, user_id, "Kobo", "pi pi-tablet", "PRIME_NG", false);
}

http::Response dto_response(const KoboUserSettingsDto& dto) { return http::Response::json(200, json::write_json(dto)); }

}  // namespace

runtime::Task<http::Response> get_settings(http::Request& req, const Caller& caller) {
    require_kobo_permission(caller);
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    auto dto = co_await state.db.read([&](Connection& c) -> std::optional<KoboUserSettingsDto> {
        const auto row = repo::kobo_settings::find_by_user_id(c, user_id);
        if (!row) return std::nullopt;
        return to_settings_dto(c, *row);
    });
    if (!dto) co_return http::Response::json(200, "null");
    co_return dto_response(*dto);
}

runtime::Task<http::Response> update_settings(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<UpdateSettingsRequest>(req);
    require_kobo_permission(caller);
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;

    auto existing = co_await state.db.read([&](Connection& c) { return repo::kobo_settings::find_by_user_id(c, user_id); });
    bool created = false;
    if (!existing) {
        const std::string token = crypto::uuid_v4();
        existing = co_await state.db.write([&](Connection& c) {
            require_token_accepted(c, caller);
            return repo::kobo_settings::upsert_token(c, user_id, token);
        });
        created = true;
    }
    // Turning sync off deletes the "Kobo" shelf, and with it which books were on it (the books
    // stay): said in the answer and in the audit log, since nothing else shows it went.
    std::optional<std::string> shelf_removed;
    if (created || existing->sync_enabled != body.sync_enabled) {
        shelf_removed = co_await state.db.transaction([&](Connection& c) -> std::optional<std::string> {
            if (body.sync_enabled) {
                ensure_kobo_shelf(c, user_id);
                return std::nullopt;
            }
            const auto shelf = find_kobo_shelf(c, user_id);
            if (!shelf) return std::nullopt;
            const std::int64_t books = repo::shelf::count_books(c, shelf->id);
            repo::shelf::delete_(c, shelf->id);
            std::string what = fmt::format("Kobo sync turned off: deleted the shelf \"{}\" and the placement of the {} "
                                           "book(s) on it; the books stay in their libraries",
                                           shelf->name, books);
            repo::audit_log::insert_best_effort(
                c, {caller.user_id, caller.username, "SHELF_DELETED", std::string("Shelf"), shelf->id, what, std::nullopt,
                    std::nullopt},
                kLogTarget);
            return what;
        });
    }
    co_await state.db.transaction([&](Connection& c) {
        repo::kobo_settings::update_preferences(c, user_id, body.sync_enabled, body.two_way_progress_sync,
                                                body.auto_add_to_shelf, body.progress_mark_as_reading_threshold,
                                                body.progress_mark_as_finished_threshold);
        // Sync turned off ends the devices: their ids no longer sign reading-services calls in.
        if (!body.sync_enabled)
            service::auth::end_stored_grants(c, service::auth::CredentialEvent::KoboSyncTurnedOff, user_id);
    });
    if (body.hardcover_api_key) {
        const std::string given(text::trim(*body.hardcover_api_key));
        // Sealed at rest like every credential users store.
        const std::string key = !given.empty() && state.secrets ? state.secrets->seal(given) : given;
        co_await state.db.write(
            [&](Connection& c) { repo::user_settings::upsert_token(c, user_id, kApiKeyKey, given, key); });
    }
    if (body.hardcover_sync_enabled) {
        const bool enabled = *body.hardcover_sync_enabled;
        co_await state.db.write(
            [&](Connection& c) { repo::user_settings::upsert(c, user_id, kSyncEnabledKey, enabled ? "true" : "false"); });
    }
    auto dto = co_await state.db.read([&](Connection& c) {
        const auto row = repo::kobo_settings::find_by_user_id(c, user_id);
        if (!row) throw core::ApiError::internal("Failed to create Kobo settings");
        return to_settings_dto(c, *row);
    });
    dto.shelf_removed = std::move(shelf_removed);
    co_return dto_response(dto);
}

runtime::Task<http::Response> regenerate_token(http::Request& req, const Caller& caller) {
    require_kobo_permission(caller);
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    const std::string token = crypto::uuid_v4();
    auto dto = co_await state.db.transaction([&](Connection& c) {
        require_token_accepted(c, caller);
        const auto row = repo::kobo_settings::upsert_token(c, user_id, token);
        // A new token ends the devices the old one bound; a reader given the new token binds again.
        service::auth::end_stored_grants(c, service::auth::CredentialEvent::KoboTokenReset, user_id);
        ensure_kobo_shelf(c, user_id);
        return to_settings_dto(c, row);
    });
    co_return dto_response(dto);
}

}  // namespace folioark::api::kobo_settings
