#include "api/device_auth/koreader_auth.hpp"

#include "api/app/app_state.hpp"
#include "api/device_auth/login_attempts.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/koreader_user.hpp"
#include "platform/http/rejected.hpp"
#include "platform/json/record.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::api::koreader_auth {

namespace {

namespace repo = core::repository;

// A header of visible ASCII (and tabs). The account name may also carry letters beyond ASCII:
// the sync plug-in sends the name as the user typed it, in UTF-8 bytes, and the account page
// accepts such names, so any well-formed UTF-8 without control characters is taken there.
std::optional<std::string> header_value(const http::Request& req, std::string_view name, std::size_t max_bytes,
                                        bool utf8 = false) {
    const auto value = req.headers().get(name);
    // No account has a longer name or key: refused before the limiter or the catalogue spends
    // anything on it.
    if (!value || value->size() > max_bytes) return std::nullopt;
    if (utf8 && !text::is_valid_utf8(*value)) return std::nullopt;
    for (const char ch : *value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\t') continue;
        if (byte < 0x20 || byte == 0x7F || (byte > 0x7F && !utf8)) return std::nullopt;
    }
    return std::string(*value);
}

}  // namespace

http::Rejected unauthorized_response() {
    http::Rejected refusal(401, "KOReader authentication required");
    refusal.with_header("www-authenticate", "X-Auth-User/X-Auth-Key");
    return refusal;
}

CallerResolver koreader_user_resolver() {
    return [](http::Request& req) -> runtime::Task<Caller> {
        const AppState& state = app_state(req);
        const auto username = header_value(req, "x-auth-user", json::max_name_text_bytes, true);
        if (!username) throw unauthorized_response();
        const auto key = header_value(req, "x-auth-key", json::max_secret_text_bytes);
        if (!key) throw unauthorized_response();
        // The key is an unsalted MD5, cheap to test: without the limiter nothing would slow a
        // guesser. A lock is answered in the plug-in's plain-text form, without its challenge.
        device_auth::LoginAttempt attempt(state, req, service::auth::SecretKind::Koreader, *username);
        if (const auto refused = co_await attempt.reserve()) throw device_auth::plain_refusal(*refused);
        std::optional<repo::KoreaderUserRow> account;
        try {
            account = co_await state.db.read(
                [&](core::db::Connection& c) { return repo::koreader_user::find_by_username(c, *username); });
        } catch (const core::DatabaseError&) {
            throw http::Rejected(500, "Auth lookup failed");
        }
        if (!account || !core::auth::koreader_key_matches(attempt.place(), account->password_md5, *key) ||
            !account->folioark_user_id) {
            attempt.failed();
            throw unauthorized_response();
        }
        attempt.passed();
        Caller caller = co_await load_device_caller(state.db, *account->folioark_user_id);
        // A revoked right stops syncing at once, not only the account page.
        if (!caller.has(auth::Permission::SyncKoreader)) throw http::Rejected(403, "KOReader sync permission required");
        req.context().insert(KoreaderAuthUser{*account->folioark_user_id, account->id, account->sync_enabled,
                                              account->sync_with_folioark_reader});
        co_return caller;
    };
}

const KoreaderAuthUser& koreader_auth_user(const http::Request& req) {
    const auto* user = req.context().get<KoreaderAuthUser>();
    if (!user) throw core::ApiError::internal("KOReader route reached without KOReader authentication");
    return *user;
}

}  // namespace folioark::api::koreader_auth
