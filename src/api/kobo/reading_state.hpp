#pragma once
// GET and PUT "/library/{bookId}/state" of the Kobo device routes: the reading state a device
// reads back and the one it reports.

#include "api/app/route.hpp"

namespace folioark::api::kobo {

runtime::Task<http::Response> get_reading_state(http::Request& req, const Caller& caller);
runtime::Task<http::Response> put_reading_state(http::Request& req, const Caller& caller);

}  // namespace folioark::api::kobo
