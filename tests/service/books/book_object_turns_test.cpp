// The turns of a book's background writers and its deletion: a deletion waits for the writers
// that hold a share, and a writer that comes while a deletion holds or waits for the book
// waits until it is done.

#include "service/books/book_object_turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace folioark::service::books {
namespace {

// Waits (bounded) for the flag; the steps it waits for are a few hops on the runtime.
bool wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 6000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag.load();
}

TEST(BookObjectTurns, ADeletionWaitsForTheWritersAndWritersWaitForIt) {
    runtime::Runtime rt(2);
    constexpr std::int64_t book = 4711;
    auto writer = rt.block_on(share_book_objects(book));

    std::atomic<bool> owned{false}, released{false};
    std::promise<void> release_owner;
    auto owner_may_go = release_owner.get_future().share();
    std::thread deleting([&] {
        const std::int64_t ids[] = {book, 4712};
        auto held = rt.block_on(own_book_objects(ids));
        owned = true;
        owner_may_go.wait();
        held.clear();
        released = true;
    });
    // The deletion cannot have the book while a writer shares it.
    EXPECT_FALSE(owned.load());
    { auto done = std::move(writer); }
    EXPECT_TRUE(wait_for(owned));

    // A writer coming now waits for the deletion to end.
    std::atomic<bool> shared{false};
    std::thread writing([&] {
        auto share = rt.block_on(share_book_objects(book));
        EXPECT_TRUE(released.load()) << "a writer got the book while its deletion held it";
        shared = true;
    });
    // Another book is not held up.
    auto other = rt.block_on(share_book_objects(9999));
    EXPECT_TRUE(other);
    EXPECT_FALSE(shared.load());
    release_owner.set_value();
    deleting.join();
    writing.join();
    EXPECT_TRUE(shared.load());
}

}  // namespace
}  // namespace folioark::service::books
