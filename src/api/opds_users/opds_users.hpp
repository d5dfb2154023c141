#pragma once
// Listing, creating, deleting and re-sorting the caller's OPDS accounts. Nobody, not even an
// administrator, reaches another user's accounts here.

#include "api/app/app_state.hpp"

namespace folioark::api::opds_users {

runtime::Task<http::Response> list(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_account(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update(http::Request& req, const Caller& caller);

}  // namespace folioark::api::opds_users
