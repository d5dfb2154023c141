#pragma once
// Reading a book's payloads: the content endpoint of the in-browser readers (entity tag,
// 304, byte ranges) and the three downloads (the main file, one named file, every file of
// the book as one stored ZIP).

#include "api/app/route.hpp"

namespace folioark::api::content {

runtime::Task<http::Response> get_book_content(http::Request& req, const Caller& caller);
runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> download_book_file(http::Request& req, const Caller& caller);
runtime::Task<http::Response> download_all_files(http::Request& req, const Caller& caller);

// The archive's file name: each character kept when it is a letter or digit (Unicode), a
// space, "-" or "_", every other one made "_".
std::string safe_archive_name(std::string_view base_name);
// The archive's Content-Disposition for a safe name.
std::string archive_disposition(std::string_view safe_name);

}  // namespace folioark::api::content
