#pragma once
// The Komga-compatible API, nested at "/komga/api".

#include "api/app/route.hpp"
#include "platform/http/router.hpp"

namespace folioark::api::komga {

RouteTable routes();

// Refuses, before authentication, a book or library id that is not a signed 64-bit decimal and
// a page number that is not an unsigned one (the router's 400 for a malformed path).
http::Task<http::Response> require_path_numbers(http::Request& req, const http::Handler& next);

}  // namespace folioark::api::komga
