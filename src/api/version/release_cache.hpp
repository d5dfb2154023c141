#pragma once
// The release list as last read from the code-hosting service, shared by every copy of the
// state. The version routes answer anyone without a token, so without it each anonymous
// request would make the server call the outside host: any number of requests now makes at
// most one call an hour (one every few minutes while the host fails) for each page size.

#include "api/version/records.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/turn.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace folioark::api::version {

// The releases, or the failure text of the fetch.
using ReleasesOrError = std::variant<std::vector<GitHubRelease>, std::string>;

class ReleaseCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Fetch = std::function<runtime::Task<ReleasesOrError>()>;

    static constexpr std::chrono::seconds answer_kept{3600};
    static constexpr std::chrono::seconds failure_kept{300};

    explicit ReleaseCache(Clock clock = [] { return std::chrono::steady_clock::now(); });
    ReleaseCache(const ReleaseCache&) = delete;
    ReleaseCache& operator=(const ReleaseCache&) = delete;

    // The result kept for `per_page` while it is fresh, else the result of `fetch`, kept from
    // now on. One fetch runs at a time: requests that come while it runs wait for it and take
    // what it brought.
    runtime::Task<std::shared_ptr<const ReleasesOrError>> get(int per_page, Fetch fetch);

private:
    struct Kept {
        std::shared_ptr<const ReleasesOrError> result;
        std::chrono::steady_clock::time_point until;
    };
    std::shared_ptr<const ReleasesOrError> fresh(int per_page);

    Clock clock_;
    runtime::Turn fetching_;
    std::mutex mutex_;
    std::map<int, Kept> kept_;
};

}  // namespace folioark::api::version
