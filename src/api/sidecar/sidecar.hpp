#pragma once
// The sidecar handlers. Each checks access to its book or library first; the exports also
// need the metadata-editing right (403 "No permission to edit metadata"), checked after
// access so that a book the caller cannot see is not confirmed to exist.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"

namespace folioark::api::sidecar {

runtime::Task<http::Response> get_sidecar(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_sidecar_status(http::Request& req, const Caller& caller);
runtime::Task<http::Response> export_sidecar(http::Request& req, const Caller& caller);
runtime::Task<http::Response> import_sidecar(http::Request& req, const Caller& caller);
runtime::Task<http::Response> export_all(http::Request& req, const Caller& caller);
runtime::Task<http::Response> import_all(http::Request& req, const Caller& caller);

}  // namespace folioark::api::sidecar
