/*
 * Decides which addresses a login may return to, throwing a bad-request error for a refused one
 * and returning silently otherwise. The login's own redirect address is judged on its normalized
 * form, the app's address on its raw text. The list of admitted app addresses is read from a
 * setting's JSON text.
 */
#include "service/auth/redirect_uri.hpp"

#include "core/error/api_error.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace folioark::service::auth {
namespace {

std::optional<boost::urls::url> parse_url(std::string_view text) {
    // Requires a scheme, so a relative address fails here. The parse result only refers to the
    // text; the copy owns its characters and can be normalized.
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    // Lower-case scheme and host, decoded unreserved characters, dot segments resolved: the
    // form a browser compares.
    url.normalize();
    return url;
}

bool default_port(std::string_view scheme, std::string_view port) {
    return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

}  // namespace

void validate_redirect_uri(std::string_view redirect_uri, const std::optional<std::string>& origin) {
    const auto url = parse_url(redirect_uri);
    if (!url) throw ApiError::bad_request("Invalid redirect URI");
    const std::string scheme(url->scheme());
    if (scheme == "folioark") {
        if (redirect_uri != MOBILE_CALLBACK_URI)
            throw ApiError::bad_request("Mobile redirect URI must be folioark://oauth2-callback");
        return;
    }
    if (scheme != "http" && scheme != "https")
        throw ApiError::bad_request("Redirect URI must use http, https, or folioark scheme");
    std::string path(url->encoded_path());
    if (path.empty()) path = "/";
    // Dot segments are already resolved, so "/oauth2-callback/../x" is seen as "/x" and refused,
    // while "/app/oauth2-callback" passes.
    if (!path.ends_with("/oauth2-callback"))
        throw ApiError::bad_request("Redirect URI path must end with /oauth2-callback");
    if (!origin) return;
    const std::string a = scheme + "://" + std::string(url->encoded_host());
    std::string b = a;
    // Browsers leave the default port out of Origin, so https with port 443 adds nothing here,
    // while port 8443 adds ":8443".
    if (url->has_port() && !url->port().empty() && !default_port(scheme, url->port())) b += ":" + std::string(url->port());
    if (*origin != a && *origin != b) throw ApiError::bad_request("Origin header does not match redirect URI");
}

void validate_app_redirect_uri(std::string_view app_redirect_uri, const std::vector<std::string>& allowed) {
    const auto parsed = boost::urls::parse_uri(app_redirect_uri);
    if (!parsed) throw ApiError::bad_request("Invalid app redirect URI");
    std::string scheme(parsed->scheme());
    // This address is not normalized, so without lowering the case "HTTPS" would slip past the
    // next test.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "http" || scheme == "https")
        throw ApiError::bad_request("App redirect URI must use a custom mobile scheme");
    if (parsed->has_fragment()) throw ApiError::bad_request("App redirect URI must not contain a fragment");
    // An empty list admits only the built-in mobile callback; otherwise an entry must equal the
    // address exactly or be "*".
    const bool admitted =
        allowed.empty() ? app_redirect_uri == MOBILE_CALLBACK_URI
                        : std::any_of(allowed.begin(), allowed.end(),
                                      [&](const std::string& entry) { return entry == "*" || entry == app_redirect_uri; });
    if (!admitted) throw ApiError::bad_request("App redirect URI is not whitelisted");
}

std::vector<std::string> allowed_app_redirect_uris(const std::optional<std::string>& setting) {
    if (!setting) return {};
    // With exceptions switched off, malformed JSON yields a discarded value, which is not an
    // array.
    const auto value = nlohmann::json::parse(*setting, nullptr, false);
    if (!value.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& entry : value) {
        // One entry that is not a string discards the whole list, which brings back the built-in
        // callback as the only choice.
        if (!entry.is_string()) return {};
        out.push_back(entry.get<std::string>());
    }
    return out;
}

}  // namespace folioark::service::auth
