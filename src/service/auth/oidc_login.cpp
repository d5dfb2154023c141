/*
 * Completes an OIDC sign-in, from the provider's callback to this server's own token pair. The
 * authorization code is exchanged for tokens, the ID token is verified against the provider's keys
 * and the request's nonce, and its claims, enriched by userinfo, are resolved to a local account.
 * Account, group rights, OIDC session and issued tokens are then written in one database job, and
 * live sessions whose rights changed are ended after it. All network calls come before that job,
 * so it never waits for the provider. Errors from the provider's answers surface as ApiError,
 * except for userinfo, which is optional.
 */
#include "service/auth/oidc_login.hpp"

#include "core/auth/refresh_token.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user_library.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "service/auth/credential_end.hpp"
#include "service/auth/group_sync.hpp"
#include "service/auth/oidc_settings.hpp"
#include "service/auth/permission_names.hpp"
#include "service/auth/redirect_uri.hpp"
#include "service/auth/token_pair.hpp"
#include "platform/http/response.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;
namespace oidc = core::auth::oidc;
namespace jwt = core::auth::jwt;
using models::enums::ProvisioningMethod;

// Form encoding as used in the token request body: a space becomes '+', other reserved bytes
// become two upper-case hex digits. '/' is 0x2F, so it gives hex[2] and hex[15], "%2F". The loop
// reads unsigned char because a negative value would be out of range for isalnum and for the table
// index; UTF-8 text is thus encoded byte by byte.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Gives the number with its phrase for error messages; a code without a known phrase still yields
// readable text.
std::string status_text(unsigned status) {
    const auto phrase = http::reason_phrase(static_cast<int>(status));
    return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// The length check comes first, as the loop indexes both texts by the size of the first.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The algorithms whose keys the provider's key set can give.
bool provider_signing_algorithm(jwt::Algorithm alg) {
    using A = jwt::Algorithm;
    return alg == A::RS256 || alg == A::RS384 || alg == A::RS512 || alg == A::ES256 || alg == A::ES384;
}

// The two accepted forms of the issuer: without trailing slashes and with exactly one.
std::vector<std::string> accepted_issuers(std::string_view issuer) {
    while (issuer.ends_with('/')) issuer.remove_suffix(1);
    // Issuers are compared as exact text, so both spellings are offered: "issuer//" gives "issuer"
    // and "issuer/". A slash missing from the configuration or from the token then does not fail
    // the login.
    return {std::string(issuer), std::string(issuer) + "/"};
}

// Sends the authorization code with the PKCE verifier to the token endpoint. A transport failure,
// a status outside 200 to 299 and an unreadable body each become an internal ApiError with its own
// message. The arguments are references, so the caller must keep them alive until the task has
// been awaited.
runtime::Task<oidc::TokenResponse> exchange_code(const OidcContext& ctx, const oidc::DiscoveryDocument& discovery,
                                                 const oidc::OidcProviderConfig& config,
                                                 const OidcCallbackRequest& request) {
    // A method set in the environment wins over the one in the provider's configuration.
    const auto& method = ctx.settings.oidc.token_auth_method ? ctx.settings.oidc.token_auth_method
                                                             : config.token_auth_method;
    // An empty secret counts as none: the request then carries just the client id and the
    // verifier. A real secret travels in one place, either the body or the Basic header, never in
    // both.
    const bool has_secret = config.client_secret && !config.client_secret->empty();
    const bool post = oidc::uses_client_secret_post(method);
    oidc::ProviderRequest out;
    out.method = "POST";
    out.url = discovery.token_endpoint;
    out.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    out.body = "grant_type=authorization_code&client_id=" + form_encode(config.client_id) +
               "&code=" + form_encode(request.code) + "&redirect_uri=" + form_encode(request.redirect_uri) +
               "&code_verifier=" + form_encode(request.code_verifier);
    if (has_secret && post) out.body += "&client_secret=" + form_encode(*config.client_secret);
    if (has_secret && !post)
        out.headers.emplace_back("Authorization",
                                 "Basic " + oidc::client_basic_credentials(config.client_id, *config.client_secret));
    std::optional<oidc::ProviderReply> reply;
    std::string failure;
    try {
        auto sending = ctx.oidc.send(std::move(out));
        reply = co_await std::move(sending);
    } catch (const oidc::TransportError& e) {
        failure = e.what();
    }
    if (!reply) throw ApiError::internal("OIDC token exchange failed: " + failure);
    if (reply->status < 200 || reply->status > 299)
        throw ApiError::internal("OIDC token exchange returned " + status_text(reply->status) + ": " + reply->body);
    try {
        co_return json::read_json<oidc::TokenResponse>(reply->body);
    } catch (const json::ReadError& e) {
        throw ApiError::internal("OIDC token response parse failed: " + e.located_message());
    }
}

// The subject is taken by value because the caller passes a temporary, which is gone before an
// awaited body has finished. The other arguments are references to objects the caller holds across
// the await.
runtime::Task<std::optional<nlohmann::json>> fetch_userinfo(const OidcContext& ctx,
                                                            const oidc::DiscoveryDocument& discovery,
                                                            const std::string& access_token,
                                                            std::string subject) {
    if (!discovery.userinfo_endpoint) co_return std::nullopt;
    oidc::ProviderRequest out;
    out.url = *discovery.userinfo_endpoint;
    out.headers.emplace_back("Authorization", "Bearer " + access_token);
    std::optional<oidc::ProviderReply> reply;
    try {
        auto sending = ctx.oidc.send(std::move(out));
        reply = co_await std::move(sending);
    } catch (const oidc::TransportError&) {
        co_return std::nullopt;
    }
    // Userinfo only enriches the identity: every failure leaves it out.
    if (reply->status < 200 || reply->status > 299) co_return std::nullopt;
    auto parsing = folioark::json::parse_outside_blocking(reply->body);
    auto value = co_await std::move(parsing);
    // A discarded value is how nlohmann::json marks a failed parse without throwing; arrays and
    // plain values are left out too, since the lookup below needs an object.
    if (value.is_discarded() || !value.is_object()) co_return std::nullopt;
    // The answer speaks for the ID token's subject only when it names it (OpenID Connect Core
    // 5.3.2): claims of anyone else must not be mixed into this identity.
    const auto sub = value.find("sub");
    // The type is tested before get_ref, which throws on a value that is not a string.
    if (sub == value.end() || !sub->is_string() || sub->get_ref<const std::string&>() != subject) {
        log::warn(OIDC_LOG_TARGET, "OIDC userinfo answer ignored: its subject is not the ID token's");
        co_return std::nullopt;
    }
    co_return value;
}

void audit(db::Connection& c, repo::AuditEntry entry) {
    repo::audit_log::insert_best_effort(c, entry, OIDC_LOG_TARGET);
}

// Only ever grants: a user who no longer matches the admin settings keeps the right as far as this
// function goes. An account without a permissions row gets one created; an existing row has its
// admin flag set and the change audited, and a user who is already admin causes no write.
void bootstrap_admin(db::Connection& c, const OidcEnvSettings& env, const repo::UserRow& user,
                     const oidc::OidcUserInfo& info) {
    if (!is_bootstrap_admin(env, info)) return;
    auto perms = repo::permissions::find_by_user_id(c, user.id);
    if (!perms) {
        repo::permissions::create(c, user.id);
        return;
    }
    if (perms->permission_admin) return;
    perms->permission_admin = true;
    repo::permissions::update(c, user.id, *perms);
    audit(c, {user.id, user.username, "OIDC_ADMIN_BOOTSTRAP", std::string("User"), user.id,
              "Granted admin to '" + user.username + "' via OIDC_ADMIN_EMAILS/OIDC_ADMIN_GROUP", std::nullopt,
              std::nullopt});
}

// The e-mail an account made or refreshed by this sign-in keeps. Only an address the provider
// vouches for is written: anyone may type someone else's address at the provider, and the
// account would hold it (and its real owner be refused) from then on. An address another
// account holds is left off, so that the sign-in goes on rather than fail on the unique
// column. `current` is what the account holds now (none for a new one); no e-mail at all
// clears it, as the provider's profile is the account's.
std::optional<std::string> email_to_store(db::Connection& c, const oidc::OidcUserInfo& info, std::int64_t user_id,
                                          const std::optional<std::string>& current) {
    if (!info.email) return std::nullopt;
    // An unverified address neither replaces nor clears the stored one, so an account keeps the
    // address it had.
    if (!info.email_verified) return current;
    // The account's own id is passed so that its own address does not count as taken. A new
    // account passes 0, as it has no id yet.
    if (repo::user::email_held_by_another(c, *info.email, user_id)) {
        log::warn(OIDC_LOG_TARGET, "OIDC e-mail not stored: another account holds it",
                  {{"subject", info.sub}});
        return current;
    }
    return info.email;
}

// Finds the local account in a fixed order: first by issuer and subject, then by linking on a
// verified e-mail, last by creating one. Each successful way returns a row read again from the
// database, because the updates would otherwise be missing from it. A refusal is thrown as an
// ApiError and no account is created for it.
repo::UserRow resolve_oidc_user(db::Connection& c, const OidcEnvSettings& env, const oidc::OidcUserInfo& info,
                                const oidc::OidcProviderConfig& config,
                                const std::optional<oidc::OidcAutoProvisionConfig>& provision) {
    const std::string& issuer = config.issuer_uri;
    // Both columns are needed: a subject is unique only within its issuer, so the same value from
    // another provider is another person.
    if (auto found = c.fetch_optional<repo::UserRow>("SELECT * FROM users WHERE oidc_issuer = ? AND oidc_subject = ?",
                                                     issuer, info.sub)) {
        // Name, e-mail and picture follow the provider at each sign-in; the username stays as it
        // is, even if the provider now reports another.
        c.execute("UPDATE users SET name = ?, email = ?, avatar_url = ? WHERE id = ?", info.name,
                  email_to_store(c, info, found->id, found->email), info.picture, found->id);
        bootstrap_admin(c, env, *found, info);
        // The stored hash is passed back unchanged; the call serves to clear the default-password
        // mark, which would otherwise be reported with the token pair.
        if (found->is_default_password) repo::user::update_password(c, found->id, found->password_hash, false);
        auto row = repo::user::find_by_id(c, found->id);
        if (!row) throw ApiError::internal("User not found after update");
        return *row;
    }
    // A name or an e-mail chosen at the provider proves nothing about a local account: only an
    // e-mail the provider marks verified links one, and only while linking is allowed and the
    // account is tied to no other identity.
    const bool may_link = !provision || provision->allow_local_account_linking != false;
    // Linking is allowed unless a stored configuration sets it to false; a missing configuration
    // does not forbid it.
    if (may_link && info.email && info.email_verified) {
        const auto local = repo::user::find_by_email(c, *info.email);
        // An account already tied to an identity is not taken over. The sign-in goes on to the
        // checks for a new account, and email_to_store then leaves the address off because that
        // account holds it.
        if (local && !local->oidc_subject) {
            repo::user::link_oidc_identity(c, local->id, info.sub, issuer, info.picture, ProvisioningMethod::Oidc);
            audit(c, {local->id, local->username, "OIDC_ACCOUNT_LINKED", std::nullopt, std::nullopt,
                      "Linked local account '" + local->username + "' to OIDC identity", std::nullopt, std::nullopt});
            bootstrap_admin(c, env, *local, info);
            auto row = repo::user::find_by_id(c, local->id);
            if (!row) throw ApiError::internal("User not found after linking");
            return *row;
        }
    }
    // This check comes before the provisioning switch, so a taken name gets its own message even
    // when provisioning is off. No existing account is ever joined by name.
    if (repo::user::find_by_username(c, info.username))
        throw ApiError::forbidden(std::string(OIDC_NAME_TAKEN_MESSAGE));
    // Creating an account needs an explicit true: a missing configuration or an unset switch
    // refuses. Past this line provision is known to hold a value, which the later dereferences
    // rely on.
    if (!provision || provision->enable_auto_provisioning != true)
        throw ApiError::forbidden("OIDC user is not provisioned and auto-provisioning is disabled");
    if (const auto problem = repo::user::username_problem(info.username))
        throw ApiError::bad_request("OIDC user name is not usable: " + *problem);
    // The account gets a random placeholder in place of a password. Its prefix marks it as
    // belonging to an OIDC user.
    const std::string placeholder = std::string(OIDC_USER_PASSWORD_PREFIX) + core::auth::new_refresh_token();
    const auto created = repo::user::create(c, info.username, placeholder, info.name,
                                            email_to_store(c, info, 0, std::nullopt), ProvisioningMethod::Oidc);
    // Written once more to set the default-password flag to false, so that the new user is not
    // reported as having a default password.
    repo::user::update_password(c, created.id, placeholder, false);
    repo::user::link_oidc_identity(c, created.id, info.sub, issuer, info.picture, ProvisioningMethod::Oidc);
    if (is_bootstrap_admin(env, info)) {
        repo::permissions::create(c, created.id);
    } else {
        // The default row must exist before the configured names are applied to it. A bootstrap
        // admin takes the other branch, so default_permissions do not touch that account.
        repo::permissions::create_default(c, created.id);
        if (provision->default_permissions) {
            if (auto perms = repo::permissions::find_by_user_id(c, created.id)) {
                apply_permission_names(*perms, *provision->default_permissions);
                repo::permissions::update(c, created.id, *perms);
            }
        }
    }
    // The configured libraries are given to every newly created account, bootstrap admins
    // included.
    if (provision->default_library_ids)
        repo::user_library::set_user_libraries(c, created.id, *provision->default_library_ids);
    audit(c, {created.id, created.username, "OIDC_USER_PROVISIONED", std::string("User"), created.id,
              "Auto-provisioned OIDC user: " + created.username, std::nullopt, std::nullopt});
    auto row = repo::user::find_by_id(c, created.id);
    if (!row) throw ApiError::internal("User not found after provision");
    return *row;
}

}  // namespace

