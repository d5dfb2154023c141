#pragma once
// One opaque annotation document per user and PDF book, saved whole: the last save wins,
// whatever version it carries. Every statement is scoped by the caller; the document is read
// and saved only for a book the caller may see.

#include "api/app/route.hpp"
#include "api/pdf_annotations/records.hpp"

namespace folioark::api::pdf_annotations {

runtime::Task<http::Response> get_annotations(http::Request& req, const Caller& caller);
runtime::Task<http::Response> save_annotations(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_annotations(http::Request& req, const Caller& caller);

}  // namespace folioark::api::pdf_annotations
