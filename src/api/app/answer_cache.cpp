/*
 * Keeps answer bodies in a recency list with a hash index over it, all belonging to one
 * generation. The generation method turns a changed data_version into a counter step; find and
 * store pass that number to advance, which empties the cache when it is newer. watch_mutex_
 * serialises use of the watching connection and mutex_ guards the counters and entries; where both
 * are held, watch_mutex_ is taken first.
 */
#include "api/app/answer_cache.hpp"

#include "core/db/connection.hpp"

#include <fmt/format.h>

namespace folioark::api {

AnswerCache::AnswerCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

AnswerCache::~AnswerCache() = default;

std::uint64_t AnswerCache::generation(const std::string& path) {
    // One connection sees every commit of every other one, so each commit is noticed by the
    // first lookup after it. Connections of a pool would not do: one opened later has no
    // earlier version to compare with.
    const std::lock_guard watch(watch_mutex_);
    if (!watcher_) watcher_ = std::make_unique<core::db::Connection>(core::db::ConnectionOptions{.path = path, .read_only = true});
    const auto version = watcher_->fetch_one<std::int64_t>("PRAGMA data_version");
    const std::lock_guard lock(mutex_);
    // The first call finds seen_version_ empty and so counts as a change: versions 5, 5, 8 give
    // generations 1, 1, 2.
    if (seen_version_ != version) {
        seen_version_ = version;
        ++current_;
    }
    return current_;
}

void AnswerCache::advance(std::uint64_t generation) {
    // Callers hold mutex_. The generation never moves back, so a late caller with an older number
    // clears nothing.
    if (generation <= generation_) return;
    generation_ = generation;
    index_.clear();
    entries_.clear();
    bytes_ = 0;
}

std::shared_ptr<const std::string> AnswerCache::find(const std::string& key, std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    advance(generation);
    if (generation != generation_) return nullptr;
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing relinks the node in place, so the iterator and the key view held in index_ stay
    // valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->body;
}

void AnswerCache::store(const std::string& key, std::uint64_t generation, std::string body) {
    if (max_entries_ == 0 || body.size() > max_bytes_) return;
    const std::lock_guard lock(mutex_);
    advance(generation);
    // Read at an older generation: a commit may have changed it since.
    if (generation != generation_) return;
    if (const auto it = index_.find(key); it != index_.end()) {
        bytes_ -= it->second->body->size();
        entries_.erase(it->second);
        index_.erase(it);
    }
    bytes_ += body.size();
    entries_.push_front(Entry{key, std::make_shared<const std::string>(std::move(body))});
    // The index key is a view of the list entry's own string, not of the parameter, which may be
    // gone after the call.
    index_.emplace(entries_.front().key, entries_.begin());
    // The new entry is at the front and fits the byte bound alone, so the loop stops before
    // reaching it. The index entry goes first, as its key points into the node being popped.
    while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
        auto& last = entries_.back();
        bytes_ -= last.body->size();
        index_.erase(last.key);
        entries_.pop_back();
    }
}

std::size_t AnswerCache::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string answer_key(std::string_view route, const Caller& caller, std::optional<std::string_view> query) {
    std::string key = fmt::format("{}\n{}\n{}\n", route, caller.user_id, caller.is_admin ? 1 : 0);
    // The comma after each id keeps libraries 1 and 23 ("1,23,") apart from 12 and 3 ("12,3,").
    for (const auto id : caller.library_ids) fmt::format_to(std::back_inserter(key), "{},", id);
    key += '\n';
    if (query) key += *query;
    return key;
}

}  // namespace folioark::api
