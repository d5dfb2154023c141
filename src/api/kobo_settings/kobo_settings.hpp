#pragma once

#include "api/app/route.hpp"

namespace folioark::api::kobo_settings {

runtime::Task<http::Response> get_settings(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_settings(http::Request& req, const Caller& caller);
runtime::Task<http::Response> regenerate_token(http::Request& req, const Caller& caller);

}  // namespace folioark::api::kobo_settings
