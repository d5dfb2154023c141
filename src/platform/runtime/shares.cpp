#include "platform/runtime/shares.hpp"

#include "platform/runtime/places.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>

namespace folioark::runtime {

namespace {

struct Children {
    std::mutex mutex;
    std::set<int> groups;  // under `mutex`
    std::atomic<bool> stopped{false};
};

Children& children() {
    static auto* all = new Children();  // outlives the statics that may still reap at exit
    return *all;
}

}  // namespace

void child_started(int group) {
    auto& all = children();
    std::lock_guard guard(all.mutex);
    // Killed under the lock as in stop_children: a group is never signalled after its reap.
    if (all.stopped.load()) ::kill(-group, SIGKILL);
    all.groups.insert(group);
}

void child_reaped(int group) {
    auto& all = children();
    std::lock_guard guard(all.mutex);
    all.groups.erase(group);
}

void stop_children() {
    auto& all = children();
    std::lock_guard guard(all.mutex);
    all.stopped.store(true);
    for (const int group : all.groups) ::kill(-group, SIGKILL);
}

bool children_stopped() { return children().stopped.load(); }

SharedPlaces& child_process_places() {
    static const std::shared_ptr<SharedPlaces> places = make_places(Place::ChildProcesses);
    return *places;
}

Task<ChildSlot> take_child_slot(CancellationToken gone, CallerKey caller) {
    auto place = co_await child_process_places().take(std::move(caller), std::move(gone), WhenFull::Wait);
    co_return ChildSlot(std::move(place));
}

}  // namespace folioark::runtime
