#pragma once
// The object store as the configuration describes it: the storage section with the local
// root and the cache root worked out. Every caller that builds a store from the loaded
// configuration (the server and the administrative commands) goes through here, so they
// all agree on where a local store lives.

#include "api/config/app_config.hpp"
#include "core/blob/blob_store.hpp"

namespace folioark::api::storage {

core::blob::StoreSettings store_settings(const config::AppConfig& config);

// Throws core::ApiError (Storage) when the settings cannot give a store; asks the store
// for nothing, so an unreachable bucket is only noticed by the first request.
core::blob::BlobStoreHandle open_store(const config::AppConfig& config);

}  // namespace folioark::api::storage
