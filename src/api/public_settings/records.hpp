/*
 * Three nested structs form one answer: the settings hold optional provider details, which hold
 * the claim mapping. The default values describe a server that offers neither OIDC nor proxy
 * sign-in, which lets decide return early with what it has filled so far.
 */
#pragma once
// What the login page learns before anyone signs in.

#include "platform/json/record.hpp"

#include <optional>
#include <string>

namespace folioark::api::public_settings {

// Plain strings, not optionals: the three keys are always written, with "" where the provider
// names no claim.
struct PublicClaimMapping {
    std::string username;
    std::string name;
    std::string email;

    static constexpr auto json_record() {
        using S = PublicClaimMapping;
        return json::record("PublicClaimMapping", json::required("username", &S::username),
                            json::required("name", &S::name), json::required("email", &S::email));
    }
};

// Whatever is added here is sent to callers who have not signed in.
struct PublicOidcProviderDetails {
    std::string provider_name;
    std::string client_id;
    std::string issuer_uri;
    PublicClaimMapping claim_mapping;

    static constexpr auto json_record() {
        using S = PublicOidcProviderDetails;
        return json::record("PublicOidcProviderDetails", json::required("providerName", &S::provider_name),
                            json::required("clientId", &S::client_id), json::required("issuerUri", &S::issuer_uri),
                            json::required("claimMapping", &S::claim_mapping));
    }
};

struct PublicSettingsDto {
    bool oidc_enabled = false;
    bool remote_auth_enabled = false;
    // Can be nullopt while oidc_enabled is true, when the stored provider is missing or
    // unreadable, so a reader has to test it separately.
    std::optional<PublicOidcProviderDetails> oidc_provider_details;
    bool oidc_force_only_mode = false;

    static constexpr auto json_record() {
        using S = PublicSettingsDto;
        return json::record("PublicSettingsDto", json::required("oidcEnabled", &S::oidc_enabled),
                            json::required("remoteAuthEnabled", &S::remote_auth_enabled),
                            json::optional("oidcProviderDetails", &S::oidc_provider_details),
                            json::required("oidcForceOnlyMode", &S::oidc_force_only_mode));
    }
};

}  // namespace folioark::api::public_settings
