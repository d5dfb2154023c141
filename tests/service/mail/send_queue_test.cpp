#include "service/mail/send_queue.hpp"

#include "platform/runtime/runtime.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace folioark::service::mail {
namespace {

// Sends waiting for their turns, each a task of its own; the test sees the order the turns
// were given in and ends a running send when it chooses.
class Senders {
public:
    Senders(runtime::Runtime& rt, std::shared_ptr<SendQueue> queue) : rt_(rt), queue_(std::move(queue)) {}
    ~Senders() {
        // Ending the running sends gives the waiting ones their turns, which end in turn.
        folioark::testing::comes_to_hold([&] {
            std::map<int, std::optional<SendQueue::Turn>> ending;
            {
                std::lock_guard lock(shared_->mutex);
                ending.swap(shared_->turns);
                if (shared_->done == started_ && ending.empty()) return true;
            }
            return false;
        });
    }

    int send(std::int64_t user) {
        const int id = ++started_;
        runtime::spawn(rt_.executor(), run(shared_, queue_, id, user), "sender");
        return id;
    }
    // Sends given their turn so far, in that order, as (id, user).
    std::vector<std::pair<int, std::int64_t>> served() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->order;
    }
    void finish(int id) {
        std::optional<SendQueue::Turn> turn;
        {
            std::lock_guard lock(shared_->mutex);
            turn = std::move(shared_->turns.at(id));
            shared_->turns.erase(id);
        }
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::pair<int, std::int64_t>> order;
        std::map<int, std::optional<SendQueue::Turn>> turns;
        int done = 0;
    };
    static runtime::Task<void> run(std::shared_ptr<Shared> shared, std::shared_ptr<SendQueue> queue, int id,
                                   std::int64_t user) {
        auto waiting = queue->wait_turn(user);
        auto turn = co_await std::move(waiting);
        std::lock_guard lock(shared->mutex);
        shared->order.emplace_back(id, user);
        shared->turns[id].emplace(std::move(turn));
        ++shared->done;
    }

    runtime::Runtime& rt_;
    std::shared_ptr<SendQueue> queue_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    int started_ = 0;
};

// Two users keep every place of the total; two more each have as many sends waiting as they may
// run; a newcomer's one send comes last. As places come back, each waiting user's first send
// goes before any user's second, the newcomer's among them.
TEST(SendQueue, AUsersFirstSendGoesBeforeAnotherUsersSecond) {
    runtime::Runtime rt(2);
    auto queue = std::make_shared<SendQueue>(4, 2);
    Senders senders(rt, queue);
    std::vector<int> running;
    for (const std::int64_t user : {1, 1, 2, 2}) running.push_back(senders.send(user));
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return senders.served().size() == 4; }));
    for (const std::int64_t user : {3, 3, 4, 4}) senders.send(user);
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return queue->waiting() == 4; }));
    senders.send(5);
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return queue->waiting() == 5; }));
    std::vector<std::int64_t> next;
    for (std::size_t i = 0; i < 3; ++i) {
        senders.finish(running[i]);
        ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return senders.served().size() == 5 + i; }));
        next.push_back(senders.served().back().second);
    }
    EXPECT_EQ(next, (std::vector<std::int64_t>{3, 4, 5})) << "a user's second send went before another user's first";
    EXPECT_EQ(queue->running(), 4u);
}

}  // namespace
}  // namespace folioark::service::mail
