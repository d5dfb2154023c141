/*
 * Keeps one process-wide table that maps a file id to its turn and to the number of its users,
 * holders and waiters together. take_intake_turn enters the table and then waits, try_intake_turn
 * enters when the id has no entry, and both hand back an IntakeTurn whose destructor gives up the
 * turn and leaves the table. Enters and leaves have to pair up, because the count is what keeps an
 * entry, and with it the turn that everyone naming the id meets.
 */
#include "service/bookdrop/intake_turn.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>

namespace folioark::service::bookdrop {
namespace {

// The turns of the files someone holds or waits for; an entry goes with its last user, so the
// table holds no more than the files being acted on.
class Turns {
public:
    runtime::Turn enter(std::int64_t id) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[id];
        // Counted before the wait begins, under the lock that found the entry, so the holder's
        // leave cannot erase it in between: one holder and two waiters make 3.
        ++entry.users;
        return entry.turn;
    }

    std::optional<runtime::Turn::Held> enter_if_free(std::int64_t id) {
        std::lock_guard lock(mutex_);
        if (entries_.contains(id)) return std::nullopt;
        Entry& entry = entries_[id];
        auto held = entry.turn.try_take();
        if (!held) {
            entries_.erase(id);
            return std::nullopt;
        }
        ++entry.users;
        return held;
    }

    void leave(std::int64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
    }

    std::size_t users(std::int64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        return it == entries_.end() ? 0 : it->second.users;
    }

private:
    struct Entry {
        runtime::Turn turn;
        std::size_t users = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Entry> entries_;
};

Turns& turns() {
    static Turns table;
    return table;
}

}  // namespace

IntakeTurn::IntakeTurn(IntakeTurn&& other) noexcept : file_id_(other.file_id_), held_(std::move(other.held_)) {}

IntakeTurn& IntakeTurn::operator=(IntakeTurn&& other) noexcept {
    if (this != &other) {
        release();
        file_id_ = other.file_id_;
        held_ = std::move(other.held_);
    }
    return *this;
}

IntakeTurn::~IntakeTurn() { release(); }

void IntakeTurn::release() {
    if (!held_) return;
    // The turn is given up before the count drops; the other way round, a newcomer could get a
    // fresh entry while this turn was still held.
    held_.release();
    turns().leave(file_id_);
}

runtime::Task<IntakeTurn> take_intake_turn(std::int64_t file_id) {
    runtime::Turn turn = turns().enter(file_id);
    runtime::Turn::Held held;
    std::exception_ptr failure;
    try {
        auto taking = turn.take();
        held = co_await std::move(taking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No IntakeTurn exists yet whose destructor would leave the table, so a failed wait takes
        // back its own count.
        turns().leave(file_id);
        std::rethrow_exception(failure);
    }
    co_return IntakeTurn(file_id, std::move(held));
}

std::optional<IntakeTurn> try_intake_turn(std::int64_t file_id) {
    auto held = turns().enter_if_free(file_id);
    if (!held) return std::nullopt;
    return IntakeTurn(file_id, std::move(*held));
}

std::size_t intake_turn_users(std::int64_t file_id) { return turns().users(file_id); }

}  // namespace folioark::service::bookdrop
