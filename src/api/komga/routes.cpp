#include "api/komga/routes.hpp"

#include "api/komga/handlers.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/rejected.hpp"

#include <array>

namespace folioark::api::komga {

namespace {

// Every method a route table can name; the protocol's unoffered paths answer all of them.
constexpr std::array any_method{http::Method::Get,   http::Method::Post,   http::Method::Put,
                                http::Method::Patch, http::Method::Delete, http::Method::Options};

// Paths of the protocol that are not offered. Their book segment is named apart from the data
// routes' bookId, so that no id check runs on them.
constexpr std::array unoffered_paths{
    "/v1/readlists",     "/v1/series/new", "/v1/series/updated",       "/v1/series/list",
    "/v1/series/genres", "/v1/books/ondeck", "/v1/books/list", "/v1/books/{book}/readlists",
    "/v1/books/{book}/manifest",
};

}  // namespace

RouteTable routes() {
    const auto reader = Access::opds_user();
    using http::Method;
    RouteTable table{
        {Method::Get, "/v1/libraries", reader, list_libraries},
        {Method::Get, "/v1/libraries/{libraryId}", reader, get_library},
        RouteSpec{Method::Get, "/v1/series", reader, list_series}.heavy(),
        RouteSpec{Method::Get, "/v1/series/{seriesId}", reader, get_series}.heavy(),
        RouteSpec{Method::Get, "/v1/series/{seriesId}/books", reader, get_series_books}.heavy(),
        {Method::Get, "/v1/series/{seriesId}/thumbnail", reader, get_series_thumbnail},
        RouteSpec{Method::Get, "/v1/books", reader, list_books}.heavy(),
        RouteSpec{Method::Get, "/v1/books/{bookId}", reader, get_book}.refusing_other_libraries(),
        RouteSpec{Method::Get, "/v1/books/{bookId}/pages", reader, get_book_pages}.refusing_other_libraries(),
        RouteSpec{Method::Get, "/v1/books/{bookId}/pages/{pageNumber}", reader, get_book_page}.refusing_other_libraries(),
        RouteSpec{Method::Get, "/v1/books/{bookId}/file", reader, get_book_file}.refusing_other_libraries(),
        RouteSpec{Method::Get, "/v1/books/{bookId}/thumbnail", reader, get_book_thumbnail}.refusing_other_libraries(),
        {Method::Get, "/v1/collections", reader, list_collections},
        {Method::Get, "/v2/users/me", reader, get_current_user},
    };
    for (const char* path : unoffered_paths)
        for (const auto method : any_method) table.push_back({method, path, reader, not_implemented});
    // What no route names under the nest: authenticated and gated like the rest.
    for (const auto method : any_method) table.push_back({method, "/{*rest}", reader, not_found});
    return table;
}

http::Task<http::Response> require_path_numbers(http::Request& req, const http::Handler& next) {
    try {
        for (const auto& param : req.path_params()) {
            if (param.name == "bookId" || param.name == "libraryId")
                (void)http::path_param<std::int64_t>(req, param.name);
            else if (param.name == "pageNumber")
                (void)http::path_param<std::uint64_t>(req, param.name);
        }
    } catch (const http::Rejected& refused) {
        // Layers sit outside the router's own refusal handling, so answer it here.
        co_return http::Response::text(refused.status(), refused.text());
    }
    co_return co_await next(req);
}

}  // namespace folioark::api::komga
