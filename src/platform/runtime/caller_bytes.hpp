#pragma once
// What a ledger of bytes counts: the bytes each caller holds, each group of callers (an IPv4
// /24, an IPv6 /48) together, and all of them, with the most held at once. A caller or group
// holding nothing has no entry, so the ledger keeps an entry only for a holder. It takes no
// lock: the place that owns it guards it with its own, together with the rules it checks.

#include "platform/runtime/caller.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace folioark::runtime {

class CallerBytes {
public:
    void add(const CallerKey& caller, std::size_t bytes) {
        if (bytes == 0) return;
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        callers_[caller] += bytes;
        if (caller.group() != caller) groups_[caller.group()] += bytes;
    }

    // Gives back `bytes` of what `caller` holds (what it holds at most).
    void give(const CallerKey& caller, std::size_t bytes) {
        if (bytes == 0) return;
        drop(callers_, caller, bytes);
        if (caller.group() != caller) drop(groups_, caller.group(), bytes);
        held_ -= std::min(held_, bytes);
    }

    std::size_t held() const { return held_; }
    std::size_t held_by(const CallerKey& caller) const { return find(callers_, caller); }
    std::size_t held_by_group(const CallerKey& group) const { return find(groups_, group); }
    std::size_t peak() const { return peak_; }
    void reset_peak() { peak_ = held_; }

private:
    using Counts = std::unordered_map<CallerKey, std::size_t>;

    static std::size_t find(const Counts& counts, const CallerKey& key) {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    static void drop(Counts& counts, const CallerKey& key, std::size_t bytes) {
        const auto it = counts.find(key);
        if (it == counts.end()) return;
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) counts.erase(it);
    }

    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    Counts callers_;
    Counts groups_;
};

}  // namespace folioark::runtime
