#pragma once
// Waiting for a state another thread brings about, without a guessed time.

#include <chrono>
#include <functional>
#include <thread>

namespace folioark::testing {

// Whether `done()` came to hold; it is asked again and again, giving the processor away between
// asks, and false only once a bound far past any machine's need has passed.
inline bool comes_to_hold(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace folioark::testing
