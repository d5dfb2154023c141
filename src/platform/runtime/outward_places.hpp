#pragma once
// The one bound on outward work: every request that makes the server call out (a provider's
// search or fetch, a cover search, a sign-in at the OpenID provider, a push, a forwarded Kobo
// store call) holds a place while it runs. The server holds at most kOutwardPlaces at once, a
// caller at most kOutwardCallerPlaces of them; past those, requests wait in a queue of at most
// kOutwardQueueLimit (kOutwardCallerQueueLimit of one caller) without holding a thread, and
// past the queue they are refused at once: 503 when the server's queue is full, 429 when the
// caller's share of it is. A waiting request whose client leaves leaves the queue.
//
// The transfers themselves run on the HTTP client's one transfer thread, so the threads and
// sockets of outward work stay bounded by these places, whatever the number of requests.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace folioark::runtime {

inline constexpr std::size_t kOutwardPlaces = 16;
inline constexpr std::size_t kOutwardCallerPlaces = 4;
inline constexpr std::size_t kOutwardQueueLimit = 64;
inline constexpr std::size_t kOutwardCallerQueueLimit = 8;

inline constexpr const char* kOutwardBusyText = "Too many outside requests are under way; try again shortly";
inline constexpr const char* kOutwardCallerBusyText = "Too many of your outside requests are under way; try again shortly";

class OutwardPlaces;

// A place held until destroyed.
class OutwardPlace {
public:
    OutwardPlace() = default;
    OutwardPlace(OutwardPlace&&) noexcept;
    OutwardPlace& operator=(OutwardPlace&&) noexcept;
    ~OutwardPlace();

private:
    friend class OutwardPlaces;
    struct Held;
    std::unique_ptr<Held> held_;
};

class OutwardPlaces {
public:
    OutwardPlaces(std::size_t places, std::size_t caller_places, std::size_t queue_limit, std::size_t caller_queue_limit);
    ~OutwardPlaces();
    OutwardPlaces(const OutwardPlaces&) = delete;
    OutwardPlaces& operator=(const OutwardPlaces&) = delete;

    // A place for `caller` (a user, or the address of an anonymous client). Throws ServerBusy
    // (503 or 429) when the queue has no room, Cancelled when `gone` is cancelled first.
    Task<OutwardPlace> take(std::string caller, CancellationToken gone = {});

    struct Counts {
        std::size_t running = 0;
        std::size_t waiting = 0;
        // Callers with a place or a wait now.
        std::size_t callers = 0;
    };
    Counts counts() const;

    struct State;

private:
    // What a wait came to; the refusal is thrown by take() once the race with the client's
    // leaving is over.
    struct Outcome {
        OutwardPlace place;
        int refused = 0;  // the status, when refused
        bool cancelled = false;
    };
    static Task<Outcome> wait_for_place(std::shared_ptr<State> state, std::string caller);
    std::shared_ptr<State> state_;
};

// The server's outward places, sized by the constants above.
OutwardPlaces& outward_places();

}  // namespace folioark::runtime
