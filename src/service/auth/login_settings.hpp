#pragma once
// What the login services read of the start-up configuration: the OIDC provider given
// through the environment, the remote-header login and the trusted reverse proxies.

#include "service/core_names.hpp"

#include "config/login_config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {

using config::OidcEnvSettings;
using config::RemoteAuthConfig;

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

// Whether the text is one IPv4 or IPv6 address as written, with nothing around it.
bool is_address(std::string_view text);

struct LoginSettings {
    OidcEnvSettings oidc;
    bool force_disable_oidc = false;
    RemoteAuthConfig remote_auth;
    TrustedProxies trusted_proxies;
};

}  // namespace folioark::service::auth
