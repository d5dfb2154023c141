#pragma once
// Every comparison of a secret a client sent (a password, a reading app's password, a KOReader
// key, a Kobo token or device id, a refresh token, the setup token, the metrics token) takes a
// place it holds while it runs: the login limiter's reservation is one
// (service/auth/login_limiter.hpp), and the comparisons here and beside them accept nothing
// else. A road that checks a secret therefore cannot leave the limiter out by forgetting it; it
// would have to make a place of its own on purpose.

#include <string_view>

namespace folioark::core::auth {

class SecretCheckPlace {
public:
    // Whether the place is taken and not yet settled: a refused or settled reservation may not
    // check anything.
    virtual bool holds_place() const = 0;

protected:
    SecretCheckPlace() = default;
    SecretCheckPlace(const SecretCheckPlace&) = default;
    SecretCheckPlace& operator=(const SecretCheckPlace&) = default;
    ~SecretCheckPlace() = default;
};

// Throws ApiError::Internal unless the place is held: a check without one is a fault of the
// road that runs it, never the client's.
void require_place(const SecretCheckPlace& place);

// Whether the token a client sent is the configured one. Digests of both sides are compared,
// so the time taken tells nothing of what the two share, their lengths included.
bool token_matches(const SecretCheckPlace& place, std::string_view configured, std::string_view sent);

}  // namespace folioark::core::auth
