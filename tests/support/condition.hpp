#pragma once
// Waiting for a state another thread brings about, without a guessed time.

#include <chrono>
#include <functional>
#include <thread>

namespace folioark::testing {

// Whether `done()` came to hold; it is asked again and again, and false only once a bound far
// past any machine's need has passed. For its first millisecond the waiter only gives the
// processor away between asks; after that it sleeps a tenth of a millisecond between them, so
// that a wait of seconds costs next to nothing rather than a core spinning on it.
inline bool comes_to_hold(const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + std::chrono::minutes(2);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now > give_up) return false;
        if (now - start < std::chrono::milliseconds(1)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return true;
}

}  // namespace folioark::testing
