#pragma once
// The bridge from our plain replies to the HTTP layer's Response, for handlers and the
// router's error handling.

#include "api/response/response.hpp"
#include "platform/http/response.hpp"

#include <string>

namespace folioark::api::response {

inline http::Response to_http_response(HttpReply reply) {
    return http::Response::bytes(reply.status, std::move(reply.body), reply.content_type);
}

// The reply for a failed handler: status, JSON body and, for server-side kinds, the log line.
inline http::Response error_http_response(const core::ApiError& error) {
    auto res = to_http_response(into_response(error));
    if (const auto wait = error.retry_after()) res.headers().set("Retry-After", std::to_string(wait->count()));
    // A heavy read that found no permit in time, or stopped at its limit: the server is busy,
    // and says when to ask again.
    else if (error.kind() == core::ApiErrorKind::Database && error.is_time_limit()) res.headers().set("Retry-After", "1");
    return res;
}

// 200 with the plain envelope that carries only a message.
http::Response message_response(std::string text);

}  // namespace folioark::api::response
