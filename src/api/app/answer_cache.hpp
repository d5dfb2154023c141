#pragma once
// Finished answers of the costly catalogue reads (facet counts, sidebar counts), kept while
// the catalogue generation they were read at is still the current one. The first lookup at a
// newer generation drops every entry, so an answer never outlives a commit; the key carries
// the caller's identity and scope, so an answer is never handed to another user.
//
//   const auto generation = co_await catalogue_generation(state);  // before anything is read
//   const auto key = answer_key("facets", caller, req.query());
//   if (auto hit = state.answers->find(key, generation)) co_return Response::json(200, *hit);
//   ... read and build body ...
//   state.answers->store(key, generation, body);

#include "api/app/route.hpp"


#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace folioark::core::db {
class Connection;
}

namespace folioark::api {

class AnswerCache {
public:
    // Bounded both ways: the least recently used entries go first.
    explicit AnswerCache(std::size_t max_entries = 256, std::size_t max_bytes = 8 * 1024 * 1024);
    ~AnswerCache();
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;

    // The catalogue generation of the database file at `path`: a number that has grown past
    // every value handed out before any commit since, of this process or another. The cache
    // keeps one read connection of its own to the file and asks it SQLite's data_version,
    // which changes whenever another connection has committed; any commit counts, so it errs
    // towards a change. Blocking: call it on the blocking pool.
    std::uint64_t generation(const std::string& path);

    // The answer stored under `key` at exactly `generation`, or null.
    std::shared_ptr<const std::string> find(const std::string& key, std::uint64_t generation);
    // Keeps `body` unless a newer generation has been seen or it alone exceeds the byte bound.
    void store(const std::string& key, std::uint64_t generation, std::string body);

    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const std::string> body;
    };
    void advance(std::uint64_t generation);

    std::size_t max_entries_;
    std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;   // the newest generation an entry was looked up or kept at
    std::uint64_t current_ = 0;      // the newest generation handed out
    // The connection that watches the file for commits, opened at the first lookup.
    std::mutex watch_mutex_;
    std::unique_ptr<core::db::Connection> watcher_;
    std::optional<std::int64_t> seen_version_;
    std::size_t bytes_ = 0;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The cache key of a request: the route's name, everything of the caller an answer depends on
// (user, administrator flag, assigned libraries) and the raw query string.
std::string answer_key(std::string_view route, const Caller& caller, std::optional<std::string_view> query);

}  // namespace folioark::api
