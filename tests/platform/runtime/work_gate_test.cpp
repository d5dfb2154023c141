#include "platform/runtime/work_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace folioark::runtime {
namespace {

using namespace std::chrono_literals;

// Twelve threads asking at once: never more at work than the gate has places, and all of them
// get through.
TEST(WorkGate, HoldsNoMoreWorkThanItsPlaces) {
    WorkGate gate(3);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            WorkGate::Slot slot(gate);
            slot.note_bytes(1 << 20);
            std::this_thread::sleep_for(20ms);
            ++done;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 12);
    EXPECT_EQ(gate.peak(), 3u);
    EXPECT_EQ(gate.in_use(), 0u);
}

// Work that enters the gate again from inside (a whole-entry read inside a piece read) must not
// wait for the place it holds itself.
TEST(WorkGate, ANestedEntryDoesNotWaitForItself) {
    WorkGate gate(1);
    std::thread t([&] {
        WorkGate::Slot outer(gate);
        WorkGate::Slot inner(gate);
        EXPECT_EQ(gate.in_use(), 1u);
    });
    t.join();
    EXPECT_EQ(gate.in_use(), 0u);
    WorkGate::Slot again(gate);
    EXPECT_EQ(gate.in_use(), 1u);
}

}  // namespace
}  // namespace folioark::runtime
