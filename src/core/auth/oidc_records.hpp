#pragma once
// What an OpenID provider sends (discovery document, key set, token reply, ID-token and
// logout-token claims) and the provider settings an administrator stores. Providers differ
// in what they send, so each record keeps only the members this system uses, skips the rest,
// and refuses a known member given twice or with the wrong JSON type.
//
// Read them with json::read_json<T>(text); every record also reads its positional (array)
// form, where members declared `defaulted` may be left off the end.

#include "platform/json/read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::auth::oidc {

struct DiscoveryDocument {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
    std::optional<std::string> userinfo_endpoint;
    std::optional<std::string> end_session_endpoint;
    // A list the provider left out reads as empty; `null` is refused.
    std::vector<std::string> scopes_supported;
    std::vector<std::string> response_types_supported;
    std::vector<std::string> code_challenge_methods_supported;
    std::optional<bool> backchannel_logout_supported;

    static constexpr auto json_record() {
        using S = DiscoveryDocument;
        return json::record("DiscoveryDocument", json::required("issuer", &S::issuer),
                            json::required("authorization_endpoint", &S::authorization_endpoint),
                            json::required("token_endpoint", &S::token_endpoint),
                            json::required("jwks_uri", &S::jwks_uri),
                            json::defaulted("userinfo_endpoint", &S::userinfo_endpoint),
                            json::defaulted("end_session_endpoint", &S::end_session_endpoint),
                            json::defaulted("scopes_supported", &S::scopes_supported),
                            json::defaulted("response_types_supported", &S::response_types_supported),
                            json::defaulted("code_challenge_methods_supported", &S::code_challenge_methods_supported),
                            json::defaulted("backchannel_logout_supported", &S::backchannel_logout_supported));
    }
};

struct JwkKey {
    std::string kty;
    std::optional<std::string> kid;
    std::optional<std::string> alg;
    std::optional<std::string> n;
    std::optional<std::string> e;
    std::optional<std::string> x;
    std::optional<std::string> y;
    std::optional<std::string> crv;
    std::optional<std::string> use;

    static constexpr auto json_record() {
        using S = JwkKey;
        return json::record("JwkKey", json::required("kty", &S::kty), json::optional("kid", &S::kid),
                            json::optional("alg", &S::alg), json::optional("n", &S::n), json::optional("e", &S::e),
                            json::optional("x", &S::x), json::optional("y", &S::y), json::optional("crv", &S::crv),
                            json::optional("use", &S::use));
    }
};

struct JwksDocument {
    std::vector<JwkKey> keys;

    static constexpr auto json_record() {
        return json::record("JwksDocument", json::required("keys", &JwksDocument::keys));
    }
};

struct TokenResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_in;

    static constexpr auto json_record() {
        using S = TokenResponse;
        return json::record("TokenResponse", json::optional("access_token", &S::access_token),
                            json::optional("id_token", &S::id_token), json::optional("refresh_token", &S::refresh_token),
                            json::optional("token_type", &S::token_type), json::optional("expires_in", &S::expires_in));
    }
};

struct IdTokenClaims {
    std::optional<std::string> iss;
    std::optional<std::string> sub;
    std::optional<nlohmann::json> aud;  // a text or a list of texts, kept as sent
    std::optional<std::uint64_t> exp;
    std::optional<std::uint64_t> iat;
    std::optional<std::string> nonce;
    std::optional<std::string> azp;
    std::optional<std::string> at_hash;
    std::optional<std::string> sid;
    std::optional<std::string> preferred_username;
    std::optional<std::string> email;
    // true, or the text "true" that some providers send; kept as sent, read by is_true_claim.
    std::optional<nlohmann::json> email_verified;
    std::optional<std::string> name;
    std::optional<std::string> picture;
    std::optional<std::vector<std::string>> groups;

