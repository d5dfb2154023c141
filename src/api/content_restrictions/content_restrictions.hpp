#pragma once
// The content restrictions API: the rules that hide books from one user, stored per user.
// Administrators create, replace and delete them; every user may read their own. The rules
// take effect in the book queries, which read the table on every request.

#include "api/app/route.hpp"

namespace folioark::api::content_restrictions {

runtime::Task<http::Response> list_restrictions(http::Request& req, const Caller& caller);
runtime::Task<http::Response> add_restriction(http::Request& req, const Caller& caller);
runtime::Task<http::Response> replace_restrictions(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_all_restrictions(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_restriction(http::Request& req, const Caller& caller);

}  // namespace folioark::api::content_restrictions
