#pragma once
// A reader's highlights, made in the web reader or synchronised from a Kobo device, listed,
// edited and deleted alike. Every route sees only the caller's own rows (administrators
// included); a highlight is only made on, or listed for, a book the caller may see.

#include "api/annotations/records.hpp"
#include "api/app/route.hpp"

namespace folioark::api::annotations {

runtime::Task<http::Response> list_for_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_annotation(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_annotation(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_annotation(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_annotation(http::Request& req, const Caller& caller);

}  // namespace folioark::api::annotations
