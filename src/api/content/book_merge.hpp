#pragma once
// Rearranging a book's files over HTTP: attaching the files of other books (merging them
// into it) and detaching one file into a new book. Each answers with the books reloaded.

#include "api/app/route.hpp"

namespace folioark::api::content {

runtime::Task<http::Response> attach_files(http::Request& req, const Caller& caller);
runtime::Task<http::Response> detach_file(http::Request& req, const Caller& caller);

}  // namespace folioark::api::content
