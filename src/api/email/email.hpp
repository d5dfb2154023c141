#pragma once
// Sending a book by mail, and each user's mail providers and recipients. Providers and
// recipients belong to their creator; a provider its owner shares may be listed, read, chosen
// as default and sent through by everyone, but changed or deleted only by its owner.

#include "api/app/app_state.hpp"

namespace folioark::api::email {

// POST /book and /book/{bookId}: settle everything, copy the payload into the content cache,
// audit EMAIL_SEND, start the detached send and answer 204.
runtime::Task<http::Response> send_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> send_book_with_defaults(http::Request& req, const Caller& caller);

runtime::Task<http::Response> list_providers(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_provider(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_provider(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_provider(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_provider(http::Request& req, const Caller& caller);
runtime::Task<http::Response> set_default_provider(http::Request& req, const Caller& caller);

runtime::Task<http::Response> list_recipients(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_recipient(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_recipient(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_recipient(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_recipient(http::Request& req, const Caller& caller);
runtime::Task<http::Response> set_default_recipient(http::Request& req, const Caller& caller);

}  // namespace folioark::api::email
