#pragma once
// The normaliser in front of the whole router: a path that ends with "/" or begins with "//"
// is routed as "/" plus the path without its leading and trailing slashes; inner slashes and
// the query stay as they are.

#include "platform/http/router.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::trailing_slash {

// The rewritten target, or nothing when the request passes unchanged.
std::optional<std::string> normalised_target(std::string_view target);

http::Handler normalise_trailing_slash(http::Handler inner);

}  // namespace folioark::api::trailing_slash