// The force-disable switch beats everything. After that a provider from the environment is enough,
// whatever the stored setting says; without one the setting must be exactly "true".
bool oidc_enabled(const LoginSettings& login, const repo::app_settings::SettingsMap& settings) {
    if (login.force_disable_oidc) return false;
    return env_provider_config(login.oidc) || setting(settings, "oidc_enabled") == "true";
}

// Checks the header, picks the provider's key and hands key and validation rules to decode, which
// does the actual decoding and keeps the claims. A bad header, a refused algorithm or a key that
// cannot be found throws ApiError; a failed validation leaves as jwt::Error, so the caller must
// handle that too. The task returns normally only after decode has succeeded.
runtime::Task<void> verify_provider_token(const OidcContext& ctx, const oidc::DiscoveryDocument& discovery,
                                          const oidc::OidcProviderConfig& config, const std::string& token,
                                          std::string_view what,
                                          std::function<void(const ProviderTokenCheck&)> decode) {
    jwt::Header header;
    try {
        header = jwt::decode_header(token);
    } catch (const jwt::Error& e) {
        throw ApiError::bad_request(fmt::format("Invalid {} header: {}", what, e.text()));
    }
    // Only the provider's public keys may sign: an HMAC token would be signed with a secret
    // the client holds too.
    if (!provider_signing_algorithm(header.alg))
        throw ApiError::bad_request(
            fmt::format("Invalid {} header: unsupported signing algorithm {}", what, jwt::algorithm_name(header.alg)));
    auto fetching = ctx.oidc.fetch_jwks(discovery.jwks_uri);
    auto keys = co_await std::move(fetching);
    // At most two rounds. The first uses the keys from fetch_jwks; if the key id is missing there
    // or the signature fails, the keys are fetched anew, since the provider may have rotated them.
    // A second failure is final, so a bad token costs one refetch and no endless loop.
    for (bool refetched = false;; refetched = true) {
        if (oidc::find_signing_jwk(keys, header.kid) != nullptr) {
            ProviderTokenCheck check{oidc::decoding_key_from_jwks(keys, header.kid, header.alg), {}};
            // The token's own algorithm is the single one accepted, which is sound only because
            // the header check above has already limited it to the provider's signing algorithms.
            check.validation.algorithms = {header.alg};
            // Without this a token that carries no expiry would not be refused for lacking it.
            check.validation.required_claims = {"exp"};
            check.validation.issuers = accepted_issuers(config.issuer_uri);
            check.validation.audiences = std::vector<std::string>{config.client_id};
            try {
                decode(check);
                co_return;
            } catch (const jwt::Error& e) {
                // Newer keys can only cure a bad signature; a wrong issuer, audience or expiry
                // would fail again, so it is thrown at once.
                if (refetched || e.kind() != jwt::Error::Kind::InvalidSignature) throw;
            }
        }
        if (refetched) {
            // The provider's own key set lacks the key: the token is what is wrong.
            throw ApiError::bad_request(fmt::format("No matching JWK found for kid={}, alg={}",
                                                    header.kid ? *header.kid : "(none)", jwt::algorithm_name(header.alg)));
        }
        // Placed after the catch block because C++ does not allow co_await inside a handler.
        auto refetching = ctx.oidc.refetch_jwks(discovery.jwks_uri);
        keys = co_await std::move(refetching);
    }
}

