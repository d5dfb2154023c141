#pragma once
// Reading and setting the caller's one KOReader sync account and its two switches.

#include "api/app/app_state.hpp"

namespace folioark::api::koreader_users {

runtime::Task<http::Response> get_me(http::Request& req, const Caller& caller);
runtime::Task<http::Response> put_me(http::Request& req, const Caller& caller);
runtime::Task<http::Response> set_sync(http::Request& req, const Caller& caller);
runtime::Task<http::Response> set_sync_with_folioark(http::Request& req, const Caller& caller);

}  // namespace folioark::api::koreader_users
