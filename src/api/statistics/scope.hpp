#pragma once
// The scope step of the scoped statistics: the raw query string read as a browse request
// (with "libraryId" as one more library facet), the visible-books conditions of the caller
// built from it, and the statistics' own integer parameters read from the leftover ones.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/browse/scope.hpp"
#include "core/query/statistics/stats_aggregates.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::statistics {

struct ScopedRequest {
    core::query::stats_aggregates::StatsSql sql;
    // Every parameter the browse parser does not know, the last value of a name winning.
    std::map<std::string, std::string> extra;
};

// The visible-books conditions of a resolved scope, built on a reader connection.
runtime::Task<core::query::stats_aggregates::StatsSql> visible_books(const AppState& state,
                                                                     const core::query::BrowseContext& ctx);

// The value as sent, when the parameter is present (an empty value is present).
std::optional<std::string> extra_value(const std::map<std::string, std::string>& extra, std::string_view name);
// An optional "+" or "-" and decimal digits within 64 bits, nothing else (no trimming); else
// BadRequest "Invalid {name} parameter: {value}". Nothing when the parameter is absent.
std::optional<std::int64_t> int_param(const std::map<std::string, std::string>& extra, std::string_view name);

}  // namespace folioark::api::statistics
