#pragma once
// The resolvers of the device-credential routes (OPDS Basic, KOReader headers, Kobo token),
// as the application state registers them.

#include "api/app/route.hpp"

namespace folioark::api::device_auth {

// All three resolvers; the OPDS one with a fresh cache of successful checks.
DeviceCredentials device_credentials();

}  // namespace folioark::api::device_auth
