#pragma once
// Forwarding a device call to the vendor's Kobo store (configured by app.kobo_store_api_url),
// for the calls the server does not answer alone, and relaying the store's answer back. Only
// the device headers the store needs go out; only the store's "x-kobo-" headers come back.

#include "api/app/app_state.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::kobo {

struct KoboProxyResponse {
    std::uint16_t status = 200;
    http::Headers headers;  // the store's "x-kobo-" headers, the last value of a name winning
    std::optional<nlohmann::json> body;  // absent when empty or not JSON
};

// The forward_to_kobo_store setting; true when the settings cannot be read.
runtime::Task<bool> forward_to_store_enabled(const AppState& state);

// Forwards one call. `path` is the request path as the device sent it (token prefix included);
// `query` the text after "?", if any; `sync_token` the store's own token to send along.
// The body is taken by value: callers name the task before awaiting it, and a temporary they
// passed would be gone by then.
// Throws ApiError Internal "Failed to proxy request to Kobo: {}" when the store cannot be
// reached, "Failed to read Kobo proxy response body: {}" when its answer breaks off.
runtime::Task<KoboProxyResponse> proxy_to_store(const AppState& state, std::string_view method, std::string_view path,
                                                std::optional<std::string_view> query,
                                                const http::Headers& request_headers,
                                                std::optional<nlohmann::json> body,
                                                std::optional<std::string_view> sync_token = std::nullopt);

// The device's answer: the store's status, its JSON body (or none) and its x-kobo- headers.
http::Response relay_store_response(const KoboProxyResponse& answer);

}  // namespace folioark::api::kobo
