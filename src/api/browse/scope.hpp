#pragma once
// Scope resolution: a browse request's parameters and its caller become the one
// BrowseContext the query builders read. Facet and scope values are checked first (no
// database work for a bad one); every magic shelf a shelf value names is compiled when the
// caller owns it or it is public, and otherwise stands for no book at all, so a request can
// neither use nor probe another user's private shelf.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/browse/params.hpp"
#include "core/query/browse_model.hpp"
#include "core/repository/magic_shelf.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <vector>

namespace folioark::api::browse {

// Unrestricted for an administrator, else the caller's assigned libraries.
std::optional<std::vector<std::int64_t>> library_scope(const Caller& caller);

// BadRequest "Facet must be in key:value form: {}", "Unknown facet: {}", "Invalid magic shelf
// id: {}"; DatabaseError for a failed shelf lookup.
runtime::Task<core::query::BrowseContext> resolve_scope(const AppState& state, const Caller& caller,
                                                        const BrowseParams& params);
// The same inside a reader unit the caller already holds.
core::query::BrowseContext resolve_scope(core::db::Connection& conn, const Caller& caller, const BrowseParams& params);

// The scope of a statistics request, and the parameters the browse parser left to it.
struct StatsScope {
    core::query::BrowseContext ctx;
    std::map<std::string, std::string> extra;
};

// The scope of the statistics: the browse parameters of the request's query string (its facets
// and scopes within the route's list maximum), with "libraryId" (an optional sign and digits,
// nothing else) added as one more library facet value. BadRequest "Invalid libraryId
// parameter: {}" beside the errors of parse_browse_query and resolve_scope.
runtime::Task<StatsScope> resolve_statistics_scope(const AppState& state, const Caller& caller, const http::Request& req);

// The context that counts the books of one (visible) magic shelf under the request's filter:
// the shelf enters as the first value of the shelf facet.
// Whether what a context selects may change with nothing committed: a magic shelf's rule in
// it reads the clock ("added within the last week"). An answer read with it is not kept.
bool reads_clock(const core::query::BrowseContext& ctx);

core::query::BrowseContext magic_shelf_context(const core::query::BrowseContext& request, const Caller& caller,
                                               const core::repository::magic_shelf::MagicShelfRow& shelf);

}  // namespace folioark::api::browse
