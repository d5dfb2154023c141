/*
 * Answers a request path from the embedded file table, or decides which 404 or page to give when
 * the table has no such file. The fallback strips leading slashes and looks the path up; on a miss
 * it tests for an API prefix, then for the look of a static file, and only then serves index.html.
 * Files and the index page both go through asset_response, which takes the entity tag from the
 * stored digest, picks the cache policy from the path and chooses between 304 and 200. The order
 * of those tests decides what a client sees, so it must be kept.
 */
#include "api/spa/spa.hpp"

#include "api/response/http_response.hpp"
#include "core/error/api_error.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace folioark::api::spa {

namespace {

// The static-file extensions, compared ASCII case-insensitively.
constexpr std::array<std::string_view, 39> ASSET_EXTENSIONS{
    "js",   "mjs",  "cjs",  "css",   "map", "json", "wasm", "html", "htm",  "webmanifest",
    "svg",  "png",  "jpg",  "jpeg",  "gif", "webp", "avif", "ico",  "bmp",  "woff",
    "woff2", "ttf", "otf",  "eot",   "pfb", "pfm",  "bcmap", "mp3", "mp4",  "m4a",
    "wav",  "ogg",  "oga",  "opus",  "webm", "pdf", "txt",  "xml",  "zip"};

// Extension (lower case) -> type. Extensions not listed are application/octet-stream.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> CONTENT_TYPES{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"cjs", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"woff", "application/font-woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"webm", "video/webm"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// The sizes are compared first because std::equal reads as many characters of b as a has. Only A
// to Z are folded, so the locale has no influence.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A path ending in "/" gives an empty segment and a path without one comes back whole. The result
// is a view into the argument, so it must not outlive that storage.
std::string_view last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The 16 hex digits of the digest's first 8 bytes.
std::string entity_tag(const EmbeddedAsset& asset) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag;
    tag.reserve(16);
    for (std::size_t i = 0; i < 8; ++i) {
        // High half of the byte first: 0x3a adds "3" and then "a".
        tag += hex[asset.digest[i] >> 4];
        tag += hex[asset.digest[i] & 0x0f];
    }
    return tag;
}

// Accepts tab and the range from space to "~"; an empty value passes too. An If-None-Match header
// that fails this test is ignored, and the full file is sent.
bool printable_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

}  // namespace

const EmbeddedAsset* WebAssets::get(std::string_view path) {
    // The copy is made only when there is a backslash to replace. Callers must test the result for
    // null, which is how a path outside the table shows up.
    if (path.find('\\') == std::string_view::npos) return embed::find_file(embed::web_assets_table(), path);
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return embed::find_file(embed::web_assets_table(), slashed);
}

bool is_api_path(std::string_view path) {
    return std::any_of(API_PREFIXES.begin(), API_PREFIXES.end(), [path](std::string_view prefix) {
        // The prefix must be the whole path or end at a "/": "api" and "api/v1" match, "apiary"
        // does not. The size test guards the index after it. The path must already have lost its
        // leading slash, and case counts.
        return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
    });
}

bool looks_like_asset(std::string_view path) {
    // Everything under "_app/" counts as an asset whatever its extension, so a missing script
    // there gets a 404 and not the HTML of the index page.
    if (path.size() >= 5 && path.starts_with("_app/")) return true;
    const std::string_view segment = last_segment(path);
    const auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) return false;
    // Only the text after the last dot counts: "logo.PNG" is an asset, while "v1.2" is a page
    // address. Unlike in content_type_for, a leading dot is enough here, so ".json" looks like an
    // asset.
    const std::string_view extension = segment.substr(dot + 1);
    return std::any_of(ASSET_EXTENSIONS.begin(), ASSET_EXTENSIONS.end(),
                       [extension](std::string_view known) { return iequals_ascii(extension, known); });
}

std::string_view content_type_for(std::string_view asset_path) {
    const std::string_view component = last_segment(asset_path);
    if (component == "..") return kOctetStream;
    const auto dot = component.rfind('.');
    // A component whose only "." leads it (".env") has no extension.
    if (dot == std::string_view::npos || dot == 0) return kOctetStream;
    const std::string_view extension = component.substr(dot + 1);
    for (const auto& [known, type] : CONTENT_TYPES) {
        if (iequals_ascii(extension, known)) return type;
    }
    return kOctetStream;
}

std::string_view cache_control_for(std::string_view asset_path) {
    // With "no-cache" a client may keep a copy but must revalidate it before use, which
    // asset_response can answer with a 304. The names are matched exactly, so "docs/index.html"
    // falls through to the one-day rule below.
    if (asset_path.empty() || asset_path == "index.html" || asset_path == "sw.js" || asset_path == "_app/version.json") {
        return "no-cache";
    }
    // 31536000 seconds are 365 days, and "immutable" tells the client not to revalidate meanwhile.
    // A file under this prefix therefore needs a new path whenever its bytes change.
    if (asset_path.starts_with("_app/immutable/")) return "public, max-age=31536000, immutable";
    return "public, max-age=86400";
}

http::Response asset_response(std::string_view asset_path, const EmbeddedAsset& asset, const http::Headers& headers) {
    const std::string tag = entity_tag(asset);
    // The header carries the tag in quotes, while if_none_match_matches takes it bare, so both
    // forms are kept.
    const std::string quoted = "\"" + tag + "\"";
    const std::string_view cache_control = cache_control_for(asset_path);
    if (const auto value = headers.get("if-none-match"); value && printable_or_tab(*value) &&
                                                         if_none_match_matches(*value, tag)) {
        http::Response res(304);
        res.headers().set("etag", quoted);
        res.headers().set("cache-control", cache_control);
        return res;
    }
    // Answered from the program's own bytes: many clients that ask for an asset and then do not
    // read hold no copy of it each.
    auto res = http::Response::static_bytes(200, asset.content, content_type_for(asset_path));
    res.headers().set("etag", quoted);
    res.headers().set("cache-control", cache_control);
    return res;
}

http::Task<http::Response> fallback(http::Request& req) {
    std::string_view path = req.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The table comes first, so an embedded file wins even when its path starts with an API
    // prefix.
    if (const auto* asset = WebAssets::get(path)) co_return asset_response(path, *asset, req.headers());
    if (is_api_path(path)) {
        co_return response::error_http_response(core::ApiError::not_found("No route for /" + std::string(path)));
    }
    if (looks_like_asset(path)) co_return http::Response::text(404, "Not found");
    // The name is passed instead of the requested path, so a deep link such as "/library/5" is
    // answered as text/html with "no-cache".
    if (const auto* index = WebAssets::get("index.html")) co_return asset_response("index.html", *index, req.headers());
    co_return http::Response::text(404, "Frontend not found");
}

}  // namespace folioark::api::spa
