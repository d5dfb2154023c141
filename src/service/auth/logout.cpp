/*
 * Signs a user out: the stored grants end first, then, for an OIDC account, the provider's
 * end-session address is worked out and answered. The local part is finished before the provider
 * is asked, so a provider that fails cannot undo it. When no such address results, the refresh
 * token named by the request is revoked as well and an empty answer is given.
 */
#include "service/auth/logout.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/user.hpp"
#include "service/auth/credential_end.hpp"
#include "service/auth/oidc_settings.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;

// Escapes everything but letters, digits and "-._~", so "a+b=" becomes "a%2Bb%3D" and cannot be
// read as a separator.
std::string query_value(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

}  // namespace

// Without a hint the endpoint is returned as it stands, without the client id either. An endpoint
// that already has a query, such as one ending in "?x=1", is continued with '&' instead of a
// second '?'.
std::string end_session_url(std::string_view endpoint, const std::optional<std::string>& id_token_hint,
                            std::string_view client_id) {
    std::string url(endpoint);
    if (!id_token_hint) return url;
    url += endpoint.find('?') == std::string_view::npos ? '?' : '&';
    url += "id_token_hint=" + query_value(*id_token_hint) + "&client_id=" + query_value(client_id);
    return url;
}

runtime::Task<OidcLogoutResponse> logout(OidcContext ctx, std::optional<std::int64_t> caller,
                                         std::optional<std::string> refresh_token) {
    if (caller) {
        const std::int64_t user_id = *caller;
        // The open OIDC sessions are read as they are closed: the first one's ID token is the
        // hint of the provider's end-session address.
        auto end = [user_id](db::Connection& c) {
            // This must come before the grants end: a session that is already closed would no
            // longer be found as active.
            auto sessions = repo::oidc_session::find_active_for_user(c, user_id);
            end_stored_grants(c, CredentialEvent::SignedOut, user_id);
            return sessions;
        };
        const auto sessions = co_await ctx.db.transaction(std::move(end));
        auto find = [user_id](db::Connection& c) { return repo::user::find_by_id(c, user_id); };
        const auto user = co_await ctx.db.read(std::move(find));
        // The user is read again after the transaction and may be gone by then; that case and
        // accounts of another provisioning method skip the provider and the audit entry below.
        if (user && user->provisioning_method == models::enums::ProvisioningMethod::Oidc) {
            auto read_settings = [](db::Connection& c) { return repo::app_settings::get_all(c); };
            const auto settings = co_await ctx.db.read(std::move(read_settings));
            std::optional<std::string> logout_url;
            if (const auto provider = effective_provider(ctx.settings.oidc, settings)) {
                std::optional<core::auth::oidc::DiscoveryDocument> discovery;
                try {
                    auto discovering = ctx.oidc.discover(provider->config.issuer_uri);
                    discovery = co_await std::move(discovering);
                } catch (const std::exception&) {
                    // The provider being down must not keep the user signed in here.
                }
                // Discovery stays empty after a failure, and a provider may publish no end-session
                // endpoint; both leave logout_url unset.
                if (discovery && discovery->end_session_endpoint) {
                    // The lowest id decides, whatever order the query returned: of sessions 7, 3
                    // and 5, the token of 3 becomes the hint. With no open session there is no
                    // hint.
                    const auto first = std::min_element(sessions.begin(), sessions.end(),
                                                        [](const auto& a, const auto& b) { return a.id < b.id; });
                    const std::optional<std::string> hint =
                        first == sessions.end() ? std::nullopt : first->id_token_hint;
                    logout_url = end_session_url(*discovery->end_session_endpoint, hint, provider->config.client_id);
                }
            }
            const std::string description =
                (logout_url ? "OIDC user logged out: " : "User logged out: ") + user->username;
            repo::AuditEntry entry{user->id, user->username, "LOGOUT", std::nullopt, std::nullopt, description,
                                   std::nullopt, std::nullopt};
            auto auditing = repo::audit_log::record(ctx.db, std::move(entry), OIDC_LOG_TARGET);
            co_await std::move(auditing);
            // Only an answer with an address ends here; otherwise the token named by the request
            // is still handled below.
            if (logout_url) co_return OidcLogoutResponse{std::move(logout_url)};
        }
    }
    if (refresh_token) {
        // Capturing by reference works because refresh_token lives in this coroutine's frame until
        // the write has been awaited.
        auto revoke = [&refresh_token](db::Connection& c) { repo::refresh_token::revoke(c, *refresh_token); };
        try {
            co_await ctx.db.write(std::move(revoke));
        } catch (const std::exception&) {
            // The named token is a courtesy revocation; the logout answers the same.
        }
    }
    co_return OidcLogoutResponse{std::nullopt};
}

}  // namespace folioark::service::auth
