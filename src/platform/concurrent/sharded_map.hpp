#pragma once
// A hash map divided into shards, each under its own reader-writer lock, for small
// process-wide tables touched by many requests at once (login states, replayed token ids,
// login attempt counters). One key's operations are atomic; whole-map operations walk the
// shards one after another, so they see each shard consistent but not the map as a whole.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace folioark::concurrent {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
    static_assert(Shards > 0);

public:
    ShardedMap() = default;
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    // Inserts or replaces; returns the previous value.
    std::optional<V> insert(K key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> previous(std::move(it->second));
        it->second = std::move(value);
        return previous;
    }

    // Inserts only when the key is absent; answers whether it did. The check and the insert
    // are one step, so of two racing callers with the same key exactly one wins.
    bool try_insert(K key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        return s.map.try_emplace(std::move(key), std::move(value)).second;
    }

    // Removes the key and hands back its value.
    std::optional<V> remove(const K& key) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> value(std::move(it->second));
        s.map.erase(it);
        return value;
    }

    std::optional<V> get(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    bool contains(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        return s.map.find(key) != s.map.end();
    }

    // Read-modify-write of one key under its shard's lock: `fn` gets the value (empty when
    // absent) and may change, create or empty it; an emptied value removes the key. Returns
    // what `fn` returns. `fn` must not touch the map.
    template <class F>
    auto update(const K& key, F&& fn) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        using Iterator = typename std::unordered_map<K, V, Hash>::iterator;
        const Iterator found = s.map.find(key);
        std::optional<V> value;
        if (found != s.map.end()) value.emplace(std::move(found->second));
        struct Writeback {
            Shard& shard;
            const K& key;
            Iterator at;
            std::optional<V>& value;
            ~Writeback() {
                if (value) {
                    if (at != shard.map.end()) at->second = std::move(*value);
                    else shard.map.emplace(key, std::move(*value));
                } else if (at != shard.map.end()) {
                    shard.map.erase(at);
                }
            }
        } writeback{s, key, found, value};
        return std::forward<F>(fn)(value);
    }

    // Removes every entry for which `pred(key, value)` holds; returns how many went.
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        std::size_t removed = 0;
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
            removed += std::erase_if(s.map, [&](const auto& entry) { return pred(entry.first, entry.second); });
        }
        return removed;
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V, Hash> map;
    };

    Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
    const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

    std::array<Shard, Shards> shards_;
};

}  // namespace folioark::concurrent
