#pragma once
// The two permission reads that the metrics and directory endpoints need, kept to the exact
// statements of the request extractors so that they can be swapped for those once the
// extractors are part of the program.

#include "api/app/app_state.hpp"

#include "platform/http/request.hpp"

#include <cstdint>

namespace folioark::api::bridge {

// The user id of the request's access token: the "Authorization: Bearer" header when it is
// visible ASCII, else the first raw "token=" piece of the query. Throws ApiError
// Unauthorized with the extractor's texts.
std::int64_t authenticated_user_id(const http::Request& req, const AppState& state);

// Whether the user's permission row has the administrator flag; no row reads as no.
// Throws ApiError Database when the query fails.
runtime::Task<bool> is_admin(const AppState& state, std::int64_t user_id);

// Administrator, or holder of permission_manipulate_library. Throws ApiError Database.
runtime::Task<bool> may_manipulate_library(const AppState& state, std::int64_t user_id);

}  // namespace folioark::api::bridge
