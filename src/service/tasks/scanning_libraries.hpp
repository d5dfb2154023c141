#pragma once
// The libraries whose scan runs, shared by the library refresh (which claims its library
// before queueing the scan), every library scan (which marks the libraries it goes through
// for its whole run) and the scan event streams (which follow a library only while it is in
// the set).

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace folioark::service::tasks {

// Each operation is atomic on its own.
class ScanningLibraries {
public:
    // False when the id was claimed already.
    bool try_claim(std::int64_t library_id) {
        std::lock_guard guard(mutex_);
        return ids_.insert(library_id).second;
    }
    void release(std::int64_t library_id) {
        std::lock_guard guard(mutex_);
        ids_.erase(library_id);
    }
    bool contains(std::int64_t library_id) const {
        std::lock_guard guard(mutex_);
        return ids_.contains(library_id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> ids_;
};

// Claims each library not claimed yet and gives back exactly those when it goes: a claim
// made by someone else (a refresh) stays theirs.
class ScanClaims {
public:
    ScanClaims(std::shared_ptr<ScanningLibraries> scanning, const std::vector<std::int64_t>& library_ids)
        : scanning_(std::move(scanning)) {
        if (!scanning_) return;
        for (const auto id : library_ids) {
            if (scanning_->try_claim(id)) claimed_.push_back(id);
        }
    }
    ~ScanClaims() {
        for (const auto id : claimed_) scanning_->release(id);
    }
    ScanClaims(const ScanClaims&) = delete;
    ScanClaims& operator=(const ScanClaims&) = delete;

private:
    std::shared_ptr<ScanningLibraries> scanning_;
    std::vector<std::int64_t> claimed_;
};

}  // namespace folioark::service::tasks
