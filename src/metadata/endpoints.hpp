#pragma once

#include "config/provider_endpoints.hpp"

#include <string>
#include <string_view>

namespace folioark::metadata {

using config::ProviderEndpoints;

// An origin without the trailing "/" that some configurations carry.
inline std::string origin_of(std::string_view endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint);
}

}  // namespace folioark::metadata
