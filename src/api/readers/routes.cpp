#include "api/readers/routes.hpp"

#include "api/readers/readers.hpp"

namespace folioark::api::readers {

RouteTable routes() {
    // Reading in the browser needs only access to the book; pages, streams and covers are
    // loaded by image and audio elements, which send the token as the token= parameter.
    const auto reader = Access::signed_in();
    return {
        {http::Method::Get, "/cbx/{bookId}/pages", reader, get_cbx_pages},
        {http::Method::Get, "/cbx/{bookId}/page-info", reader, get_cbx_page_info},
        {http::Method::Get, "/media/book/{bookId}/cbx/pages/{pageNumber}", reader, get_cbx_page},
        {http::Method::Get, "/pdf/{bookId}/info", reader, get_pdf_info},
        {http::Method::Get, "/pdf/{bookId}/pages", reader, get_pdf_pages},
        {http::Method::Get, "/epub/{bookId}/info", reader, get_epub_info},
        {http::Method::Get, "/epub/{bookId}/file/{*path}", reader, get_epub_file},
        {http::Method::Get, "/audiobook/{bookId}/info", reader, get_audiobook_info},
        {http::Method::Get, "/audiobook/{bookId}/stream", reader, stream_audiobook},
        {http::Method::Get, "/audiobook/{bookId}/track/{trackIndex}/stream", reader, stream_track},
        {http::Method::Get, "/audiobook/{bookId}/cover", reader, get_audiobook_cover},
    };
}

}  // namespace folioark::api::readers
