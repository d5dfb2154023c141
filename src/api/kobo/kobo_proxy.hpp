#pragma once
// Forwarding a Kobo device's reading-services calls to the vendor (at the site root); the store
// API's forwarding is in store_proxy. Both are reached only while the global Kobo
// setting forward_to_kobo_store is on; their base addresses come from the configuration, so
// tests point them at loopback stubs. Every forwarded call has a time limit and its reply
// body a size cap, and the device's token never leaves the server. Redirects are followed
// only to addresses the server's address policy allows (the configured base itself is not
// judged; a hop back to it is).

#include "api/app/app_state.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace folioark::api::kobo {

inline constexpr std::string_view supplementary_target = "folioark_api::kobo::supplementary";
inline constexpr std::string_view reading_services_target = "folioark_api::kobo::reading_services";

// The largest upstream reply body read into memory.
inline constexpr std::size_t upstream_body_limit = 8 * 1024 * 1024;

// Generic JSON through the project's strict reader and writer (sorted keys, compact).
std::optional<nlohmann::json> parse_any(std::string_view text);
std::string write_any(const nlohmann::json& value);

// forward_to_kobo_store; true when the settings cannot be read.
runtime::Task<bool> store_forwarding_enabled(const AppState& state);

// The whole reply of one upstream call, read while it arrives and refused past `limit` bytes
// (a failure after the request was sent sets `sent`).
struct CappedReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
runtime::Task<CappedReply> send_capped(http_client::HttpClient& client, http_client::Request request,
                                       std::size_t limit, bool& sent);

struct ProxiedResponse {
    int status = 200;
    http::Headers headers;
    std::string body;
};

// Forwards to the reading services; an error text when the call fails below HTTP.
struct ProxyFailure {
    std::string error;
};
runtime::Task<std::variant<ProxiedResponse, ProxyFailure>> proxy_to_reading_services(
    const AppState& state, std::string_view method, std::string_view path, std::optional<std::string_view> query,
    const http::Headers& headers, std::string body);

http::Response to_response(const ProxiedResponse& answer);

// The forwarding of the housekeeping calls: only with a non-empty Authorization and
// forwarding on; an upstream status of 400 or more means "serve the local stub" (none).
runtime::Task<std::optional<http::Response>> forward_housekeeping_call(const AppState& state, http::Request& req,
                                                                       std::string body);

}  // namespace folioark::api::kobo
