#pragma once
// The request trace: one DEBUG event when a request comes in and one when its response is
// ready, an ERROR event for a 5xx answer unless the handler marked it as expected. The URI is logged in its redacted form: the value of
// a `token` query parameter and the Kobo device token segment are credentials. Once the
// response is ready the events also name the matched route's pattern ("route"; "{unmatched}"
// when none), the label to group requests by.

#include "platform/http/router.hpp"

#include <string>
#include <string_view>

namespace folioark::api::request_trace {

inline constexpr std::string_view redacted_value = "REDACTED";

// The request target as logs may show it: every `token=` query value replaced by
// "REDACTED", the Kobo device segment by its placeholder.
std::string traced_uri(std::string_view target);

// Marks the request's 5xx answer as one the protocol expects (a path this server deliberately
// does not offer, answered 501 on every visit of a client's home screen): the trace then logs
// no ERROR for it, so real failures stay visible.
void answer_is_expected(http::Request& req);

http::Task<http::Response> request_trace_layer(http::Request& req, const http::Handler& next);

}  // namespace folioark::api::request_trace
