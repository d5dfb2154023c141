#pragma once
// Handlers of the OIDC groups: login states, the three login completions, back-channel
// logout, logout, group mappings and the connection test.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace folioark::api::oidc_auth {

runtime::Task<http::Response> login_state(http::Request& req, const Caller&);
runtime::Task<http::Response> callback(http::Request& req, const Caller&);
runtime::Task<http::Response> redirect(http::Request& req, const Caller&);
runtime::Task<http::Response> mobile_callback(http::Request& req, const Caller&);
runtime::Task<http::Response> backchannel_logout(http::Request& req, const Caller&);
runtime::Task<http::Response> logout(http::Request& req, const Caller&);

runtime::Task<http::Response> list_group_mappings(http::Request& req, const Caller&);
runtime::Task<http::Response> create_group_mapping(http::Request& req, const Caller&);
runtime::Task<http::Response> update_group_mapping(http::Request& req, const Caller&);
runtime::Task<http::Response> delete_group_mapping(http::Request& req, const Caller&);
runtime::Task<http::Response> test_connection(http::Request& req, const Caller&);

// Logs every 4xx and 5xx answer of the public OIDC routes at WARN.
http::Task<http::Response> log_error_responses(http::Request& req, const http::Handler& next);

}  // namespace folioark::api::oidc_auth
