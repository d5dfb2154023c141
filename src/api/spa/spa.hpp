#pragma once
// The web client compiled into the executable, served for every request that no route takes.
// A request that names one of its files gets that file; a path under one of the server's own
// route families gets the JSON 404; a path that looks like a missing static file gets a plain
// 404; anything else gets "index.html", so that the client's own page addresses (deep links,
// reloads) start the application. Answers carry a strong entity tag from the file's digest,
// a Cache-Control by the file's class, and 304 for a matching If-None-Match.

#include "api/embed/embedded_files.hpp"
#include "service/content/streaming.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

#include <array>
#include <string_view>

namespace folioark::api::spa {

using EmbeddedAsset = embed::EmbeddedFile;

// First path segments that belong to server routes, in the order they are tested.
inline constexpr std::array<std::string_view, 7> API_PREFIXES{"api", "ws", "health", "metrics", "opds", "kobo", "komga"};

// The embedded table; `get` turns backslashes into "/" and matches exactly.
struct WebAssets {
    static const EmbeddedAsset* get(std::string_view path);
};

// The router's fallback: reads only the path and the headers, whatever the method.
http::Task<http::Response> fallback(http::Request& req);

bool is_api_path(std::string_view path);
bool looks_like_asset(std::string_view path);
// 200 with the file, or 304 when If-None-Match matches its tag.
http::Response asset_response(std::string_view asset_path, const EmbeddedAsset& asset, const http::Headers& headers);
// `tag` is the bare entity tag, without quotes; the comparison of the book files' answers.
using service::content::if_none_match_matches;

// The Content-Type of a path by the extension of its last component.
std::string_view content_type_for(std::string_view asset_path);
// The Cache-Control of an asset path.
std::string_view cache_control_for(std::string_view asset_path);

}  // namespace folioark::api::spa
