#pragma once
// What a book's main file says about the book: the metadata its format reader extracts from a
// local copy of the payload, independent of the catalogue. Nothing is stored.

#include "api/app/route.hpp"

namespace folioark::api::content {

runtime::Task<http::Response> get_book_file_metadata(http::Request& req, const Caller& caller);

}  // namespace folioark::api::content
