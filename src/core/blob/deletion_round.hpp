#pragma once
// The removals of objects that one request makes (the payloads, sidecars and covers of the
// books it deletes, an author's pictures, a font's files), bounded as a whole.
//
// Each removal is tried in turn until the store shows that it cannot take them now: the first
// one that fails because the store is unreachable, stops answering in time, is busy, throttles
// or fails on its side ends the round, and no removal after it is sent, as each would wait out
// the same fault with retries of its own. Nor is one started once the round has spent the
// store's operation limit. A removal the store refuses, or that fails for a reason of its own
// key, does not end the round. What a round leaves behind has no row naming it any more, and
// the orphan collection removes it later.

#include "core/blob/blob_store.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace folioark::core::blob {

struct Removal {
    // Removed, or not there to begin with.
    bool done = false;
    // Sent to the store; false for a removal the round had stopped before.
    bool tried = false;
    // Why a removal that was tried failed.
    std::string error;
};

class DeletionRound {
public:
    explicit DeletionRound(const BlobStore& store);
    DeletionRound(const DeletionRound&) = delete;
    DeletionRound& operator=(const DeletionRound&) = delete;

    // Removes the object under `key` (one already absent counts as removed). Never throws.
    Task<Removal> remove(std::string key);
    // Whether the round has stopped sending removals.
    bool stopped() const { return stopped_; }
    // Removals not sent because the round had stopped.
    std::uint64_t skipped() const { return skipped_; }

private:
    const BlobStore& store_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool stopped_ = false;
    std::uint64_t skipped_ = 0;
};

}  // namespace folioark::core::blob
