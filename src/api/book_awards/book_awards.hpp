#pragma once
// The awards a book has won, for anyone who may see the book; adding and removing them also
// needs the metadata-editing right.

#include "api/app/route.hpp"
#include "api/book_awards/records.hpp"

namespace folioark::api::book_awards {

runtime::Task<http::Response> list(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_award(http::Request& req, const Caller& caller);

}  // namespace folioark::api::book_awards
