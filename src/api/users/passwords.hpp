#pragma once
// Password changes: one's own (proving the current password) and an administrator's for any user.

#include "api/app/app_state.hpp"

namespace folioark::api::users {

runtime::Task<http::Response> change_password(http::Request& req, const Caller& caller);
runtime::Task<http::Response> change_user_password(http::Request& req, const Caller& caller);

}  // namespace folioark::api::users
