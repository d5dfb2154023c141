#include "api/device_auth/kobo_auth.hpp"

#include "api/app/app_state.hpp"
#include "api/device_auth/login_attempts.hpp"
#include "api/router/kobo_token.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/kobo_device.hpp"
#include "core/repository/kobo_settings.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/rejected.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::api::kobo_auth {

namespace {

namespace repo = core::repository;

constexpr std::string_view kKoboAuthTarget = "folioark_api::kobo_auth";
constexpr std::size_t kMaxDeviceIdBytes = 128;

// Writes the binding when it is new, and stamps when the device was last seen at most once an
// hour (the oldest stamp gives way when the user binds a device past the bound); an unchanged,
// lately stamped binding costs no write, and one of another user is kept. The write binds only
// while the token is still current, so a request that checked a token just before it was
// replaced binds nothing.
runtime::Task<void> bind_device(const core::db::Database& db, const std::string& device_id, const std::string& token,
                                std::int64_t user_id) {
    std::optional<repo::kobo_device::Binding> bound;
    try {
        bound = co_await db.read([&](core::db::Connection& c) { return repo::kobo_device::find_binding(c, device_id); });
    } catch (const core::DatabaseError&) {
        // An unreadable binding is simply written again below.
    }
    if (bound && bound->user_id == user_id && bound->seen_lately) co_return;
    try {
        const auto owner =
            co_await db.write([&](core::db::Connection& c) { return repo::kobo_device::bind(c, device_id, token); });
        if (owner) {
            // The call is still served under its token, which proves its user; only the tokenless
            // reading-services calls of the device stay with the owner. Worth an administrator's
            // attention: a reader handed on (its owner frees it with a new Kobo token), or a
            // device id used where it should not be. The log names the device by its digest only.
            log::warn(kKoboAuthTarget, "Kobo device is bound to another user",
                      {{"device", device_digest(device_id)}, {"owner_user_id", std::to_string(*owner)},
                       {"user_id", std::to_string(user_id)}});
        }
    } catch (const std::exception& e) {
        log::warn(kKoboAuthTarget, "Failed to persist x-kobo-deviceid binding", {{"error", e.what()}});
    }
}

}  // namespace

std::optional<std::string> device_id_from_headers(const http::Headers& headers) {
    const auto value = headers.get("x-kobo-deviceid");
    if (!value) return std::nullopt;
    for (const char ch : *value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty() || trimmed.size() > kMaxDeviceIdBytes) return std::nullopt;
    return std::string(trimmed);
}

std::string device_digest(std::string_view device_id) {
    return crypto::to_hex(crypto::sha256(device_id)).substr(0, 16);
}

runtime::Task<std::optional<std::int64_t>> resolve_device_user(const AppState& state, const http::Request& req) {
    const auto device_id = device_id_from_headers(req.headers());
    if (!device_id) co_return std::nullopt;
    // The device id is the call's only credential: looked up under a place of the limiter, an
    // unknown one counted as a wrong secret, a locked client refused whatever it sends.
    device_auth::LoginAttempt attempt(state, req, service::auth::SecretKind::KoboDevice, "");
    if (const auto refused = co_await attempt.reserve()) throw device_auth::plain_refusal(*refused);
    std::optional<std::int64_t> user_id;
    try {
        user_id = co_await state.db.read(
            [&](core::db::Connection& c) { return repo::kobo_device::find_user_id(c, attempt.place(), *device_id); });
    } catch (const std::exception& e) {
        // The place goes back unsettled: a lookup that failed counts nothing.
        log::warn(kKoboAuthTarget, "Kobo device lookup failed", {{"error", e.what()}});
        co_return std::nullopt;
    }
    if (!user_id) {
        attempt.failed();
        co_return std::nullopt;
    }
    attempt.passed();
    co_return user_id;
}

CallerResolver kobo_user_resolver() {
    return [](http::Request& req) -> runtime::Task<Caller> {
        const AppState& state = app_state(req);
        const auto* token = req.context().get<kobo_token::KoboToken>();
        if (!token) throw http::Rejected(401, "Missing Kobo token");
        // The token names no account: wrong ones are counted by client, and a locked client is
        // refused in the device routes' plain-text form even with a good token, or the answer
        // would tell a guesser which token was right.
        device_auth::LoginAttempt attempt(state, req, service::auth::SecretKind::Kobo, "");
        if (const auto refused = co_await attempt.reserve()) throw device_auth::plain_refusal(*refused);
        std::optional<repo::KoboUserSettingsRow> settings;
        try {
            settings = co_await state.db.read(
                [&](core::db::Connection& c) { return repo::kobo_settings::find_by_token(c, attempt.place(), token->value); });
        } catch (const core::DatabaseError&) {
            throw http::Rejected(500, "Kobo auth lookup failed");
        }
        if (!settings) {
            attempt.failed();
            throw http::Rejected(401, "Invalid Kobo token");
        }
        // A good token does not clear the count (its kind names no account): it is one per
        // client, not per token, and anyone holding a token of their own could otherwise reset
        // it between guesses.
        attempt.passed();
        Caller caller;
        try {
            caller = co_await load_device_caller(state.db, settings->user_id);
        } catch (const core::DatabaseError&) {
            throw http::Rejected(500, "Permission lookup failed");
        }
        if (!caller.has(auth::Permission::SyncKobo)) throw http::Rejected(403, "Kobo sync permission required");
        if (const auto device_id = device_id_from_headers(req.headers())) {
            auto bound = bind_device(state.db, *device_id, token->value, settings->user_id);
            co_await std::move(bound);
        }
        req.context().insert(KoboAuthUser{settings->user_id, token->value, settings->sync_enabled,
                                          settings->two_way_progress_sync.value_or(false)});
        co_return caller;
    };
}

const KoboAuthUser& kobo_auth_user(const http::Request& req) {
    const auto* user = req.context().get<KoboAuthUser>();
    if (!user) throw core::ApiError::internal("Kobo route reached without Kobo device authentication");
    return *user;
}

}  // namespace folioark::api::kobo_auth
