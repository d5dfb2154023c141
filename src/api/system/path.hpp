#pragma once
// GET /api/v1/path: the choices offered for a library path. It never reads the server's
// file system: at the root it lists three fixed top-level locations and every path label a
// library already uses; below the root it lists nothing.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/system/records.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::path {

inline constexpr std::array<std::string_view, 3> fixed_roots{"/books", "/audiobooks", "/comics"};

// The answer for `requested` (absent means "/"), the library labels read only at the root.
runtime::Task<std::vector<std::string>> directory_choices(const AppState& state, std::string_view requested);

// GET "/path" (library-management right, or administrator).
runtime::Task<http::Response> list_directories(http::Request& req, const Caller& caller);

}  // namespace folioark::api::path
