// The libraries a Komga client may browse.

#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "platform/http/extract.hpp"

namespace folioark::api::komga {

namespace {

namespace repo = core::repository;

KomgaLibraryDto build_library_dto(const repo::library::LibraryRow& row, std::string root) {
    KomgaLibraryDto dto;
    dto.id = std::to_string(row.id);
    dto.name = row.name;
    dto.root = std::move(root);
    return dto;
}

// Costs one query per library. The first path returned becomes the root; a library without paths
// gets an empty one.
KomgaLibraryDto library_record(core::db::Connection& c, const repo::library::LibraryRow& row) {
    const auto paths = repo::library_path::find_by_library(c, row.id);
    return build_library_dto(row, paths.empty() ? std::string() : paths.front().path);
}

}  // namespace

runtime::Task<http::Response> list_libraries(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    // Read before the snapshot opens, which keeps the query string check ahead of the switch.
    const auto query = http::query<KomgaCleanQuery>(req);
    const auto scope = library_scope(caller);
    // Capturing by reference works because the coroutine's frame, with `scope` in it, lives on
    // while co_await waits for the read.
    const auto records = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        std::vector<KomgaLibraryDto> out;
        // Libraries outside the scope are dropped before their paths are queried, so they add no
        // reads.
        for (const auto& row : repo::library::find_all(c))
            if (scope.allows(row.id)) out.push_back(library_record(c, row));
        return out;
    });
    co_return json_answer(records, query.clean.value_or(false));
}

runtime::Task<http::Response> get_library(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto library_id = http::path_param<std::int64_t>(req, "libraryId");
    const auto query = http::query<KomgaCleanQuery>(req);
    const auto scope = library_scope(caller);
    const auto record = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        // Comes before the lookup so that a restricted caller gets the same answer for a hidden
        // library as for an absent one. "Library not found" below reaches only callers whose scope
        // allows the id.
        require_library_access(scope, library_id);
        const auto row = repo::library::find_by_id(c, library_id);
        if (!row) throw core::ApiError::not_found("Library not found");
        return library_record(c, *row);
    });
    co_return json_answer(record, query.clean.value_or(false));
}

}  // namespace folioark::api::komga
