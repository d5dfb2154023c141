#pragma once
// The parts of the start-up configuration that the login services read: the OIDC provider
// given through the environment, the remote-header login and the trusted reverse proxies.
// The configuration loader reads these records; the services take them by reference.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::service::auth {

struct RemoteAuthConfig {
    bool enabled = false;
    bool create_new_users = true;
    std::string header_name = "Remote-Name";
    std::string header_user = "Remote-User";
    std::string header_email = "Remote-Email";
    std::string header_groups = "Remote-Groups";
    std::optional<std::string> admin_group;
    // Kept for the configuration's sake; groups are split at white space.
    std::string groups_delimiter = "\\s+";
};

struct OidcEnvSettings {
    std::optional<std::string> issuer;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;  // secret
    std::optional<std::string> provider_name;
    std::optional<std::string> token_auth_method;
    std::optional<std::string> admin_emails;
    std::optional<std::string> admin_group;
};

// The reverse proxies whose forwarding headers (X-Forwarded-For, X-Real-IP and the
// remote-login user headers) are believed. Entries are addresses or networks in prefix form
// ("10.0.0.1", "172.16.0.0/12", "::1"); an empty list trusts no peer.
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Comma-separated entries, blanks around them ignored. Throws ApiError::Config naming an
    // entry that is neither an address nor a network.
    static TrustedProxies parse(std::string_view list);

    bool empty() const { return entries_.empty(); }
    // Whether the peer address (without port; "::ffff:a.b.c.d" counts as a.b.c.d) is listed.
    bool contains(std::string_view peer_address) const;

    struct Entry {
        std::vector<unsigned char> bytes;  // 4 or 16
        unsigned prefix = 0;
    };

private:
    std::vector<Entry> entries_;
};

struct LoginSettings {
    OidcEnvSettings oidc;
    bool force_disable_oidc = false;
    RemoteAuthConfig remote_auth;
    TrustedProxies trusted_proxies;
};

}  // namespace folioark::core::service::auth
