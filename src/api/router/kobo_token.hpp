#pragma once
// The Kobo device routes carry the device's credential as a path segment
// ("/api/kobo/{kobo_token}/v1/..."). The layer hands it to the Kobo authentication through
// the request context; the redaction helpers keep it out of logs and metric labels.

#include "platform/http/router.hpp"

#include <string>
#include <string_view>

namespace folioark::api::kobo_token {

// The decoded `kobo_token` path parameter of the matched route.
struct KoboToken {
    std::string value;
};

inline constexpr std::string_view device_prefix = "/api/kobo/";
// What logs and metric labels show in place of the device token.
inline constexpr std::string_view placeholder = "{kobo_token}";

// Puts the matched route's `kobo_token` parameter into the context as KoboToken; answers 400
// when a path parameter is not valid percent-encoded UTF-8.
http::Task<http::Response> kobo_token_layer(http::Request& req, const http::Handler& next);

// The path with the segment after "/api/kobo/" (after any number of leading slashes) replaced
// by the placeholder; any other path unchanged.
std::string redact_device_path(std::string_view path);

}  // namespace folioark::api::kobo_token
