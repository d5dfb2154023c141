#include "service/books/book_object_turns.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace folioark::service::books {
namespace {

// More writers than this never share one book at once; a deletion takes them all.
constexpr std::size_t kShares = 1024;

// The turns of each book, created at first use and kept for the process's life.
runtime::Semaphore turns_of(std::int64_t book_id) {
    static std::mutex mutex;
    static std::unordered_map<std::int64_t, runtime::Semaphore> turns;
    std::lock_guard guard(mutex);
    return turns.try_emplace(book_id, kShares).first->second;
}

}  // namespace

runtime::Task<runtime::Semaphore::Permit> share_book_objects(std::int64_t book_id) {
    auto turns = turns_of(book_id);
    auto waiting = turns.acquire(1);
    co_return co_await std::move(waiting);
}

runtime::Task<std::vector<runtime::Semaphore::Permit>> own_book_objects(std::span<const std::int64_t> book_ids) {
    std::vector<std::int64_t> ids(book_ids.begin(), book_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<runtime::Semaphore::Permit> held;
    held.reserve(ids.size());
    for (const auto id : ids) {
        auto turns = turns_of(id);
        auto waiting = turns.acquire(kShares);
        held.push_back(co_await std::move(waiting));
    }
    co_return held;
}

}  // namespace folioark::service::books
