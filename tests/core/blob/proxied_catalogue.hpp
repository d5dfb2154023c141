#pragma once
// A migrated catalogue beside s3rver with the fault proxy in between: `store` reaches s3rver
// through the proxy (one retry, no back-off to speak of), `direct` past it, to see what the
// bucket really holds. faults() takes rules whose "key" prefixes are under the store's prefix.

#include "core/blob/named_objects.hpp"
#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_catalogue.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace folioark::core::blob::testing {

class ProxiedCatalogueTest : public S3rverCatalogueTest {
protected:
    void SetUp() override {
        S3rverCatalogueTest::SetUp();
        if (not_set_up()) return;
        proxy = std::make_unique<S3FaultProxy>(peer->endpoint());
        auto settings = peer->settings(prefix);
        settings.endpoint = proxy->endpoint();
        settings.cache_dir = dir.path() / "cache";
        settings.retry_initial_backoff = std::chrono::milliseconds(1);
        settings.retry_max = 1;
        store = open_store(settings);
        auto past = peer->settings(prefix);
        past.cache_dir = dir.path() / "direct";
        direct = open_store(past);
    }
    void TearDown() override {
        if (proxy) proxy->clear();
    }
    void faults(nlohmann::json rules) {
        for (auto& rule : rules) {
            if (rule.contains("key")) rule["key"] = prefix + "/" + rule["key"].get<std::string>();
        }
        proxy->set_rules(rules.dump());
    }
    // What s3rver holds, asked past the proxy: the key, or a version of the name it is.
    bool held(const std::string& key) { return db::testing::run(holds_named(*direct, key)); }
    std::string held_bytes(const std::string& key) {
        return db::testing::run(Unrecorded::get_bytes(*direct, key, std::uint64_t{1} << 32));
    }

    std::unique_ptr<S3FaultProxy> proxy;
    BlobStoreHandle store;
    BlobStoreHandle direct;
};

}  // namespace folioark::core::blob::testing
