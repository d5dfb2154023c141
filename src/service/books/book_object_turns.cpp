#include "service/books/book_object_turns.hpp"

#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace folioark::service::books {
namespace {

// The turns of each book (writers share it, a deletion has it alone), created at first use and
// kept for the process's life.
runtime::RwLock turns_of(std::int64_t book_id) {
    static std::mutex mutex;
    static std::unordered_map<std::int64_t, runtime::RwLock> turns;
    std::lock_guard guard(mutex);
    return turns.try_emplace(book_id).first->second;
}

// The picture turn of each book, one at a time, kept like the shares.
runtime::Turn picture_turn_of(std::int64_t book_id) {
    static std::mutex mutex;
    static std::unordered_map<std::int64_t, runtime::Turn> turns;
    std::lock_guard guard(mutex);
    return turns.try_emplace(book_id).first->second;
}

}  // namespace

runtime::Task<runtime::Turn::Held> take_picture_turn(std::int64_t book_id) {
    auto turn = picture_turn_of(book_id);
    auto waiting = turn.take();
    co_return co_await std::move(waiting);
}

runtime::Task<runtime::RwLock::ReadGuard> share_book_objects(std::int64_t book_id) {
    auto turns = turns_of(book_id);
    auto waiting = turns.read();
    co_return co_await std::move(waiting);
}

runtime::Task<BookShare> share_live_book_objects(const core::db::Database& db, std::int64_t book_id,
                                                 std::optional<std::int64_t> book_file_id) {
    auto sharing = share_book_objects(book_id);
    auto share = co_await std::move(sharing);
    // Read only once the share is held: a deletion that committed before found no writer to
    // wait for, so the rows are the only sign of it.
    const bool live = co_await db.read([book_id, book_file_id](core::db::Connection& c) {
        if (!core::repository::book::find_by_id(c, book_id)) return false;
        if (!book_file_id) return true;
        const auto file = core::repository::book_file::find_by_id(c, *book_file_id);
        return file && file->book_id == book_id;
    });
    if (!live) share.unlock();
    co_return BookShare(book_id, std::move(share));
}

std::size_t book_object_waiters(std::int64_t book_id) { return turns_of(book_id).waiting(); }

runtime::Task<OwnedBooks> own_book_objects(std::span<const std::int64_t> book_ids) {
    std::vector<std::int64_t> ids(book_ids.begin(), book_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    OwnedBooks held;
    held.reserve(ids.size());
    for (const auto id : ids) {
        auto turns = turns_of(id);
        auto waiting = turns.write();
        held.push_back(co_await std::move(waiting));
    }
    co_return held;
}

}  // namespace folioark::service::books
