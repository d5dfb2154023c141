#pragma once
// The Kobo device's store calls that this server answers itself, or forwards to the vendor's
// store while forwarding is on: initialization, profile, deals, analytics, book metadata,
// ratings, next-read, device authentication, cover thumbnails and every other store path.
// They are rows of the device route group under "/api/kobo/{kobo_token}/v1".

#include "api/app/route.hpp"

#include <string>

namespace folioark::api::kobo {

// The fixed local profile, keys in the device's order.
std::string user_profile_json();

runtime::Task<http::Response> initialization(http::Request& req, const Caller& caller);
runtime::Task<http::Response> user_profile(http::Request& req, const Caller& caller);
runtime::Task<http::Response> deals(http::Request& req, const Caller& caller);
runtime::Task<http::Response> analytics_get_tests(http::Request& req, const Caller& caller);
runtime::Task<http::Response> analytics_event(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_library_book(http::Request& req, const Caller& caller);
// Any store path without a route of its own.
runtime::Task<http::Response> store_fallback_handler(http::Request& req, const Caller& caller);
runtime::Task<http::Response> book_metadata(http::Request& req, const Caller& caller);
runtime::Task<http::Response> rate_product(http::Request& req, const Caller& caller);
runtime::Task<http::Response> next_read(http::Request& req, const Caller& caller);
runtime::Task<http::Response> auth_device(http::Request& req, const Caller& caller);
runtime::Task<http::Response> cover_thumbnail(http::Request& req, const Caller& caller);

}  // namespace folioark::api::kobo
