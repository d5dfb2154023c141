/*
 * Implements Clock on the system clock and the runtime's timer, shared as one instance.
 */
#include "metadata/clock.hpp"

#include "platform/runtime/runtime.hpp"

namespace folioark::metadata {

namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t now_millis() const override {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        // Negative counts are caught before the cast, which would turn -1 into a huge number.
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
        co_await runtime::sleep_for(duration);
    }
};

}  // namespace

const Clock& system_clock() {
    // Built on first use; C++ makes this initialisation thread-safe.
    static const SystemClock clock;
    return clock;
}

}  // namespace folioark::metadata
