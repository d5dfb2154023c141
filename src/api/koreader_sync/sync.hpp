#pragma once
// Handlers of the KOReader progress-sync protocol. Every route but account creation runs as
// the user linked to the KOReader account of the request's `x-auth-user`/`x-auth-key`.

#include "api/app/route.hpp"

namespace folioark::api::koreader_sync {

// GET /users/auth: 200 {"authorized":"OK"} for a valid account, sync switched on or not.
runtime::Task<http::Response> authorize(http::Request& req, const Caller& caller);
// POST /users/create: accounts are made in the web client, never by a device.
runtime::Task<http::Response> create_user(http::Request& req, const Caller& caller);
// GET /syncs/progress/{bookHash}: the stored KOReader position of the document's book.
runtime::Task<http::Response> get_progress(http::Request& req, const Caller& caller);
// PUT /syncs/progress: the device's position of a document.
runtime::Task<http::Response> update_progress(http::Request& req, const Caller& caller);

}  // namespace folioark::api::koreader_sync
