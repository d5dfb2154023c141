#include "api/readers/routes.hpp"

#include "api/readers/readers.hpp"

namespace folioark::api::readers {

RouteTable routes() {
    // Reading in the browser needs only access to the book; pages, streams and covers are
    // loaded by image and audio elements, which send the token as the token= parameter.
    const auto reader = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/cbx/{bookId}/pages", reader, get_cbx_pages}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/cbx/{bookId}/page-info", reader, get_cbx_page_info}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/media/book/{bookId}/cbx/pages/{pageNumber}", reader, get_cbx_page}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/pdf/{bookId}/info", reader, get_pdf_info}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/pdf/{bookId}/pages", reader, get_pdf_pages}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/epub/{bookId}/info", reader, get_epub_info}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/epub/{bookId}/file/{*path}", reader, get_epub_file}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/audiobook/{bookId}/info", reader, get_audiobook_info}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/audiobook/{bookId}/stream", reader, stream_audiobook}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/audiobook/{bookId}/track/{trackIndex}/stream", reader, stream_track}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/audiobook/{bookId}/cover", reader, get_audiobook_cover}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::readers
