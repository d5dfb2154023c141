#include "api/setup/setup.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/response.hpp"
#include "api/setup/exposure.hpp"
#include "api/setup/records.hpp"
#include "core/auth/password.hpp"
#include "core/auth/secret_check.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "service/auth/password_login.hpp"

#include <algorithm>

namespace folioark::api::setup {

namespace {

using core::ApiError;
namespace repo = core::repository;

constexpr std::string_view kAlreadyDone = "Setup has already been completed";

bool token_configured(const config::AppConfig& config) {
    return config.app.setup_token && !config::is_blank(*config.app.setup_token);
}

bool header_text_usable(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

// The token guards a server exposed before its first administrator exists: each check takes a
// place of the login limiter for the client, so it cannot be guessed faster than a password,
// and each refusal is logged for fail2ban as a failed login is.
runtime::Task<void> require_setup_token(const AppState& state, const http::Request& req) {
    std::string sent;
    if (const auto value = req.header("x-setup-token"); value && header_text_usable(*value)) sent = std::string(*value);
    auto reserving = auth::login_limiter(state).reserve(auth::login_attempt(state, req, service::auth::SecretKind::Setup, ""));
    auto place = co_await std::move(reserving);
    if (const auto& refused = place.refused()) throw service::auth::login_refused(*refused);
    if (!core::auth::token_matches(place, *state.config.app.setup_token, sent)) {
        place.failed();
        throw ApiError::forbidden("Setup requires a valid X-Setup-Token header");
    }
    place.passed();
}

// Setup is done once an administrator exists, not once any user does: a header sign-in
// through the proxy, or a provider's user, may make ordinary users first, and setup must stay
// open until someone can administer the server.
runtime::Task<bool> any_admin(const AppState& state) {
    co_return co_await state.db.read([](core::db::Connection& c) { return repo::user::count_admins(c) > 0; });
}

http::Response envelope(std::string_view message, std::optional<bool> data) {
    return http::Response::json(200, json::write_json(response::ApiResponseBody<bool>(200, message, data)));
}

}  // namespace

runtime::Task<http::Response> status(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    if (oidc_env_active(state.config)) co_return envelope("Setup is handled by the OIDC identity provider.", true);
    if (co_await any_admin(state)) co_return envelope("Initial setup has already been completed.", true);
    co_return envelope("Initial setup has not been completed.", false);
}

runtime::Task<http::Response> create_initial_admin(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<InitialUserRequest>(req);
    if (oidc_env_active(state.config)) {
        throw ApiError::forbidden(
            "Local setup is disabled: this deployment authenticates via OIDC. Bootstrap the first admin with "
            "OIDC_ADMIN_EMAILS or OIDC_ADMIN_GROUP.");
    }
    if (token_configured(state.config)) {
        auto checking = require_setup_token(state, req);
        co_await std::move(checking);
    }
    if (co_await any_admin(state)) throw ApiError::forbidden(std::string(kAlreadyDone));
    core::auth::require_password_length(body.password);
    auto hash_job = [&body] { return core::auth::hash_password(body.password); };
    const std::string hash = co_await runtime::blocking(std::move(hash_job));
    // Checked again where the user is written: the writer runs one transaction at a time, so
    // of two requests that both passed the check above only the first gets here with no
    // administrator. The three writes land together or not at all; a name or an address a
    // user made by a header sign-in already holds is refused as taken.
    const bool created = co_await state.db.transaction([&](core::db::Connection& c) {
        if (repo::user::count_admins(c) > 0) return false;
        const auto user = repo::user::refuse_if_taken(
            [&] {
                return repo::user::create(c, body.username, hash, body.name, body.email,
                                          core::models::enums::ProvisioningMethod::Local);
            },
            body.email);
        repo::permissions::create(c, user.id);
        repo::user::update_password(c, user.id, hash, false);
        return true;
    });
    if (!created) throw ApiError::forbidden(std::string(kAlreadyDone));
    co_return envelope("Admin user created successfully.", std::nullopt);
}

}  // namespace folioark::api::setup
