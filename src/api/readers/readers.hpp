#pragma once
// The handlers of the in-browser readers: comic pages, the PDF page count and outline, the
// EPUB package and its resources, the audiobook's info, streams and cover.

#include "api/app/route.hpp"

namespace folioark::api::readers {

runtime::Task<http::Response> get_cbx_pages(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_cbx_page_info(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_cbx_page(http::Request& req, const Caller& caller);

runtime::Task<http::Response> get_pdf_info(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_pdf_pages(http::Request& req, const Caller& caller);

runtime::Task<http::Response> get_epub_info(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_epub_file(http::Request& req, const Caller& caller);

runtime::Task<http::Response> get_audiobook_info(http::Request& req, const Caller& caller);
runtime::Task<http::Response> stream_audiobook(http::Request& req, const Caller& caller);
runtime::Task<http::Response> stream_track(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_audiobook_cover(http::Request& req, const Caller& caller);

}  // namespace folioark::api::readers
