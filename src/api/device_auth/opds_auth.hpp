#pragma once
// OPDS Basic authentication: the OPDS catalogue and the Komga-compatible API authenticate
// their readers with the name and password of an OPDS account (not the user's own login).
//
// Every request would otherwise pay a full bcrypt check, and a feed page with dozens of
// thumbnails would cost seconds of CPU; so successful checks are remembered for a few minutes,
// keyed by the account id and a SHA-256 of the stored hash with the supplied password. A new
// password or a deleted account never matches an old entry; the owner's OPDS right is checked
// on every request.

#include "api/app/route.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace folioark::api::opds_auth {

// What the OPDS and Komga handlers know of the account that authenticated the request.
struct OpdsAuthUser {
    std::int64_t user_id = 0;       // the owning user; the request runs as this user
    std::int64_t opds_user_id = 0;  // the account
    std::string sort_order;         // "RECENT" when the account has none
};

// Remembered successful bcrypt checks. Safe to share between requests.
class OpdsCredentialCache {
public:
    using Clock = std::chrono::steady_clock;
    explicit OpdsCredentialCache(Clock::duration ttl = std::chrono::minutes(5), std::size_t capacity = 1024);

    // The cache key of a check: the account id and the digest of hash and password.
    static std::string key_of(std::int64_t account_id, std::string_view password_hash, std::string_view password);
    bool holds(const std::string& key, Clock::time_point now = Clock::now());
    void remember(std::string key, Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    Clock::duration ttl_;
    std::size_t capacity_;
    std::unordered_map<std::string, Clock::time_point> expiry_;
};

// The resolver of Access::opds_user(): 401 for a missing, malformed or wrong credential (JSON
// error body, no challenge), 403 "OPDS access not permitted" without the owner's OPDS right.
// Leaves the OpdsAuthUser in the request context.
CallerResolver opds_user_resolver(std::shared_ptr<OpdsCredentialCache> cache);

// The account of a request that passed the resolver. Throws ApiError Internal otherwise.
const OpdsAuthUser& opds_auth_user(const http::Request& req);

}  // namespace folioark::api::opds_auth
