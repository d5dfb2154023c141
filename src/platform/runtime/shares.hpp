#pragma once
// Shares of the machine that heavy work takes a place in before it starts: child processes
// come from one small fixed pool whatever road starts them (file work has a pool of its own,
// file_work.hpp), the "child-processes" row of the places table: one caller's children hold at
// most its share, and the waiting are served in turn by caller. A place is waited for without
// holding a thread, and never granted for work whose requester is already gone.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/caller.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace folioark::runtime {

// How many child processes the server runs at once, over every road that starts one.
inline constexpr std::size_t kChildProcessPlaces = 2;
SharedPlaces& child_process_places();

// A place of the child process pool, held for the whole life of one child (started, waited
// for and reaped while it is held). The functions that start a child ask for one, so no child
// starts outside the pool.
class ChildSlot {
public:
    ChildSlot(ChildSlot&&) noexcept = default;
    ChildSlot& operator=(ChildSlot&&) noexcept = default;

private:
    friend Task<ChildSlot> take_child_slot(CancellationToken gone, CallerKey caller);
    explicit ChildSlot(SharedPlace place) : place_(std::move(place)) {}
    SharedPlace place_;
};
// A place for a child started for `caller` (the server's own work by default). A taker waits
// in turn whatever the queue holds, as it always did: a child is asked for by work whose own
// places bound it.
Task<ChildSlot> take_child_slot(CancellationToken gone = {}, CallerKey caller = CallerKey::server());

// Every child leads a process group of its own (POSIX_SPAWN_SETPGROUP with group 0), noted
// from its start until it is reaped, so that a stop ends it and whatever it started at once: a
// stop never waits for a child (a converter may run for minutes, or hang). The group is noted
// with child_started right after the spawn (a child started after the stop is killed there and
// then), and forgotten with child_reaped once waitpid has answered for its leader.
void child_started(int group);
void child_reaped(int group);
// Kills every noted group, and from then on every group noted, with SIGKILL. Called once the
// server stops; it cannot be undone.
void stop_children();
// Whether stop_children ran: a child is not started then.
bool children_stopped();

}  // namespace folioark::runtime
