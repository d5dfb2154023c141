#pragma once
// The one object through which the server talks to an OpenID provider: it sends every
// request to the provider, caches the discovery document (1 hour) and the key set (6 hours),
// and keeps the short-lived login states and the ids of processed logout tokens. Nothing in
// it is persisted: a restart begins with empty caches and no pending login.

#include "core/auth/oidc_records.hpp"
#include "platform/concurrent/expiring_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/places.hpp"

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::auth::oidc {

struct ProviderRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct ProviderReply {
    unsigned status = 0;
    std::string body;
};

// No reply arrived (an address that does not parse, a refused connection, the time limit);
// what() describes why, without the request's headers or body.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends one request to the provider; throws TransportError when no reply arrives.
using ProviderTransport = std::function<runtime::Task<ProviderReply>(ProviderRequest)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds DISCOVERY_CACHE_TTL{3600};
// A key the provider withdrew is trusted at most this long after it left the published set.
inline constexpr std::chrono::seconds JWKS_CACHE_TTL{300};
inline constexpr std::chrono::seconds LOGIN_STATE_TTL{300};
// A logout token's jti is remembered this long; a token is accepted only within it of its own
// `iat` (service/auth/backchannel_logout.hpp), so no replay outlives the memory of it.
inline constexpr std::chrono::seconds LOGOUT_JTI_TTL{3600};
// A key set fetched again on demand (a token under a key the cached set lacks) is fetched at
// most once in this time, however many tokens ask: anyone may post a logout token.
inline constexpr std::chrono::seconds JWKS_REFETCH_INTERVAL{30};
// A key set younger than this is not fetched again on demand: a token the set just fetched
// cannot verify is not signed by a key the provider publishes. An older set is, once per
// JWKS_REFETCH_INTERVAL, so a provider that rotates its key just after a fetch is believed at
// the first sign-in under the new key.
inline constexpr std::chrono::seconds JWKS_REFETCH_MIN_AGE{5};
// Login states live at once ("oidc-login-states" of the places table): each is made by an
// anonymous call. Past this a caller's new state pushes out the oldest state of the group of
// callers holding the most (the server's own states, made for no caller, are answered 503 with
// LOGIN_STATES_FULL_MESSAGE instead).
inline const std::size_t LOGIN_STATE_LIMIT = runtime::place_row(runtime::Place::OidcLoginStates).whole;
inline constexpr std::string_view LOGIN_STATES_FULL_MESSAGE =
    "Too many sign-ins are under way at once; try again in a few minutes";
// Login states one caller (its network: runtime::CallerKey) may hold at once; past it that
// caller alone is answered 429 (LOGIN_STATES_CALLER_FULL_MESSAGE) until its own are taken or
// expire, and the others' sign-ins go on.
inline const std::size_t LOGIN_STATE_CALLER_LIMIT = runtime::place_row(runtime::Place::OidcLoginStates).share;
// Login states the callers of one group (an IPv6 /48, an IPv4 /24) may hold at once; past it
// they are answered as a caller past its share is.
inline const std::size_t LOGIN_STATE_GROUP_LIMIT = runtime::place_row(runtime::Place::OidcLoginStates).group_share;
inline const std::string_view LOGIN_STATES_CALLER_FULL_MESSAGE =
    runtime::place_row(runtime::Place::OidcLoginStates).caller_text;
// Logout-token ids remembered at once (each needs a token the provider signed).
inline constexpr std::size_t LOGOUT_JTI_LIMIT = 100000;

class OidcService {
public:
    explicit OidcService(ProviderTransport transport,
                         MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });
    // The service with its own HTTP client: User-Agent "FolioArk/1.0", 10 seconds for each
    // whole request. `allow_connect` judges every address the client is about to connect to,
    // redirect targets included (the server's address policy); a refused one fails the
    // request with "URL resolves to a private/internal address". Without it redirects are
    // not followed. Throws ApiError::Internal
    // "Failed to build HTTP client".
    static std::shared_ptr<OidcService> create(std::function<bool(const ::sockaddr&)> allow_connect = {});

    OidcService(const OidcService&) = delete;
    OidcService& operator=(const OidcService&) = delete;

    // The provider's discovery document for `issuer` (trailing slashes ignored). The cache is
    // one slot: within an hour another issuer still gets the cached document. Throws
    // ApiError::Internal "OIDC discovery failed: {}" / "OIDC discovery parse failed: {}".
    runtime::Task<DiscoveryDocument> discover(std::string issuer);

    // The keys at `jwks_uri`, cached six hours in one slot. Throws ApiError::Internal
    // "JWKS fetch failed: {}" / "JWKS parse failed: {}".
    runtime::Task<std::vector<JwkKey>> fetch_jwks(std::string jwks_uri);
    // The keys at `jwks_uri` fetched anew, for a token the cached set cannot verify (a provider
    // that changed its key): the cached set instead while it is younger than
    // JWKS_REFETCH_MIN_AGE or another fetch of this kind began within JWKS_REFETCH_INTERVAL.
    // Fails as fetch_jwks.
    runtime::Task<std::vector<JwkKey>> refetch_jwks(std::string jwks_uri);

    // A new 43-character base64url state for `caller` (its caller key), remembered 300
    // seconds; older states are purged. Throws runtime::ServerBusy (429,
    // LOGIN_STATES_CALLER_FULL_MESSAGE) while the caller holds LOGIN_STATE_CALLER_LIMIT live
    // states or its group LOGIN_STATE_GROUP_LIMIT. While LOGIN_STATE_LIMIT states live, the new
    // one pushes out the oldest of the group holding the most; a state for no caller is refused
    // then (503, LOGIN_STATES_FULL_MESSAGE).
    std::string create_login_state(std::optional<runtime::CallerKey> caller = std::nullopt);
    // Login states remembered now.
    std::size_t login_states() const { return login_states_.size(); }

    // Consumes a state. Throws ApiError::BadRequest "Invalid OIDC state parameter" or
    // "OIDC state has expired".
    void take_login_state(std::string_view state);

    // Records the `jti` of an accepted logout token: false when it is already recorded (a
    // replay), in one atomic step. Entries an hour old or older are dropped afterwards.
    // Throws runtime::ServerBusy (503) while LOGOUT_JTI_LIMIT are remembered.
    bool record_logout_jti(const std::string& jti);

    // Sends a request with the provider client (token and userinfo requests of the login).
    runtime::Task<ProviderReply> send(ProviderRequest request);

private:
    using Instant = std::chrono::steady_clock::time_point;
    std::chrono::steady_clock::duration age(Instant since) const;

    ProviderTransport transport_;
    MonotonicClock clock_;
    runtime::Task<std::vector<JwkKey>> fetch_jwks_now(std::string jwks_uri);

    concurrent::ExpiringSet<std::string> login_states_{LOGIN_STATE_TTL, LOGIN_STATE_LIMIT, LOGIN_STATE_CALLER_LIMIT,
                                                        LOGIN_STATE_GROUP_LIMIT};
    concurrent::ExpiringSet<std::string> used_logout_jtis_{LOGOUT_JTI_TTL, LOGOUT_JTI_LIMIT};
    mutable std::shared_mutex discovery_mutex_;
    std::optional<std::pair<DiscoveryDocument, Instant>> discovery_cache_;
    mutable std::shared_mutex jwks_mutex_;
    std::optional<std::pair<std::vector<JwkKey>, Instant>> jwks_cache_;
    std::optional<Instant> last_refetch_;
};

inline void take_login_state(OidcService& service, std::string_view state) { service.take_login_state(state); }

// Whether `url` may be requested from the provider: an absolute http or https address.
// Other schemes (file:, gopher: ...) would let a hostile discovery document reach local
// resources through the client.
std::optional<std::string> provider_url_problem(std::string_view url);

}  // namespace folioark::core::auth::oidc
