#pragma once
// The comic metadata of one book, under "/api/v1/books": read, edit, and what the archive's
// ComicInfo.xml says.

#include "api/app/route.hpp"

namespace folioark::api::comic_metadata {

RouteTable routes();

runtime::Task<http::Response> get_comic_metadata(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_comic_metadata(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_comicinfo_metadata(http::Request& req, const Caller& caller);

}  // namespace folioark::api::comic_metadata
