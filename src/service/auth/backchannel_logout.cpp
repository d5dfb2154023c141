/*
 * Ends local sessions when the OIDC provider reports a logout. The request passes through a fixed
 * order: find the provider, verify the token against its discovery data, check the claims, record
 * the jti, then look up the sessions. Each session found is then revoked in its own transaction,
 * announced if a notifier was given, and written to the audit log. A token that fails a check ends
 * in a bad request before any session is touched.
 */
#include "service/auth/backchannel_logout.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/user.hpp"
#include "service/auth/credential_end.hpp"
#include "service/auth/oidc_settings.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;
namespace oidc = core::auth::oidc;
namespace jwt = core::auth::jwt;

}  // namespace

// The token and the notifier are taken by value, so they live in the coroutine's own frame across
// every co_await.
runtime::Task<void> backchannel_logout(OidcContext ctx, std::optional<std::string> logout_token,
                                       SessionRevokedNotifier notify) {
    if (!logout_token) throw ApiError::bad_request("Missing logout_token parameter");
    auto read_settings = [](db::Connection& c) { return repo::app_settings::get_all(c); };
    const auto settings = co_await ctx.db.read(std::move(read_settings));
    const auto provider = effective_provider(ctx.settings.oidc, settings);
    if (!provider) throw ApiError::bad_request("OIDC is not configured");
    const auto& config = provider->config;
    auto discovering = ctx.oidc.discover(config.issuer_uri);
    const auto discovery = co_await std::move(discovering);

    oidc::LogoutTokenClaims claims;
    // Handed to verify_provider_token as a callback, it leaves its result in `claims`, which
    // therefore means something only once that call has succeeded. It changes a copy of the check
    // it is given.
    const auto decode = [&](const ProviderTokenCheck& given) {
        auto check = given;
        // A token past its `exp` (with the usual leeway) is refused; one without `exp` is held
        // to its age below.
        check.validation.validate_exp = true;
        // With nothing required at this point, an absent claim reaches the checks below, each of
        // which names what is missing.
        check.validation.required_claims = {};
        check.validation.leeway = LOGOUT_TOKEN_LEEWAY;
        check.validation.odd_audience_passes = true;
        claims = jwt::decode<oidc::LogoutTokenClaims>(*logout_token, check.key, check.validation, oidc::unix_now());
    };
    std::optional<std::string> invalid;
    try {
        auto verifying = verify_provider_token(ctx, discovery, config, *logout_token, "logout token", decode);
        co_await std::move(verifying);
    } catch (const jwt::Error& e) {
        // Only jwt::Error is turned into a bad request; any other exception leaves the coroutine
        // unchanged.
        invalid = e.text();
    }
    if (invalid) throw ApiError::bad_request("Logout token validation failed: " + *invalid);
    if (!claims.events) throw ApiError::bad_request("Logout token missing events claim");
    if (!claims.events->is_object() || !claims.events->contains(std::string(BACKCHANNEL_LOGOUT_EVENT)))
        throw ApiError::bad_request("Logout token missing backchannel-logout event");
    // An ID token can carry a nonce, so this keeps one from being used as a logout token.
    if (claims.nonce) throw ApiError::bad_request("Logout token must not contain nonce claim");
    if (!claims.jti) throw ApiError::bad_request("Logout token missing jti claim");
    // A token is accepted only while its jti would still be remembered: issued within the last
    // LOGOUT_TOKEN_MAX_AGE and not ahead of this clock, so a copy sent again later is refused
    // by its age rather than passing once the jti has been forgotten.
    if (!claims.iat) throw ApiError::bad_request("Logout token missing iat claim");
    // Read once, so both age bounds are measured against the same moment.
    const auto now = oidc::unix_now();
    if (*claims.iat > now + LOGOUT_TOKEN_LEEWAY) throw ApiError::bad_request("Logout token iat is in the future");
    if (now > *claims.iat + LOGOUT_TOKEN_MAX_AGE) throw ApiError::bad_request("Logout token iat is too old");
    // Comes after the signature and age checks, so a token they refuse never takes up a remembered
    // jti.
    if (!ctx.oidc.record_logout_jti(*claims.jti))
        throw ApiError::bad_request("Logout token jti has already been processed (replay)");
    if (!claims.sub && !claims.sid) throw ApiError::bad_request("Logout token must have sub or sid claim");

    auto select = [&](db::Connection& c) {
        // A sid takes precedence and narrows the logout to that session id; otherwise the active
        // sessions of the subject are taken. At least one of the two is present by now, so
        // *claims.sub can be read when sid is absent.
        if (claims.sid) return repo::oidc_session::find_active_by_session_id(c, *claims.sid);
        return repo::oidc_session::find_active_by_subject(c, *claims.sub, claims.iss.value_or(config.issuer_uri));
    };
    const auto sessions = co_await ctx.db.read(std::move(select));
    // When nothing matches, the loop does not run and the request still succeeds.
    for (const auto& session : sessions) {
        // The session and the user's stored grants end in one transaction, so neither is left
        // standing without the other. An error at a later session does not undo the earlier ones.
        auto revoke = [&session](db::Connection& c) {
            repo::oidc_session::revoke(c, session.id);
            end_stored_grants(c, CredentialEvent::ProviderSignedOut, session.user_id);
        };
        co_await ctx.db.transaction(std::move(revoke));
        if (notify) {
            std::optional<repo::UserRow> user;
            try {
                auto find = [&session](db::Connection& c) { return repo::user::find_by_id(c, session.user_id); };
                user = co_await ctx.db.read(std::move(find));
            } catch (const std::exception&) {
                // The event is a courtesy to open browsers; the revocation stands without it.
            }
            // Empty when the user no longer exists or the lookup failed: the notice is skipped,
            // but the audit entry below is still made.
            if (user) {
                auto sending = notify(user->id);
                co_await std::move(sending);
            }
        }
        // Built from the session row alone, so it needs no user record.
        repo::AuditEntry entry{session.user_id, "oidc:" + session.oidc_subject, "BACKCHANNEL_LOGOUT", std::nullopt,
                               std::nullopt, "Backchannel logout received from OIDC provider", std::nullopt,
                               std::nullopt};
        auto auditing = repo::audit_log::record(ctx.db, std::move(entry), OIDC_LOG_TARGET);
        co_await std::move(auditing);
    }
}

}  // namespace folioark::service::auth
