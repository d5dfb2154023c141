#pragma once
// A place of a shared whole that each caller holds only a share of: at most `places` are held
// at once, at most `caller_places` by one caller (the caller key: a signed-in user, or an
// anonymous client's network, service/auth/caller_key.hpp); past those, takers wait in a queue
// of at most `queue_limit` (`caller_queue_limit` of one caller) without holding a thread, and
// past the queue they are refused at once: 503 with the whole's text when the queue is full,
// 429 with the caller's text when the caller's share of it is. So one caller filling its share
// leaves the rest of the places, and the rest of the queue, to the others. A waiting taker
// whose client leaves leaves the queue.
//
// A caller's group (platform/http/caller_network.hpp: an anonymous network's /48 or /24; a
// signed-in user is its own group) holds at most `group_places` and waits at most
// `group_queue_limit`, half of the whole and of the queue unless said otherwise: one client
// drawing on many networks of its group still leaves the other half. Past its group's share a
// caller gets the caller's refusal (429).
//
// The places of the server are declared, with their wholes and shares, in
// platform/runtime/places.hpp.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace folioark::runtime {

class SharedPlaces;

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
    struct Held;
    std::unique_ptr<Held> held_;
};

struct SharedPlacesRules {
    std::size_t places = 1;
    std::size_t caller_places = 1;
    std::size_t queue_limit = 0;
    std::size_t caller_queue_limit = 0;
    // The texts of the refusals: the whole's queue full (503), the caller's share of it (429).
    std::string busy_text = "The server is busy; try again shortly";
    std::string caller_busy_text = "Too many of your requests are under way; try again shortly";
    // The share of one group of callers; 0: half of the whole (of the queue), never less than
    // a caller's share.
    std::size_t group_places = 0;
    std::size_t group_queue_limit = 0;
};

// The share of a group by default: half of `whole`, never less than `caller_share`.
constexpr std::size_t group_share(std::size_t whole, std::size_t caller_share) {
    return whole / 2 > caller_share ? whole / 2 : caller_share;
}

class SharedPlaces {
public:
    explicit SharedPlaces(SharedPlacesRules rules);
    SharedPlaces(std::size_t places, std::size_t caller_places, std::size_t queue_limit, std::size_t caller_queue_limit);
    ~SharedPlaces();
    SharedPlaces(const SharedPlaces&) = delete;
    SharedPlaces& operator=(const SharedPlaces&) = delete;

    // A place for `caller`. Throws ServerBusy (503 or 429) when the queue has no room,
    // Cancelled when `gone` is cancelled first.
    Task<SharedPlace> take(std::string caller, CancellationToken gone = {});
    // The same, waiting at most `patience`: none once it has run out.
    Task<std::optional<SharedPlace>> take_within(std::string caller, CancellationToken gone,
                                                 std::chrono::steady_clock::duration patience);
    // A place at once, or none (no wait, no refusal thrown).
    std::optional<SharedPlace> try_take(const std::string& caller);
    // A place for a taker whose room in the queue another place holds for it (a streamed
    // answer's claim on the pages it reads while it is sent): it waits in `caller`'s share like
    // any taker, but is never refused for a full queue. Throws Cancelled when `gone` is
    // cancelled first. The queue then holds at most as many more waiters as there are claims.
    Task<SharedPlace> take_reserved(std::string caller, CancellationToken gone = {});

    struct Counts {
        std::size_t running = 0;
        std::size_t waiting = 0;
        // Callers with a place or a wait now.
        std::size_t callers = 0;
    };
    Counts counts() const;
    // Places held now by `caller`.
    std::size_t held_by(const std::string& caller) const;
    // Places held now by the callers of `group` (http::caller_group).
    std::size_t held_by_group(const std::string& group) const;
    const SharedPlacesRules& rules() const;

    struct State;

private:
    // What a wait came to; the refusal is thrown by take() once the race with the client's
    // leaving is over.
    struct Outcome {
        SharedPlace place;
        int refused = 0;  // the status, when refused
        bool cancelled = false;
    };
    static Task<Outcome> wait_for_place(std::shared_ptr<State> state, std::string caller, bool reserved = false);
    std::shared_ptr<State> state_;
};

}  // namespace folioark::runtime
