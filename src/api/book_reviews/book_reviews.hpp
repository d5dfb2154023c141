#pragma once
// A book's public reviews: read by anyone who may see the book (and downloaded on that first
// read when the settings and the reader's rights allow it), refreshed and deleted by editors.

#include "api/app/route.hpp"
#include "api/book_reviews/records.hpp"

namespace folioark::api::book_reviews {

runtime::Task<http::Response> get_book_reviews(http::Request& req, const Caller& caller);
runtime::Task<http::Response> refresh_book_reviews(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_book_reviews(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_review(http::Request& req, const Caller& caller);

}  // namespace folioark::api::book_reviews
