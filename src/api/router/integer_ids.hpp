#pragma once
// A layer for route groups whose path parameters are all ids: a parameter that is not a
// signed 64-bit decimal number is refused with 400 before authentication, so a malformed
// address is answered the same with or without credentials.

#include "platform/http/router.hpp"

namespace folioark::api::integer_ids {

http::Task<http::Response> require_integer_ids(http::Request& req, const http::Handler& next);

}  // namespace folioark::api::integer_ids
