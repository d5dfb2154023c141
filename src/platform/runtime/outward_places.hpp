#pragma once
// The one bound on outward work: every request that makes the server call out (a provider's
// search or fetch, a cover search, a sign-in at the OpenID provider, a push, a forwarded Kobo
// store call) holds a place while it runs. The server holds at most kOutwardPlaces at once, a
// caller at most kOutwardCallerPlaces of them; past those, requests wait in a queue of at most
// kOutwardQueueLimit (kOutwardCallerQueueLimit of one caller) without holding a thread, and
// past the queue they are refused at once: 503 when the server's queue is full, 429 when the
// caller's share of it is. The networks of one group (an IPv6 /48, an IPv4 /24) hold together
// at most half of the places and of the queue (SharedPlaces). A waiting request whose client
// leaves leaves the queue.
//
// The transfers themselves run on the HTTP client's one transfer thread, so the threads and
// sockets of outward work stay bounded by these places, whatever the number of requests.

#include "platform/runtime/shared_places.hpp"

#include <cstddef>

namespace folioark::runtime {

inline constexpr std::size_t kOutwardPlaces = 16;
inline constexpr std::size_t kOutwardCallerPlaces = 4;
inline constexpr std::size_t kOutwardQueueLimit = 64;
inline constexpr std::size_t kOutwardCallerQueueLimit = 8;

inline constexpr const char* kOutwardBusyText = "Too many outside requests are under way; try again shortly";
inline constexpr const char* kOutwardCallerBusyText = "Too many of your outside requests are under way; try again shortly";

using OutwardPlaces = SharedPlaces;
using OutwardPlace = SharedPlace;

// The server's outward places, sized by the constants above.
OutwardPlaces& outward_places();

}  // namespace folioark::runtime
