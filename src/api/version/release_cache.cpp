/*
 * Keeps one fetch result per page size, failures included, each with its own expiry time. A caller
 * looks for a fresh entry, waits for its turn, looks again, and only then fetches.
 */
#include "api/version/release_cache.hpp"

namespace folioark::api::version {

ReleaseCache::ReleaseCache(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<const ReleasesOrError> ReleaseCache::fresh(int per_page) {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(per_page);
    // Null stands for both never fetched and expired. A failure kept at second 100 expires at
    // second 400 exactly.
    if (it == kept_.end() || clock_() >= it->second.until) return nullptr;
    return it->second.result;
}

runtime::Task<std::shared_ptr<const ReleasesOrError>> ReleaseCache::get(int per_page, Fetch fetch) {
    if (auto hit = fresh(per_page)) co_return hit;
    auto turn = co_await fetching_.take();
    // The fetch that held the turn may have brought this very page.
    if (auto hit = fresh(per_page)) co_return hit;
    // The mutex is not held across this wait; only the turn is, and it is shared by all page
    // sizes.
    auto fetching = fetch();
    auto result = std::make_shared<const ReleasesOrError>(co_await std::move(fetching));
    const auto kept_for = result->index() == 0 ? std::chrono::steady_clock::duration(answer_kept)
                                               : std::chrono::steady_clock::duration(failure_kept);
    {
        std::lock_guard lock(mutex_);
        kept_[per_page] = Kept{result, clock_() + kept_for};
    }
    co_return result;
}

}  // namespace folioark::api::version
