#pragma once
// Which addresses an OIDC login may return to: the web rule for the redirect URI sent to the
// provider (with the caller's Origin), and the app rule for the mobile app's own address to
// which the provider-redirect endpoint hands the tokens.

#include "service/core_names.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {

inline constexpr std::string_view MOBILE_CALLBACK_URI = "folioark://oauth2-callback";

// Throws ApiError::BadRequest ("Invalid redirect URI", "Mobile redirect URI must be
// folioark://oauth2-callback", "Redirect URI path must end with /oauth2-callback", "Origin
// header does not match redirect URI", "Redirect URI must use http, https, or folioark scheme").
void validate_redirect_uri(std::string_view redirect_uri, const std::optional<std::string>& origin);

// Throws ApiError::BadRequest ("Invalid app redirect URI", "App redirect URI must use a
// custom mobile scheme", "App redirect URI must not contain a fragment", "App redirect URI is
// not whitelisted").
void validate_app_redirect_uri(std::string_view app_redirect_uri, const std::vector<std::string>& allowed);

// The setting `oidc_redirect_uris`: a JSON array of texts; anything else is the empty list.
std::vector<std::string> allowed_app_redirect_uris(const std::optional<std::string>& setting);

}  // namespace folioark::service::auth
