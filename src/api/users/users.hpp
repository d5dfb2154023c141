#pragma once
// The user record handlers: read one's own record, and (administrators) list, read, update and
// delete users.

#include "api/app/app_state.hpp"
#include "api/users/records.hpp"

namespace folioark::api::users {

// The user record of `user_id` from its row, permission row, libraries and settings, read in
// one reader trip. Throws ApiError NotFound "User not found".
runtime::Task<UserDto> build_user_dto(const core::db::Database& db, std::int64_t user_id);

runtime::Task<http::Response> get_me(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_user(http::Request& req, const Caller& caller);

}  // namespace folioark::api::users
