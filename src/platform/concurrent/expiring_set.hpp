#pragma once
// Keys remembered for a fixed time, at most a fixed number at once, for what a caller with
// little or no credential can make the server keep (login states, seen token ids). Every key
// lives equally long and keys arrive in time order, so the oldest is always first in line:
// each call expires from the front only what has run out, and no call walks the keys that
// are still alive. One mutex guards the whole set; every call costs a constant (amortized).

#include <algorithm>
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
    // The empty owner (the server's own keys) has no share. `group_share`: the live keys the
    // owners of one group (the owner's group as add() is told it) may hold at once; 0 for no
    // group share. With a group share a full set does not refuse an owner: the new key pushes
    // out the oldest key of the group holding the most, so a client holding many owners of
    // many groups pushes out its own keys first and leaves the others theirs.
    ExpiringSet(std::chrono::steady_clock::duration lifetime, std::size_t capacity, std::size_t owner_share = 0,
                std::size_t group_share = 0)
        : lifetime_(lifetime), capacity_(capacity), owner_share_(owner_share),
          group_share_(owner_share == 0 ? 0 : group_share) {}
    ExpiringSet(const ExpiringSet&) = delete;
    ExpiringSet& operator=(const ExpiringSet&) = delete;

    enum class Added { added, present, full, owner_full };

    // Remembers `key` as seen at `now` for `owner`, after forgetting what is `lifetime` old at
    // `now`. A key still remembered is left as it is (`present`), whatever its age; an owner
    // that holds its share of live keys, or whose group holds its share, is given none
    // (`owner_full`), and a set that holds `capacity` live keys takes none (`full`) unless it
    // can push out a key of the group holding the most (see the constructor). `group`: the
    // owner's group; the owner itself when empty.
    Added add(K key, Instant now, const std::string& owner = {}, std::string group = {}) {
        std::lock_guard lock(mutex_);
        if (index_.find(key) != index_.end()) return Added::present;
        expire(now);
        const bool owned = owner_share_ != 0 && !owner.empty();
        if (group.empty()) group = owner;
        if (owned) {
            const auto held = owners_.find(owner);
            if (held != owners_.end() && held->second >= owner_share_) return Added::owner_full;
            if (group_share_ != 0) {
                const auto ours = groups_.find(group);
                if (ours != groups_.end() && ours->second >= group_share_) return Added::owner_full;
            }
        }
        if (index_.size() >= capacity_ && !(owned && group_share_ != 0 && push_out_of_largest_group())) return Added::full;
        order_.push_back(Entry{key, now, owner, owned && group_share_ != 0 ? group : std::string()});
        index_.emplace(std::move(key), std::prev(order_.end()));
        if (owned) ++owners_[owner];
        if (owned && group_share_ != 0) ++groups_[group];
        return Added::added;
    }

    // Forgets `key` and hands back when it was added, if it was remembered (expired or not).
    std::optional<Instant> take(const K& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        const Instant added = found->second->at;
        forget_owner(found->second->owner, found->second->group);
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
    std::size_t group_share() const { return group_share_; }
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
        // Empty unless counted in groups_.
        std::string group;
    };

    static void forget(std::unordered_map<std::string, std::size_t>& counts, const std::string& name) {
        const auto found = counts.find(name);
        if (found == counts.end()) return;
        if (--found->second == 0) counts.erase(found);
    }

    void forget_owner(const std::string& owner, const std::string& group) {
        if (owner_share_ == 0 || owner.empty()) return;
        forget(owners_, owner);
        if (!group.empty()) forget(groups_, group);
    }

    // Forgets the oldest key of the group holding the most; false when no group holds one.
    // Walks the groups and the keys, both bounded by the capacity, and only on a full set.
    bool push_out_of_largest_group() {
        const auto largest = std::max_element(groups_.begin(), groups_.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
        if (largest == groups_.end()) return false;
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            if (it->group != largest->first) continue;
            forget_owner(it->owner, it->group);
            index_.erase(it->key);
            order_.erase(it);
            return true;
        }
        return false;
    }

    void expire(Instant now) {
        while (!order_.empty() && now - order_.front().at >= lifetime_) {
            forget_owner(order_.front().owner, order_.front().group);
            index_.erase(order_.front().key);
            order_.pop_front();
        }
    }

    const std::chrono::steady_clock::duration lifetime_;
    const std::size_t capacity_;
    const std::size_t owner_share_;
    const std::size_t group_share_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
    // Live keys per owner, only owners with some.
    std::unordered_map<std::string, std::size_t> owners_;
    // Live keys per group, only groups with some.
    std::unordered_map<std::string, std::size_t> groups_;
};

}  // namespace folioark::concurrent
