#pragma once
// The trace id of a request: the client's "x-trace-id" when it is a short visible-ASCII
// value, otherwise a fresh random UUID. It is kept in the request's context for the handlers
// and echoed on the response.

#include "platform/http/router.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::trace_id {

inline constexpr std::string_view header_name = "x-trace-id";
inline constexpr std::string_view log_target = "folioark_api::trace_id";
// A client-chosen id longer than this is replaced: it would otherwise be copied into every
// log line and response of the request at whatever size the client picked.
inline constexpr std::size_t max_client_trace_id = 128;

// The trace id for a request whose header holds `header` (nothing when absent).
std::string choose_trace_id(std::optional<std::string_view> header);

http::Task<http::Response> trace_id_layer(http::Request& req, const http::Handler& next);

}  // namespace folioark::api::trace_id
