// The storage health probe against s3rver behind the fault proxy: health checks that come
// together while the store does not answer share the one probe on its way, and a cached outcome
// lasts until the store's claim changes.

#include "core/blob/s3_fault_proxy.hpp"
#include "core/blob/s3rver_catalogue.hpp"
#include "service/health/library_health.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace folioark::service {
namespace {

using namespace std::chrono_literals;

class ProbeSharing : public core::blob::testing::S3rverCatalogueTest {};

// Sixty checks at once against a store that holds the probe's write without answering: one
// write reaches the store, the other fifty-nine wait for it, and every check gets its outcome.
TEST_F(ProbeSharing, ChecksThatComeTogetherShareTheProbeOnItsWay) {
    if (not_set_up()) return;
    core::blob::testing::S3FaultProxy proxy(peer->endpoint());
    auto settings = peer->settings(prefix);
    settings.endpoint = proxy.endpoint();
    settings.cache_dir = dir.path() / "cache";
    // Far beyond the test: the stall ends when the test lets it go, never on its own.
    settings.probe_timeout = std::chrono::milliseconds(600'000);
    const auto store = core::blob::open_store(settings);
    proxy.set_rules(R"([{"method":"PUT","key":")" + prefix + R"(/healthcheck-probe","action":"stall"}])");
    health::reset_probe_cache();

    constexpr int checks = 60;
    std::mutex mutex;
    std::vector<core::blob::ProbeOutcome> outcomes;
    std::atomic<int> finished{0};
    runtime::Runtime rt(4);
    for (int i = 0; i < checks; ++i) {
        runtime::spawn(
            rt.executor(),
            [](const core::blob::BlobStore& s, std::mutex& m, std::vector<core::blob::ProbeOutcome>& out,
               std::atomic<int>& done) -> runtime::Task<void> {
                auto outcome = co_await health::probe_storage_outcome(s);
                {
                    std::lock_guard lock(m);
                    out.push_back(std::move(outcome));
                }
                ++done;
            }(*store, mutex, outcomes, finished),
            "health check");
    }
    ASSERT_TRUE(proxy.wait_stalled(1));
    bool queued = false;
    for (int i = 0; i < 3000 && !(queued = health::probes_waiting() == checks - 1); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(queued) << health::probes_waiting() << " checks waiting";
    EXPECT_EQ(proxy.hits(0), 1);
    EXPECT_EQ(proxy.state().value("stalled", 0), 1);

    // Let go, the write fails with its connection closed: every check has that one outcome.
    proxy.clear();
    for (int i = 0; i < 3000 && finished.load() < checks; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(finished.load(), checks);
    rt.shutdown();
    for (const auto& outcome : outcomes) {
        EXPECT_FALSE(outcome.healthy);
        EXPECT_EQ(outcome.fault, outcomes.front().fault);
    }
    health::reset_probe_cache();
}

// Within the minute an outcome is cached, a store that answers again still gets the failure it
// was probed with; a claim check that holds writes, or lets them through, drops the outcome.
TEST_F(ProbeSharing, ACachedOutcomeLastsUntilTheClaimChanges) {
    if (not_set_up()) return;
    core::blob::testing::S3FaultProxy proxy(peer->endpoint());
    auto settings = peer->settings(prefix);
    settings.endpoint = proxy.endpoint();
    settings.cache_dir = dir.path() / "cache";
    const auto store = core::blob::open_store(settings);
    health::reset_probe_cache();
    runtime::Runtime rt(2);
    const auto probe = [&] { return rt.block_on(health::probe_storage_outcome(*store)); };

    store->hold_writes("claim pending", "claim/");
    proxy.set_rules(R"([{"method":"PUT","action":"status","status":503,"code":"SlowDown"}])");
    const auto failed = probe();
    ASSERT_FALSE(failed.healthy);
    EXPECT_FALSE(failed.unclaimed);
    proxy.clear();
    // The store answers now, and the cache still says what it said (a probe would find the
    // store held: unclaimed).
    const auto cached = probe();
    EXPECT_FALSE(cached.healthy);
    EXPECT_FALSE(cached.unclaimed);
    // Held again for the same reason (the claim check retried): nothing changed, the outcome stays.
    store->hold_writes("claim pending", "claim/");
    EXPECT_FALSE(probe().unclaimed);

    // The claim check finds the store another catalogue's: the next answer probes and says so.
    store->hold_writes("another catalogue's store", "claim/");
    const auto refused = probe();
    EXPECT_FALSE(refused.healthy);
    EXPECT_TRUE(refused.unclaimed);
    EXPECT_EQ(health::probe_problem(refused), "unclaimed");
    // Writes let through: healthy at once.
    store->release_writes();
    EXPECT_TRUE(probe().healthy);
    rt.shutdown();
    health::reset_probe_cache();
}

}  // namespace
}  // namespace folioark::service
