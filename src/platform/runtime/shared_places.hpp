#pragma once
// A place of a shared whole that each caller holds only a share of: at most `places` are held
// at once, at most `caller_places` by one caller (runtime::CallerKey: a signed-in user, or an
// anonymous client's network) and `group_places` by the callers of one group (a network's /24
// or /48; any other caller is a group of its own). Past those, takers wait without holding a
// thread, and are served in turn by caller, never by arrival: when a place is given back it
// goes straight to the one waiter whose turn it is, the waiter of the group holding fewest,
// then of the group served longest ago, and in it of the caller holding fewest, then of the
// caller served longest ago (one caller's own waiters in their order). A group of many
// networks, each of them new to the queue, is so still one group taking its turn. So a caller holding nothing comes before one holding many, and two,
// four or eight callers keeping the places full still leave a newcomer its turn.
//
// The waiting is bounded: one caller waits at most `caller_queue_limit`, one group
// `group_queue_limit` (past them the caller is refused for itself: `caller_status`), every
// caller together `queue_limit`. When that queue is full, the group holding and waiting most,
// and in it the caller holding and waiting most, gives up its last waiter (refused 503 with
// `busy_text`) to make room: the newcomer is refused only when its own group is that one. The
// server's own work (CallerKey::server) is bounded by the whole alone and never gives up a
// waiter for others. A waiting taker whose client leaves leaves the queue.
//
// The places of the server are built from their rows in platform/runtime/places.hpp, and only
// there: a SharedPlaces is made with a PlacesKey, which the table alone (and the tests' own
// places, tests/support/tested_places.hpp) can make. A capacity built by hand does not compile.

#include "platform/runtime/caller.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace folioark::runtime {

class SharedPlaces;
struct PlaceMaker;
struct PlaceTable;
struct TestedPlaces;

// What builds a SharedPlaces: made only by the places table (places.cpp) and the tests.
class PlacesKey {
    PlacesKey() = default;
    friend struct PlaceTable;
    friend struct TestedPlaces;
};

// What a take does when the place and its queue are full: refused as the rules say, or (for a
// piece of an answer whose head has gone out, which a refusal would cut short) it waits in turn
// all the same, and is never given up to make room. Such takers must be bounded by another
// place they hold.
enum class WhenFull { Refuse, Wait };

// A place held until destroyed.
class SharedPlace {
public:
    SharedPlace() noexcept;
    SharedPlace(SharedPlace&&) noexcept;
    SharedPlace& operator=(SharedPlace&&) noexcept;
    ~SharedPlace();

    explicit operator bool() const { return held_ != nullptr; }
    // Gives the place back now.
    void release();

private:
    friend class SharedPlaces;
    friend struct PlaceMaker;
    struct Held;
    std::unique_ptr<Held> held_;
};

struct SharedPlacesRules {
    std::size_t places = 1;
    std::size_t caller_places = 1;
    std::size_t queue_limit = 0;
    std::size_t caller_queue_limit = 0;
    // The texts of the refusals: the place full (503), the caller past its share of the queue.
    std::string busy_text = "The server is busy; try again shortly";
    std::string caller_busy_text = "Too many of your requests are under way; try again shortly";
    // The share of one group of callers, and of the queue; 0: half of the whole (of the queue),
    // never less than a caller's share.
    std::size_t group_places = 0;
    std::size_t group_queue_limit = 0;
    int caller_status = 429;
};

class SharedPlaces {
public:
    SharedPlaces(const PlacesKey&, SharedPlacesRules rules);
    ~SharedPlaces();
    SharedPlaces(const SharedPlaces&) = delete;
    SharedPlaces& operator=(const SharedPlaces&) = delete;

    // A place for `caller`. Throws ServerBusy (503, or the caller's status) when refused,
    // Cancelled when `gone` is cancelled first.
    Task<SharedPlace> take(CallerKey caller, CancellationToken gone = {}, WhenFull when_full = WhenFull::Refuse);
    // The same, waiting at most `patience`: none once it has run out.
    Task<std::optional<SharedPlace>> take_within(CallerKey caller, CancellationToken gone,
                                                 std::chrono::steady_clock::duration patience,
                                                 WhenFull when_full = WhenFull::Refuse);
    // A place at once, or none (no wait, no refusal thrown).
    std::optional<SharedPlace> try_take(const CallerKey& caller);
    // Waits on the calling thread, in turn as any taker, whatever the queue holds (never
    // refused, never given up). Only for work that holds nothing a holder of this place may
    // wait for, such as a thread inflating an archive entry.
    SharedPlace take_blocking(const CallerKey& caller);

    struct Counts {
        std::size_t running = 0;
        std::size_t waiting = 0;
        // Callers with a place or a wait now.
        std::size_t callers = 0;
        // Waiters that gave up their place in the queue to a caller holding less.
        std::size_t given_up = 0;
        // Of the waiting, the threads (take_blocking).
        std::size_t threads = 0;
    };
    Counts counts() const;
    // Places held now by `caller`, and by the callers of `group` (CallerKey::group).
    std::size_t held_by(const CallerKey& caller) const;
    std::size_t held_by_group(const CallerKey& group) const;
    // Takers of `caller` waiting now, and the threads among all takers waiting (take_blocking).
    std::size_t waiting_of(const CallerKey& caller) const;
    std::size_t waiting_threads() const;
    const SharedPlacesRules& rules() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace folioark::runtime
