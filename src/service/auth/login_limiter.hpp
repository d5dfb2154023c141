#pragma once
// Throttling of logins: after 10 failures within one fixed window of 900 s the same key is
// refused with 429 until the window has run out. The password login keys on the client alone;
// the device credentials (OPDS Basic, KOReader keys, Kobo tokens) on the client and the account
// they name (see device_login_key). The counters live in this process only and start empty at
// every start.
//
// The key names the client. It is the connection's peer address; the forwarding headers
// (X-Forwarded-For, then X-Real-IP) are believed only when that peer is a trusted proxy, and
// of X-Forwarded-For only the entries the trusted proxies appended. Believing more would let
// one client rotate the header (or its first entry) to escape the limit, or lock every
// header-less client out together under one shared key.
//
// Every failed login and every refusal of a locked one is logged at WARN in one line form
// that fail2ban can match (see log_login_failure).

#include "service/core_names.hpp"

#include "service/auth/login_settings.hpp"
#include "platform/concurrent/sharded_map.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::auth {

inline constexpr std::string_view AUTH_LOG_TARGET = "folioark_api::auth";
inline constexpr std::uint32_t LOGIN_ATTEMPT_LIMIT = 10;
inline constexpr std::chrono::seconds LOGIN_ATTEMPT_WINDOW{900};
inline constexpr std::string_view LOGIN_LOCKED_MESSAGE = "Too many login attempts. Please try again later.";

// The forwarding headers of a request as sent (first occurrence), and its peer address
// without the port (empty when unknown).
struct ClientAddress {
    std::string peer;
    std::optional<std::string> forwarded_for;
    std::optional<std::string> real_ip;
};

// Visible ASCII and tab only: a header value with any other byte counts as absent.
bool is_visible_header_value(std::string_view value);

// The limiter key, which is also the client address the logs name. From a trusted proxy: the
// right-most comma-separated entry of X-Forwarded-For (trimmed) that is not itself a trusted
// proxy, which is the address the last trusted proxy saw (the left-most entry when all are
// trusted); else the whole X-Real-IP; else the peer address. From any other peer: its address.
// A request with no known peer address is keyed "unknown".
std::string client_key(const ClientAddress& client, const TrustedProxies& trusted);

// The limiter key of a device credential check: the kind of credential ("opds", "koreader",
// "kobo"), the client's key (client_key) and the account name the credential gave (empty for
// one that names none, a Kobo token). Keys of this form never equal a password login's key, so
// guesses at a reading app's password do not lock its owner's web login, and each name is
// counted apart. The name is keyed as sent, whether or not an account has it, so a lock tells
// nothing about which names exist; it is kept as a digest, so a long name costs no memory.
std::string device_login_key(std::string_view kind, std::string_view client, std::string_view account_name);

// Why a login was refused, as the log line names it.
enum class LoginFailure {
    BadCredentials,  // unknown account or wrong secret, counted
    LockedOut,       // the same, and this failure reached the limit: the client is locked now
    Locked,          // refused unheard while the client is locked
};

// The one WARN line of a failed login, with the target AUTH_LOG_TARGET:
//   folioark_api::auth: Login failed client=203.0.113.5 account=alice kind=password reason=bad-credentials
// The client comes first and the account name (chosen by the caller, cut to 128 bytes, quoted
// when it holds blanks) after it, so a pattern anchored on "Login failed client=" cannot be
// steered by the name. `retry_after` is added for LockedOut and Locked.
void log_login_failure(std::string_view kind, std::string_view client, std::string_view account, LoginFailure reason,
                       std::chrono::seconds retry_after = {});

class LoginLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit LoginLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

    // Throws ApiError::TooManyRequests "Too many login attempts. Please try again later."
    // (with its Retry-After) while the key has 10 or more failures in its current window;
    // forgets a run-out window.
    void check_login_throttle(const std::string& key);
    // The same test without the throw, for protocols that answer a lock in a form of their own.
    bool locked(const std::string& key);
    // While the key is locked, the whole seconds until its window runs out (at least 1).
    std::optional<std::chrono::seconds> retry_after(const std::string& key);
    // Counts one failure; true when this one reached the limit (the key is locked from now).
    bool record_failed_login(const std::string& key);
    void clear_failed_logins(const std::string& key);

private:
    struct Window {
        std::uint32_t count = 0;
        std::chrono::steady_clock::time_point start;
    };
    bool current(const Window& w) const;

    // Forgets every run-out window once as many new keys arrived since the last sweep as were
    // kept after it (4096 at least): keys that are never asked about again, such as a spray of
    // made-up names, would otherwise stay for good.
    void sweep_if_due();

    Clock clock_;
    concurrent::ShardedMap<std::string, Window> attempts_;
    std::atomic<std::size_t> new_keys_{0};
    std::atomic<std::size_t> sweep_at_{4096};
};

}  // namespace folioark::service::auth
