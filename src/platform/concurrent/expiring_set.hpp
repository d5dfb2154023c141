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
#include <string>
#include <unordered_map>
#include <utility>

namespace folioark::concurrent {

template <class K, class Hash = std::hash<K>>
class ExpiringSet {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // `owner_share`: the live keys one owner (a caller key) may hold at once; 0 for no share.
    // The empty owner (the server's own keys) has no share.
    ExpiringSet(std::chrono::steady_clock::duration lifetime, std::size_t capacity, std::size_t owner_share = 0)
        : lifetime_(lifetime), capacity_(capacity), owner_share_(owner_share) {}
    ExpiringSet(const ExpiringSet&) = delete;
    ExpiringSet& operator=(const ExpiringSet&) = delete;

    enum class Added { added, present, full, owner_full };

    // Remembers `key` as seen at `now` for `owner`, after forgetting what is `lifetime` old at
    // `now`. A key still remembered is left as it is (`present`), whatever its age; an owner
    // that holds its share of live keys is given none (`owner_full`), and a set that holds
    // `capacity` live keys takes none (`full`).
    Added add(K key, Instant now, const std::string& owner = {}) {
        std::lock_guard lock(mutex_);
        if (index_.find(key) != index_.end()) return Added::present;
        expire(now);
        if (owner_share_ != 0 && !owner.empty()) {
            const auto held = owners_.find(owner);
            if (held != owners_.end() && held->second >= owner_share_) return Added::owner_full;
        }
        if (index_.size() >= capacity_) return Added::full;
        order_.push_back(Entry{key, now, owner});
        index_.emplace(std::move(key), std::prev(order_.end()));
        if (owner_share_ != 0 && !owner.empty()) ++owners_[owner];
        return Added::added;
    }

    // Forgets `key` and hands back when it was added, if it was remembered (expired or not).
    std::optional<Instant> take(const K& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        const Instant added = found->second->at;
        forget_owner(found->second->owner);
        order_.erase(found->second);
        index_.erase(found);
        return added;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return index_.size();
    }
    std::size_t capacity() const { return capacity_; }
    std::size_t owner_share() const { return owner_share_; }
    // Live keys of `owner` (counted only where there is a share).
    std::size_t held_by(const std::string& owner) const {
        std::lock_guard lock(mutex_);
        const auto found = owners_.find(owner);
        return found == owners_.end() ? 0 : found->second;
    }

private:
    struct Entry {
        K key;
        Instant at;
        std::string owner;
    };

    void forget_owner(const std::string& owner) {
        if (owner_share_ == 0) return;
        const auto found = owners_.find(owner);
        if (found == owners_.end()) return;
        if (--found->second == 0) owners_.erase(found);
    }

    void expire(Instant now) {
        while (!order_.empty() && now - order_.front().at >= lifetime_) {
            forget_owner(order_.front().owner);
            index_.erase(order_.front().key);
            order_.pop_front();
        }
    }

    const std::chrono::steady_clock::duration lifetime_;
    const std::size_t capacity_;
    const std::size_t owner_share_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
    // Live keys per owner, only owners with some.
    std::unordered_map<std::string, std::size_t> owners_;
};

}  // namespace folioark::concurrent
