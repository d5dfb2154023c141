#pragma once
// The routes of the in-browser readers, served under /api/v1.

#include "api/app/route.hpp"
#include "platform/http/router.hpp"

namespace folioark::api::readers {

RouteTable routes();

// The readers' path parameters are checked before authentication, so that a malformed address
// answers 400 with or without credentials: bookId as a signed, pageNumber and trackIndex as
// unsigned 64-bit integers.
http::Task<http::Response> require_reader_path_params(http::Request& req, const http::Handler& next);

}  // namespace folioark::api::readers
