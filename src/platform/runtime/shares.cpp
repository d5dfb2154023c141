#include "platform/runtime/shares.hpp"

namespace folioark::runtime {

Task<Semaphore::Permit> take_place(Semaphore& places, CancellationToken gone) {
    if (gone.is_cancelled()) throw Cancelled();
    auto waiting = places.acquire();
    auto granted = co_await gone.run_until_cancelled(std::move(waiting));
    if (!granted || gone.is_cancelled()) throw Cancelled();
    co_return std::move(*granted);
}

Semaphore& child_process_places() {
    static Semaphore places(kChildProcessPlaces);
    return places;
}

Task<ChildSlot> take_child_slot(CancellationToken gone) {
    auto permit = co_await take_place(child_process_places(), std::move(gone));
    co_return ChildSlot(std::move(permit));
}

}  // namespace folioark::runtime