    static constexpr auto json_record() {
        using S = IdTokenClaims;
        return json::record(
            "IdTokenClaims", json::optional("iss", &S::iss), json::optional("sub", &S::sub),
            json::optional("aud", &S::aud), json::optional("exp", &S::exp), json::optional("iat", &S::iat),
            json::optional("nonce", &S::nonce), json::optional("azp", &S::azp), json::optional("at_hash", &S::at_hash),
            json::optional("sid", &S::sid), json::optional("preferred_username", &S::preferred_username),
            json::optional("email", &S::email), json::optional("name", &S::name),
            json::optional("picture", &S::picture), json::optional("groups", &S::groups),
            json::optional("email_verified", &S::email_verified));
    }
};

struct LogoutTokenClaims {
    std::optional<std::string> iss;
    std::optional<std::string> sub;
    std::optional<nlohmann::json> aud;
    std::optional<std::uint64_t> iat;
    std::optional<std::uint64_t> exp;
    std::optional<std::string> jti;
    std::optional<std::string> sid;
    std::optional<std::string> nonce;
    std::optional<nlohmann::json> events;  // kept whole; the logout looks inside

    static constexpr auto json_record() {
        using S = LogoutTokenClaims;
        return json::record("LogoutTokenClaims", json::optional("iss", &S::iss), json::optional("sub", &S::sub),
                            json::optional("aud", &S::aud), json::optional("iat", &S::iat),
                            json::optional("exp", &S::exp), json::optional("jti", &S::jti),
                            json::optional("sid", &S::sid), json::optional("nonce", &S::nonce),
                            json::optional("events", &S::events));
    }
};

// Claim names that give the local user's fields; an absent entry means the standard claim.
struct ClaimMapping {
    std::optional<std::string> username;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> groups;

    static constexpr auto json_record() {
        using S = ClaimMapping;
        return json::record("ClaimMapping", json::optional("username", &S::username), json::optional("name", &S::name),
                            json::optional("email", &S::email), json::optional("groups", &S::groups));
    }
};

// The stored setting `oidc_provider_details` (and the body of the connection test).
struct OidcProviderConfig {
    std::optional<std::string> provider_name;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string issuer_uri;
    std::optional<ClaimMapping> claim_mapping;
    std::optional<std::string> token_auth_method;

    static constexpr auto json_record() {
        using S = OidcProviderConfig;
        return json::record("OidcProviderConfig", json::optional("providerName", &S::provider_name),
                            json::required("clientId", &S::client_id),
                            json::optional("clientSecret", &S::client_secret),
                            json::required("issuerUri", &S::issuer_uri),
                            json::optional("claimMapping", &S::claim_mapping),
                            json::defaulted("tokenAuthMethod", &S::token_auth_method));
    }
};

// The stored setting `oidc_auto_provision_details`; every member keeps "absent" apart.
struct OidcAutoProvisionConfig {
    std::optional<bool> enable_auto_provisioning;
    std::optional<bool> allow_local_account_linking;
    std::optional<std::vector<std::string>> default_permissions;
    std::optional<std::vector<std::int64_t>> default_library_ids;

    static constexpr auto json_record() {
        using S = OidcAutoProvisionConfig;
        return json::record("OidcAutoProvisionConfig",
                            json::optional("enableAutoProvisioning", &S::enable_auto_provisioning),
                            json::optional("allowLocalAccountLinking", &S::allow_local_account_linking),
                            json::optional("defaultPermissions", &S::default_permissions),
                            json::optional("defaultLibraryIds", &S::default_library_ids));
    }
};

// A stored setting that is missing or does not read counts as no configuration; why it
// did not read is dropped.
std::optional<OidcProviderConfig> read_provider_config(const std::optional<std::string>& setting);
std::optional<OidcAutoProvisionConfig> read_auto_provision_config(const std::optional<std::string>& setting);

// The userinfo reply: any JSON value (the caller checks that it is an object).
nlohmann::json read_userinfo(std::string_view body);

}  // namespace folioark::core::auth::oidc
