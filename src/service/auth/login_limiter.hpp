#pragma once
// Throttling of logins: after 10 failures within one fixed window of 900 s the same key is
// refused with 429 until the window has run out. The password login keys on the client alone;
// the device credentials (OPDS Basic, KOReader keys, Kobo tokens) on the client and the account
// they name (see device_login_key). The counters live in this process only and start empty at
// every start.
//
// A check takes its place in the window before it runs (reserve), and is settled once it has
// run: a failure stays counted, a pass gives the place back. Attempts in flight hold places
// too, so however many arrive at once, no more than the limit are ever checked in one window;
// a check that counted its failure only after bcrypt would let every request in flight pass.
// An attempt that finds the places held by checks still running (a reading app opening a grid
// of covers sends dozens at once, all with the right password) waits, suspended, for one of
// them to be settled, for LOGIN_PLACE_WAIT at most; one that finds the key locked by failures
// is refused at once.
//
// The key names the client. It is the connection's peer address; the forwarding headers are
// believed only when that peer is a trusted proxy: of X-Forwarded-For (all its lines, as one
// list) only the entries the trusted proxies appended; X-Real-IP only when no X-Forwarded-For
// came at all. Believing more would let one client rotate a header (or its first entry) to
// escape the limit, or lock every header-less client out together under one shared key.
//
// Every failed login and every refusal of a locked one is logged at WARN in one line form
// that fail2ban can match (see log_login_failure).

#include "service/core_names.hpp"

#include "service/auth/login_settings.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::auth {

inline constexpr std::string_view AUTH_LOG_TARGET = "folioark_api::auth";
inline constexpr std::uint32_t LOGIN_ATTEMPT_LIMIT = 10;
inline constexpr std::chrono::seconds LOGIN_ATTEMPT_WINDOW{900};
// How long an attempt waits for a place while every place is held by checks still running; it
// is then refused as a locked one is, with a Retry-After of 1.
inline constexpr std::chrono::seconds LOGIN_PLACE_WAIT{5};
inline constexpr std::string_view LOGIN_LOCKED_MESSAGE = "Too many login attempts. Please try again later.";

// The peer address of a request without the port (empty when unknown) and its forwarding
// headers as sent.
struct ClientAddress {
    std::string peer;
    // The entries of every X-Forwarded-For line, in order; none when no such line came.
    std::optional<std::vector<std::string>> forwarded_for;
    // Every X-Real-IP line.
    std::vector<std::string> real_ip;
};

// Visible ASCII and tab only: a header value with any other byte counts as absent.
bool is_visible_header_value(std::string_view value);

// The limiter key, which is also the client address the logs name. From a peer that is no
// trusted proxy: its address. From a trusted proxy:
// - with X-Forwarded-For: walking its entries from the right, the first that is not itself a
//   trusted proxy, which is the address the last trusted proxy saw. An entry that is no address
//   (a made-up text, a byte outside visible ASCII) was written by no proxy and ends the walk:
//   the farthest trusted entry before it holds, or the peer. So does a list of trusted entries
//   only, and an empty one.
// - without it: the one X-Real-IP line when it holds an address (blanks around it trimmed);
// - else the peer address.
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
    // `clock` measures the windows; `place_wait` bounds the wait for a place, on the runtime's
    // own clock.
    explicit LoginLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); },
                          std::chrono::steady_clock::duration place_wait = LOGIN_PLACE_WAIT);

    // One check's place in a key's window, taken before the check and settled after it. A
    // reservation left unsettled (the check threw, or its request went away) gives its place
    // back and counts nothing, as a login whose tokens could not be stored leaves the key as
    // it was.
    class [[nodiscard]] Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        ~Reservation();

        // Set when no place was free, and nothing may be checked: the whole seconds until the
        // key may try again (at least 1). Of a locked key, until its window runs out; of one
        // whose places stayed held by checks still running for the whole place wait, 1.
        std::optional<std::chrono::seconds> refused() const { return refused_; }

        // The check failed: it stays counted. Set when this failure locked the key: the whole
        // seconds until its window runs out.
        std::optional<std::chrono::seconds> failed();
        // The check passed, and the key's failures before it are forgotten.
        void passed();
        // The check passed, and the failures stay (a Kobo token names no account, so a good one
        // must not wipe the guesses made at others).
        void release();

    private:
        friend class LoginLimiter;
        Reservation(LoginLimiter* limiter, std::string key, std::optional<std::chrono::seconds> refused);
        LoginLimiter* limiter_;  // none once settled, moved from or refused
        std::string key_;
        std::optional<std::chrono::seconds> refused_;
    };

    // Takes a place for one check under the key. A key locked by its failures is refused at
    // once. While its failures and the checks in flight fill the limit, the attempt waits
    // (suspended, holding nothing) until one of those checks is settled and tries again, for
    // the place wait at most, and is then refused with 1 s. Forgets a run-out window first.
    runtime::Task<Reservation> reserve(std::string key);
    // The same without waiting: refused with 1 s at once when every place is held.
    Reservation try_reserve(const std::string& key);

    // Set while the key is locked by its failures: the whole seconds until its window runs out.
    // Takes no place.
    std::optional<std::chrono::seconds> locked(const std::string& key) const;
    // A credential that this process verified a short while ago and remembers is not checked
    // again, so it needs no place: it is refused only while the key is locked (see locked()),
    // and otherwise forgets the key's failures as a pass does.
    std::optional<std::chrono::seconds> remembered_pass(const std::string& key);

    // Attempts waiting for a place now.
    std::size_t waiting() const;

private:
    struct Window {
        std::uint32_t failures = 0;  // of the current window
        std::uint32_t pending = 0;   // places held by checks still running, whatever the window
        std::chrono::steady_clock::time_point start;
    };
    bool current(const Window& w) const;
    std::chrono::seconds until_end(const Window& w) const;
    enum class Outcome { Failed, Passed, Released };
    std::optional<std::chrono::seconds> settle(const std::string& key, Outcome outcome);
    // One try at a place: the reservation, or none when every place is held by checks in flight.
    std::optional<Reservation> take(const std::string& key);
    // Tries again each time a place of the key is settled, until one is taken or the key locks.
    struct Waiters;
    runtime::Task<std::optional<Reservation>> wait_for_place(std::shared_ptr<Waiters> waiters, std::string key);
    // Wakes the attempts waiting under the key, to try again.
    void wake(const std::string& key);

    // Forgets every run-out window that no check holds once as many new keys arrived since the
    // last sweep as were kept after it (4096 at least): keys that are never asked about again,
    // such as a spray of made-up names, would otherwise stay for good.
    void sweep_if_due();

    Clock clock_;
    std::chrono::steady_clock::duration place_wait_;
    std::shared_ptr<Waiters> waiters_;
    concurrent::ShardedMap<std::string, Window> attempts_;
    std::atomic<std::size_t> new_keys_{0};
    std::atomic<std::size_t> sweep_at_{4096};
};

}  // namespace folioark::service::auth
