#pragma once
// Health probes for monitoring, answered without a token at the top level and under /api/v1:
// the detailed report, liveness, readiness and start-up.

#include "api/app/route.hpp"

namespace folioark::api::healthcheck {

// The fixed version of this build that the report names.
inline constexpr std::string_view BUILD_VERSION = "0.1.0";

// 200 with the report: database, pools, disk, library storage, last library sync. The data
// directory is shown to administrators only.
runtime::Task<http::Response> healthcheck(http::Request& req, const Caller& caller);
// 200 {"status":"UP"} without touching anything.
runtime::Task<http::Response> live(http::Request& req, const Caller& caller);
runtime::Task<http::Response> startup(http::Request& req, const Caller& caller);
// 200 or 503 by the database probe.
runtime::Task<http::Response> ready(http::Request& req, const Caller& caller);

}  // namespace folioark::api::healthcheck
