#pragma once
// Reading sessions as the readers report them, and a book's session history one page at a
// time, newest first. Sessions are the caller's own; they are only recorded for, or listed
// for, a book the caller may see.

#include "api/app/route.hpp"
#include "api/reading_sessions/records.hpp"

#include <cstdint>

namespace folioark::api::reading_sessions {

inline constexpr std::int64_t default_page_size = 5;
inline constexpr std::int64_t max_page_size = 100;

runtime::Task<http::Response> create_session(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_sessions_for_book(http::Request& req, const Caller& caller);

}  // namespace folioark::api::reading_sessions
