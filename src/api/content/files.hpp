#pragma once
// Managing a book's files: listing them, attaching the files of other books (merging),
// detaching one file into a new book, deleting one file.

#include "api/app/route.hpp"

#include <string>
#include <string_view>

namespace folioark::api::content {

runtime::Task<http::Response> list_book_files(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_book_file(http::Request& req, const Caller& caller);

// The title of a book detached from a file: the name without its last extension ("Untitled"
// for an empty name; a name whose only dot comes first is kept whole).
std::string title_from_file_name(std::string_view file_name);

}  // namespace folioark::api::content
