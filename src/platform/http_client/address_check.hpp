#pragma once
// A judgement of a socket address a client is about to reach: true lets it through. Kept apart
// from the client so that settings which carry one need not include the client.

#include <functional>

struct sockaddr;

namespace folioark::http_client {

using AddressCheck = std::function<bool(const ::sockaddr& address)>;

}  // namespace folioark::http_client
