#pragma once
// The records of the system group's routes.

#include "platform/json/query.hpp"

#include <string>

namespace folioark::api::path {

// GET /api/v1/path; an absent path is the root.
struct PathQuery {
    std::string path = "/";

    static constexpr auto json_record() { return json::record("PathQuery", json::defaulted("path", &PathQuery::path)); }
};

}  // namespace folioark::api::path
