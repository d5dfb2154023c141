// The store's places as each kind of caller takes them, on a local store of four operations (so
// two writes, one a caller's): a request of a user past its share of the writes' queue is refused
// 429 with the row's text before anything is sent, and the removals of its deletion stop there;
// the same user's task waits in turn instead; another user's request is served meanwhile. The
// verdicts are counts of places held and waiting, and the answers.

#include "core/blob/blob_store.hpp"
#include "core/blob/deletion_round.hpp"

#include "blob_test_support.hpp"
#include "platform/runtime/places.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>

namespace folioark::core::blob {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Takes a write's places on `store` and lets them go, counting its end.
Task<void> take_one_write(BlobStoreHandle store, std::shared_ptr<std::atomic<int>> ended) {
    try {
        auto permits = co_await acquire_write_permits(*store, "books/1/1.epub");
    } catch (const ApiError&) {
    }
    ++*ended;
}

bool places_come_to(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

TEST(StorePlaces, ARequestPastItsShareOfTheQueueIsRefusedWhereATaskWaitsAndOthersAreServed) {
    runtime::Runtime rt(2);
    TempDir dir;
    StoreSettings settings;
    settings.local_root = dir.path / "data";
    settings.cache_dir = dir.path / "cache";
    settings.max_concurrency = 4;
    settings.permit_timeout = 600s;
    const auto store = open_store(settings);
    const auto row = runtime::sized_row(runtime::Place::StoreWrites, 2);
    ASSERT_EQ(store->writes->rules().places, 2u);
    ASSERT_EQ(row.share, 1u);
    const auto user = runtime::CallerKey::user(7);
    const auto request = store->for_request(user);

    // The user's share held, and its share of the queue waiting behind it.
    auto held = rt.block_on(acquire_write_permits(*request, "books/1/1.epub"));
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < row.caller_queue; ++i) runtime::spawn(rt.executor(), take_one_write(request, ended), "waiting write");
    ASSERT_TRUE(places_come_to([&] { return store->writes->waiting_of(user) == row.caller_queue; }));

    // Past it, a request is refused at once, before anything is sent to the store.
    ApiErrorKind kind = ApiErrorKind::Internal;
    std::string text;
    try {
        rt.block_on(request->delete_object("covers/1.jpg"));
    } catch (const ApiError& e) {
        kind = e.kind();
        text = e.payload();
    }
    EXPECT_EQ(kind, ApiErrorKind::TooManyRequests);
    EXPECT_EQ(text, row.caller_text);
    // A deletion's round stops at such a refusal: every removal after it would be refused too.
    DeletionRound round(*request);
    const auto removal = rt.block_on(round.remove("covers/2.jpg"));
    EXPECT_FALSE(removal.done);
    EXPECT_TRUE(round.stopped());

    // The same user's task waits in turn instead.
    runtime::spawn(rt.executor(), take_one_write(store->for_task(user), ended), "task's write");
    ASSERT_TRUE(places_come_to([&] { return store->writes->waiting_of(user) == row.caller_queue + 1; }));
    // Another user's request is served from the rest.
    const auto other = store->for_request(runtime::CallerKey::user(8));
    EXPECT_NO_THROW(rt.block_on(other->delete_if_exists("covers/3.jpg")));
    EXPECT_LE(store->writes->held_by(user), row.share);

    // Given back, the held write goes to the waiting ones in turn, each of which ends.
    held = {};
    ASSERT_TRUE(places_come_to([&] { return ended->load() == static_cast<int>(row.caller_queue) + 1; }));
    EXPECT_TRUE(places_come_to([&] { return store->writes->counts().running == 0 && store->operations->counts().running == 0; }));
    EXPECT_EQ(store->writes->counts().waiting, 0u);
}

}  // namespace
}  // namespace folioark::core::blob
