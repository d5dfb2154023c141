#pragma once
// Helpers of the Kobo device routes ("/api/kobo/{kobo_token}/v1/…"): the path the vendor's
// store expects for a device path, and the address by which the device reached us.

#include "platform/http/headers.hpp"

#include <string>
#include <string_view>

namespace folioark::api::kobo {

// "/api/kobo/abc123/v1/library/sync" gives "/v1/library/sync"; a path without a token segment
// followed by "/" is returned unchanged. The query is not part of the path.
std::string strip_token_prefix(std::string_view path);

// scheme://host[:port] from x-forwarded-proto/-host/-port, else Host, else "localhost".
std::string request_base_url(const http::Headers& headers);

// Only tab and 0x20..0x7E: what may travel on in a header.
bool is_header_text(std::string_view value);

}  // namespace folioark::api::kobo