// Tests the e-mail list first and the group second; either is enough. An unverified or unlisted
// e-mail does not end the search, so the group can still grant the right.
bool is_bootstrap_admin(const OidcEnvSettings& env, const oidc::OidcUserInfo& info) {
    // Only an e-mail the provider vouches for: anyone may type an administrator's address.
    if (env.admin_emails && info.email && info.email_verified) {
        std::string_view list = *env.admin_emails;
        while (true) {
            const auto comma = list.find(',');
            // Blanks around an entry are dropped and empty entries, as from ",,", are skipped, so
            // an empty e-mail claim can never match. Letter case is ignored here.
            const std::string piece = trim_ascii(list.substr(0, comma));
            if (!piece.empty() && iequals_ascii(piece, *info.email)) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    if (env.admin_group) {
        // A group of blanks counts as not set. Unlike the e-mails, the name must match a group
        // exactly, letter case included.
        const std::string group = trim_ascii(*env.admin_group);
        if (!group.empty())
            return std::find(info.groups.begin(), info.groups.end(), group) != info.groups.end();
    }
    return false;
}

// Turns the configured hours into seconds: "12" and "+12" both give 43200. Missing text, "0",
// "1.5", "-3" and numbers too large for 64 bits fall back to the standard lifetime.
std::uint64_t oidc_access_lifetime(const std::optional<std::string>& hours) {
    if (!hours) return jwt::ACCESS_TOKEN_LIFETIME;
    std::string_view text = *hours;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n == 0)
        return jwt::ACCESS_TOKEN_LIFETIME;
    // Beyond about 5e15 hours the seconds would not fit; such a lifetime is as good as none.
    if (n > UINT64_MAX / 3600) return UINT64_MAX / 3600 * 3600;
    // Cannot overflow, as larger values were cut off above.
    return n * 3600;
}

// Runs the whole callback in order: settings, request checks, code exchange, token checks, then
// the write. The context and request are taken by value, so they live in the coroutine frame
// across every await. Nothing is written to the database before all token checks have passed.
runtime::Task<AuthTokenPair> complete_oidc_login(OidcContext ctx, OidcCallbackRequest request,
                                                 std::optional<std::string> origin) {
    auto read_settings = [](db::Connection& c) { return repo::app_settings::get_all(c); };
    const auto settings = co_await ctx.db.read(std::move(read_settings));
    if (!oidc_enabled(ctx.settings, settings)) throw ApiError::bad_request("OIDC is not enabled");
    const auto provider = effective_provider(ctx.settings.oidc, settings);
    if (!provider) throw ApiError::bad_request("OIDC is not properly configured");
    const auto& config = provider->config;
    if (config.issuer_uri.empty()) throw ApiError::bad_request("OIDC issuer URI is not configured");

    // State and redirect URI are handled before the first request to the provider, so a callback
    // refused here does not spend its code. The same URI is later sent along with the code.
    ctx.oidc.take_login_state(request.state);
    validate_redirect_uri(request.redirect_uri, origin);
    auto discovering = ctx.oidc.discover(config.issuer_uri);
    const auto discovery = co_await std::move(discovering);
    auto exchanging = exchange_code(ctx, discovery, config, request);
    const auto tokens = co_await std::move(exchanging);
    if (!tokens.id_token) throw ApiError::bad_request("No ID token in OIDC response");
    const std::string& id_token = *tokens.id_token;

    oidc::IdTokenClaims claims;
    std::optional<jwt::Algorithm> algorithm;
    // Works on a copy, as the given check is const, and adds the login's leeway. It may run twice
    // when the keys are refetched; claims and algorithm are assigned only once decoding succeeds.
    const auto decode = [&](const ProviderTokenCheck& given) {
        auto check = given;
        check.validation.leeway = OIDC_LOGIN_LEEWAY;
        claims = jwt::decode<oidc::IdTokenClaims>(id_token, check.key, check.validation, oidc::unix_now());
        algorithm = check.validation.algorithms.front();
    };
    // Turns a jwt::Error into a bad request; an ApiError from verify_provider_token already has
    // its own message and passes through.
    std::optional<std::string> invalid;
    try {
        auto verifying = verify_provider_token(ctx, discovery, config, id_token, "ID token", decode);
        co_await std::move(verifying);
    } catch (const jwt::Error& e) {
        invalid = e.text();
    }
    if (invalid) throw ApiError::bad_request("ID token validation failed: " + *invalid);
    // The nonce ties the token to this login: a validly signed token issued for another login
    // carries a different one and is refused.
    if (!claims.nonce) throw ApiError::bad_request("ID token missing nonce");
    if (*claims.nonce != request.nonce) throw ApiError::bad_request("ID token nonce mismatch");
    // A token for several audiences must name this client as the authorized party. With two
    // entries in aud, a missing azp is refused as well; a single string or a one-element array
    // skips the check.
    if (claims.aud && claims.aud->is_array() && claims.aud->size() >= 2 && claims.azp != config.client_id)
        throw ApiError::bad_request("ID token azp must match client_id for multi-audience tokens");
    // The age limit comes on top of the expiry and applies only when iat is present; the next
    // check allows the provider's clock to run ahead by the leeway at most.
    if (claims.iat && oidc::unix_now() > *claims.iat + ID_TOKEN_MAX_AGE)
        throw ApiError::bad_request("ID token iat is too old");
    if (claims.iat && *claims.iat > oidc::unix_now() + OIDC_LOGIN_LEEWAY)
        throw ApiError::bad_request("ID token iat is in the future");
    // The algorithm is set by now, because verification returns normally only after decode has
    // stored it. It is needed since the hash function behind at_hash depends on the signing
    // algorithm.
    if (claims.at_hash && tokens.access_token) oidc::verify_at_hash(*claims.at_hash, *tokens.access_token, *algorithm);

    std::optional<nlohmann::json> userinfo;
    if (tokens.access_token) {
        auto fetching_userinfo = fetch_userinfo(ctx, discovery, *tokens.access_token, claims.sub.value_or(""));
        userinfo = co_await std::move(fetching_userinfo);
    }
    const auto info =
        oidc::user_info_from_id_token(claims, userinfo, config.claim_mapping.value_or(oidc::ClaimMapping{}));

    auto provision = oidc::read_auto_provision_config(setting(settings, "oidc_auto_provision_details"));
    // A provider from the environment may have no stored provisioning details; it then starts with
    // provisioning and account linking both on, and no default permissions or libraries. Stored
    // details take precedence.
    if (!provision && provider->from_environment) provision = oidc::OidcAutoProvisionConfig{true, true, {}, {}};
    const auto lifetime_setting = setting(settings, "oidc_session_duration_hours");
    const std::string sync_mode = setting(settings, "oidc_group_sync_mode").value_or("DISABLED");

    std::optional<std::int64_t> rescoped;
    // Captures locals by reference, which holds because the write is awaited before this coroutine
    // goes on.
    auto finish = [&](db::Connection& c) -> AuthTokenPair {
        const auto user = resolve_oidc_user(c, ctx.settings.oidc, info, config, provision);
        // A true result means that the user's rights or libraries changed. Ending the old grants
        // comes before the new session and tokens are stored, so this sign-in's own grants cannot
        // be among them.
        if (sync_oidc_groups(c, user.id, info.groups, sync_mode, is_bootstrap_admin(ctx.settings.oidc, info))) {
            end_stored_grants(c, CredentialEvent::RightsChanged, user.id);
            end_stored_grants(c, CredentialEvent::LibrariesChanged, user.id);
            rescoped = user.id;
        }
        // Stores the ID token with the session; logout later sends it back to the provider as the
        // hint.
        repo::oidc_session::create(c, user.id, info.sub, config.issuer_uri, claims.sid, id_token);
        IssuedTokens issued;
        try {
            issued = issue_tokens(c, ctx.jwt, user, oidc_access_lifetime(lifetime_setting));
        } catch (const ApiError& e) {
            // An internal failure with a configured lifetime may come from a value too large to
            // issue, so one more try uses the standard lifetime. Without a setting the retry would
            // repeat the same call, and errors of another kind are passed on.
            if (e.kind() != ApiErrorKind::Internal || !lifetime_setting) throw;
            issued = issue_tokens(c, ctx.jwt, user);
        }
        audit(c, {user.id, user.username, "OIDC_LOGIN_SUCCESS", std::nullopt, std::nullopt,
                  "OIDC login for user: " + user.username, std::nullopt, std::nullopt});
        return token_pair(std::move(issued), user.is_default_password);
    };
    auto pair = co_await ctx.db.write(std::move(finish));
    // The user's open sessions were opened under the rights and libraries the groups rewrote.
    if (rescoped) {
        // Runs after the write has finished, so a client that reconnects at once already finds the
        // new rights.
        co_await end_live_grants(ctx.events, CredentialEvent::RightsChanged, *rescoped);
        co_await end_live_grants(ctx.events, CredentialEvent::LibrariesChanged, *rescoped);
    }
    co_return pair;
}

}  // namespace folioark::service::auth
