#pragma once
// The login parts of the start-up configuration: the OIDC provider given through the
// environment and the remote-header login. The login services take them by reference.

#include <optional>
#include <string>

namespace folioark::config {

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

}  // namespace folioark::config
