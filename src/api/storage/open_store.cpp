/*
 * Copies the storage section of the configuration into the blob layer's settings, then passes them
 * to the core function that builds the store.
 */
#include "api/storage/open_store.hpp"

namespace folioark::api::storage {

core::blob::StoreSettings store_settings(const config::AppConfig& config) {
    const auto& s = config.storage;
    core::blob::StoreSettings out;
    out.backend = s.backend;
    out.region = s.region;
    out.prefix = s.prefix;
    out.endpoint = s.endpoint;
    out.bucket = s.bucket;
    out.key = s.key;
    out.secret = s.secret;
    // These two come from the whole configuration, not from the storage section `s`.
    out.local_root = config.local_storage_root();
    out.cache_dir = config.cache_dir();
    out.max_concurrency = s.max_concurrency;
    return out;
}

core::blob::BlobStoreHandle open_store(const config::AppConfig& config) {
    return core::blob::open_store(store_settings(config));
}

}  // namespace folioark::api::storage
