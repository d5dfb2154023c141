#pragma once
// Keys remembered for a fixed time, at most a fixed number at once, for what a caller with
// little or no credential can make the server keep (login states, seen token ids). Every key
// lives equally long and keys arrive in time order, so the oldest is always first in line:
// each call expires from the front only what has run out, and no call walks the keys that
// are still alive. One mutex guards the whole set; every call costs a constant (amortized).

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace folioark::concurrent {

template <class K, class Hash = std::hash<K>>
class ExpiringSet {
public:
    using Instant = std::chrono::steady_clock::time_point;

    ExpiringSet(std::chrono::steady_clock::duration lifetime, std::size_t capacity)
        : lifetime_(lifetime), capacity_(capacity) {}
    ExpiringSet(const ExpiringSet&) = delete;
    ExpiringSet& operator=(const ExpiringSet&) = delete;

    enum class Added { added, present, full };

    // Remembers `key` as seen at `now`, after forgetting what is `lifetime` old at `now`. A key
    // still remembered is left as it is (`present`), whatever its age; a set that holds
    // `capacity` live keys takes none (`full`).
    Added add(K key, Instant now) {
        std::lock_guard lock(mutex_);
        if (index_.find(key) != index_.end()) return Added::present;
        expire(now);
        if (index_.size() >= capacity_) return Added::full;
        order_.emplace_back(key, now);
        index_.emplace(std::move(key), std::prev(order_.end()));
        return Added::added;
    }

    // Forgets `key` and hands back when it was added, if it was remembered (expired or not).
    std::optional<Instant> take(const K& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        const Instant added = found->second->second;
        order_.erase(found->second);
        index_.erase(found);
        return added;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return index_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    void expire(Instant now) {
        while (!order_.empty() && now - order_.front().second >= lifetime_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    const std::chrono::steady_clock::duration lifetime_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<std::pair<K, Instant>> order_;
    std::unordered_map<K, typename std::list<std::pair<K, Instant>>::iterator, Hash> index_;
};

}  // namespace folioark::concurrent
