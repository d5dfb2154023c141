#pragma once
// The one bound on outward work: every request that makes the server call out (a provider's
// search or fetch, a cover search, a sign-in at the OpenID provider, a push, a forwarded Kobo
// store call) holds a place while it runs. The places are the "outward-places" row of the
// places table (places.hpp): a whole, a caller's and a group's share of it, a bounded queue
// served in turn by caller, and the refusals past them. A waiting request whose client leaves
// leaves the queue.
//
// The transfers themselves run on the HTTP client's one transfer thread, so the threads and
// sockets of outward work stay bounded by these places, whatever the number of requests.

#include "platform/runtime/shared_places.hpp"

namespace folioark::runtime {

using OutwardPlaces = SharedPlaces;
using OutwardPlace = SharedPlace;

// The server's outward places, built from their row.
OutwardPlaces& outward_places();

}  // namespace folioark::runtime
