#pragma once
// Managing a book's files: listing them, attaching the files of other books (merging),
// detaching one file into a new book, deleting one file.

#include "api/app/route.hpp"

#include <string>
#include <string_view>

namespace folioark::api::content {

runtime::Task<http::Response> list_book_files(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_book_file(http::Request& req, const Caller& caller);

}  // namespace folioark::api::content
