#pragma once
// Throttling of the checks of secrets a client sends: after too many failures within one fixed
// window of 900 s the client is refused with 429 until the window has run out. Every such check
// is of one kind (secret_kinds, below), and each kind keeps one window per client network and
// one per the network's group, in which the failures are also told apart by the account the
// client named. The client's network (runtime::CallerKey: an IPv4 address, or the /64 of an
// IPv6 one, every spelling of one IPv4 address folded into it) fails at most 10 times:
// - a password (the login, the current password of a password change) counts by client: ten
//   wrong ones lock the client, whichever accounts they named, and a check that passes forgets
//   the failures of its own account only, so that an account of one's own cannot be used to
//   wipe the guesses made at another;
// - a reading app's password and a KOReader key count by client and account name: each name
//   locks alone, and a client that has failed on as many names as LOGIN_ACCOUNTS_PER_CLIENT is
//   refused any other name for the rest of the window;
// - a secret that names no account (a Kobo token or device id, a refresh token, the setup
//   token, the metrics token) counts by client, and a right one forgets nothing, since anyone
//   holding one could otherwise reset the count between guesses.
// The networks of one group (an IPv6 /48, an IPv4 /24), which one guesser is as likely to hold
// whole, fail together at most LOGIN_GROUP_ACCOUNT_LIMIT times on one account and
// LOGIN_GROUP_ATTEMPT_LIMIT times in all, whatever the kind counts by: so a /48 cannot guess an
// account without bound by moving from /64 to /64, while a right password from another group
// still passes. One network's failures count toward its group at most up to half of each of
// those bounds (past it they count in its own window alone), so a network alone never locks its
// group: its neighbours keep signing in. A locked group refuses its networks as a locked
// network does.
// One account name (of the kinds that name one) fails at most LOGIN_ACCOUNT_LIMIT times in a
// window across every network. Past it, the networks the account has not signed in from are
// refused that name for the rest of the window, while a network where it passed a check within
// the refresh token's life (LOGIN_KNOWN_NETWORK_LIFE, the last LOGIN_KNOWN_NETWORKS of them)
// keeps its own window and the group's: strangers holding many groups cannot guess an account
// without bound, nor lock its owner out. A pass does not forget the account's window, or each
// sign-in of the owner would give the strangers their guesses again.
// So a window holds a bounded number of account counts, and what the limiter keeps is two
// windows per kind and client network, and one per name it failed on, whatever names the
// clients make up. Windows run out
// 901 s after their first failure and are swept in bulk (sweep_if_due). However many addresses
// a client has, no more than LOGIN_WINDOWS_MAX windows are kept: past it the window made first
// is forgotten (admit). Refusing new windows instead would lock out every client that has none
// yet, while an attacker who holds that many addresses has that many windows of guesses anyway.
// An account name's window at its bound is spared while fewer than twice LOGIN_WINDOWS_MAX are
// kept, as it alone bounds the guesses of many groups at one account: a flood of made-up names
// (a failure each) pushes out its own windows, not that lock (a hundred failures).
// The counters live in this process only and start empty at every start; the networks accounts
// signed in from are told as they are remembered (on_remembered) and given back at the next
// start (remember_known), through the catalogue (service/auth/known_networks.hpp).
//
// A check takes its place in both windows before it runs (reserve), and is settled once it has
// run: a failure stays counted, a pass gives the place back. Attempts in flight hold places
// too, so however many arrive at once, no more than the limits are ever checked in one window;
// a check that counted its failure only after bcrypt would let every request in flight pass.
// An attempt that finds the places held by checks still running (a reading app opening a grid
// of covers sends dozens at once, all with the right password) waits, suspended, for one of
// them to be settled, for LOGIN_PLACE_WAIT at most; one that finds the key locked by failures
// is refused at once. Then it takes a place among the checks running at once (the
// "secret-checks" row of the places table), served in turn by network. An attempt that finds
// no place in time is refused as busy (503, LOGIN_BUSY_MESSAGE), never as locked: it is not
// counted, and not logged as a failed login, so a fail2ban filter never bans a victim of the
// others' load. The reservation is also what the comparisons of secrets demand
// (core/auth/secret_check.hpp): nothing checks a secret without a place.
//
// The client is the connection's peer address; the forwarding headers are believed only when
// that peer is a trusted proxy: of X-Forwarded-For (all its lines, as one list) only the entries
// the trusted proxies appended; X-Real-IP only when no X-Forwarded-For came at all. Believing
// more would let one client rotate a header (or its first entry) to escape the limit, or lock
// every header-less client out together under one shared key. The log lines name the address
// itself.
//
// Every failure is logged at WARN in one line form that fail2ban can match (see
// log_login_failure); the refusals of a locked client are logged in that form too, its first
// one and then at most one line a minute for each window that locks, with the refusals since the
// last line, so that a client hammering while locked cannot fill the disk: a network's own lock
// has its line, and the networks a group's or an account's lock refuses share that lock's, as
// they cost the guesser no failure each.

#include "service/core_names.hpp"

#include "core/auth/secret_check.hpp"
#include "service/auth/caller_key.hpp"
#include "service/auth/login_settings.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <algorithm>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace folioark::service::auth {

inline constexpr std::string_view AUTH_LOG_TARGET = "folioark_api::auth";
// The failures one network may have in a window (of one account, for the kinds counted by
// account).
inline constexpr std::uint32_t LOGIN_ATTEMPT_LIMIT = 10;
// The failures the networks of one group may have in a window on one account, and in all.
inline constexpr std::uint32_t LOGIN_GROUP_ACCOUNT_LIMIT = 20;
inline constexpr std::uint32_t LOGIN_GROUP_ATTEMPT_LIMIT = 50;
inline constexpr std::chrono::seconds LOGIN_ATTEMPT_WINDOW{900};
// The account names one client may fail on in a window, for the kinds that count by account.
inline constexpr std::size_t LOGIN_ACCOUNTS_PER_CLIENT = 10;
// The failures one account name may have in a window across every network (of the kinds that
// name an account), past which the networks it has not signed in from are refused it.
inline constexpr std::uint32_t LOGIN_ACCOUNT_LIMIT = 100;
// The networks an account passed a check from that keep their own window past the account's
// bound: the latest of them, each for a refresh token's life after its last pass.
inline constexpr std::size_t LOGIN_KNOWN_NETWORKS = 16;
inline constexpr std::chrono::seconds LOGIN_KNOWN_NETWORK_LIFE{30 * 24 * 3600};
// The lines of a locked client's refusals: one a minute at most for each kind and network.
inline constexpr std::chrono::seconds LOGIN_LOCKED_LOG_EVERY{60};
// How long an attempt waits for a place while every place is held by checks still running; it
// is then refused as busy, with a Retry-After of 1.
inline constexpr std::chrono::seconds LOGIN_PLACE_WAIT{5};
// The windows kept at most over all kinds and clients ("login-windows" of the places table);
// windows whose checks are still running are never forgotten, so their number (bounded by the
// requests in flight) may go past it.
inline const std::size_t LOGIN_WINDOWS_MAX = runtime::place_row(runtime::Place::LoginWindows).whole;
// The checks of secrets that run at once (each a bcrypt or a digest on the blocking pool), over
// every kind and client: the "secret-checks" row of the places table (as many as the
// processors, 2 to 16, a network's and a group's share of them, the attempts that may wait),
// so that guesses cannot take every thread and core a right password needs.
std::size_t login_check_places();
inline constexpr std::string_view LOGIN_LOCKED_MESSAGE = "Too many login attempts. Please try again later.";
// The refusal of an attempt that found no place in time: the server is busy, the client is not
// at fault and may try again at once.
inline const std::string_view LOGIN_BUSY_MESSAGE = runtime::place_row(runtime::Place::SecretChecks).busy_text;

// The kinds of secret a client sends, each with its roads. Every check of one takes a place
// under its kind, its client and the account it names.
enum class SecretKind {
    Password,  // POST /api/v1/auth/login; PUT /api/v1/users/change-password (currentPassword)
    Opds,      // HTTP Basic of the OPDS catalogue and the Komga-compatible API
    Koreader,  // x-auth-user and x-auth-key of the KOReader sync routes
    Kobo,      // the device token in the path of the Kobo routes
    KoboDevice,  // x-kobo-deviceid of the reading-services annotation upload, which carries no token
    Refresh,   // refreshToken of POST /api/v1/auth/refresh
    Setup,     // X-Setup-Token of POST /api/v1/setup, when a setup token is configured
    Metrics,   // the METRICS_TOKEN bearer of GET /metrics, when one is set
};

// How a kind counts its failures (see the top of this file).
enum class CountedBy {
    Client,            // all of a client's failures together; a pass forgets its account's
    ClientAndAccount,  // each account name apart, within a bound of names per client
    ClientOnly,        // no account: all together, and a pass forgets nothing
};

struct SecretKindInfo {
    SecretKind kind;
    // As the log line gives it ("kind=").
    std::string_view name;
    CountedBy counted_by;
};

// Every kind of secret check, in declaration order.
inline constexpr std::array<SecretKindInfo, 8> secret_kinds{{
    {SecretKind::Password, "password", CountedBy::Client},
    {SecretKind::Opds, "opds", CountedBy::ClientAndAccount},
    {SecretKind::Koreader, "koreader", CountedBy::ClientAndAccount},
    {SecretKind::Kobo, "kobo", CountedBy::ClientOnly},
    {SecretKind::KoboDevice, "kobo-device", CountedBy::ClientOnly},
    {SecretKind::Refresh, "refresh", CountedBy::ClientOnly},
    {SecretKind::Setup, "setup", CountedBy::ClientOnly},
    {SecretKind::Metrics, "metrics", CountedBy::ClientOnly},
}};

const SecretKindInfo& secret_kind_info(SecretKind kind);

// An attempt refused before its check: locked by failures (429, LOGIN_LOCKED_MESSAGE, logged
// as a failed login), or busy (503, LOGIN_BUSY_MESSAGE, logged apart), with the whole seconds
// after which it may try again.
struct LoginRefusal {
    bool busy = false;
    std::chrono::seconds retry_after{1};
    int status() const { return busy ? 503 : 429; }
    std::string_view text() const { return busy ? LOGIN_BUSY_MESSAGE : LOGIN_LOCKED_MESSAGE; }
};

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
// steered by the name. `retry_after` is added for LockedOut and Locked, and for Locked the
// refusals the line stands for (`refused`, this one included), as these are logged at most once
// a minute.
void log_login_failure(std::string_view kind, std::string_view client, std::string_view account, LoginFailure reason,
                       std::chrono::seconds retry_after = {}, std::int64_t refused = 1);

class LoginLimiter {
    struct Scope;

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `clock` measures the windows; `place_wait` bounds the wait for a place, on the runtime's
    // own clock; `max_windows` is the windows kept at most. The checks that run at once are
    // built from their row of the places table; `check_places` sizes them otherwise (0: as
    // the row says).
    explicit LoginLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); },
                          std::chrono::steady_clock::duration place_wait = LOGIN_PLACE_WAIT,
                          std::size_t max_windows = LOGIN_WINDOWS_MAX, std::size_t check_places = 0);

    // Who is checked: the kind of secret, the client (client_key) and the account name the
    // secret came with, as sent, whether or not an account has it ("" for a kind that names
    // none). The name is kept only as a digest, so a long one costs nothing.
    struct Attempt {
        SecretKind kind;
        std::string client;
        std::string account;
    };
    // The first bytes of the name's digest: enough that two names never share a count by chance.
    using AccountTag = std::array<char, 16>;

    // One check's place in a client's window, taken before the check and settled after it. A
    // reservation left unsettled (the check threw, or its request went away) gives its place
    // back and counts nothing, as a login whose tokens could not be stored leaves the key as
    // it was. It is the place the comparisons of secrets ask for.
    class [[nodiscard]] Reservation final : public core::auth::SecretCheckPlace {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        ~Reservation();

        bool holds_place() const override { return limiter_ != nullptr; }

        // Set when no place was free, and nothing may be checked: locked (until its window
        // runs out), or busy (no place freed within the place wait; 1 s). The refusal has been
        // logged.
        const std::optional<LoginRefusal>& refused() const { return refused_; }

        // The check failed: it stays counted, and is logged. Set when this failure locked the
        // client (or, for a kind counted by account, the account): the whole seconds until its
        // window runs out.
        std::optional<std::chrono::seconds> failed();
        // The check passed: the failures of its account before it are forgotten (none for a
        // kind that names no account).
        void passed();
        // The check passed, and the failures stay.
        void release();

    private:
        friend class LoginLimiter;
        Reservation(LoginLimiter* limiter, Attempt attempt, std::optional<LoginRefusal> refused,
                    std::vector<LoginLimiter::Scope> scopes = {});
        LoginLimiter* limiter_;  // none once settled, moved from or refused
        // The windows its places were taken in, settled in the same.
        std::vector<LoginLimiter::Scope> scopes_;
        // The place among the checks running at once, held until the reservation is settled.
        runtime::SharedPlace check_;
        Attempt attempt_;
        std::optional<LoginRefusal> refused_;
    };

    // Takes a place for one check. A locked client, group or account is refused at once. While
    // failures and the checks in flight fill a window's limit, the attempt waits (suspended,
    // holding nothing) until one of those checks is settled and tries again, for the place
    // wait at most, and is then refused as busy. Forgets a run-out window first.
    runtime::Task<Reservation> reserve(Attempt attempt);
    // The reservation of reserve() also holds a place among the checks running at once, in
    // the share of the client's network and its group, served in turn; an attempt that finds
    // none within what is left of the place wait is refused as busy too. Every road that
    // checks a secret reserves so.
    // The windows' places alone, without waiting: refused as busy at once when every place is
    // held. It takes no place among the checks running: it holds the windows' places, as the
    // tests of the windows do, for no check that runs.
    Reservation try_reserve(Attempt attempt);

    // Set while the attempt would be refused by failures: the whole seconds until its window
    // runs out. Takes no place and logs nothing.
    std::optional<std::chrono::seconds> locked(const Attempt& attempt) const;
    // A credential that this process verified a short while ago and remembers is not checked
    // again, so it needs no place: it is refused (and logged) only while locked() is set, and
    // forgets nothing, as no check ran; its network is remembered as one the account signs in
    // from, as a passed check's is.
    std::optional<std::chrono::seconds> remembered_pass(const Attempt& attempt);
    // The same refusal before anything is looked up (logged while locked()), which tells
    // nothing of the credential and so remembers no network.
    std::optional<std::chrono::seconds> refused_unheard(const Attempt& attempt);

    // Attempts waiting for a place now, in a window or among the checks running at once.
    std::size_t waiting() const;
    // The checks running at once: their places, the share of one caller, those held now.
    const runtime::SharedPlaces& checks() const { return *checks_; }
    // Windows kept now, one per kind and client network and one per kind and group at most.
    std::size_t windows() const;
    // Account counts kept now, over all windows.
    std::size_t counted_accounts() const;
    // Accounts whose networks are remembered, for their bound past the account's limit.
    std::size_t known_accounts() const;

    // A network an account passed a check from, as it outlives the process
    // (service/auth/known_networks.hpp): the kind's name, the account's tag, the network's digest
    // and when it last passed.
    struct KnownNetworkRecord {
        std::string_view kind;
        AccountTag account{};
        std::uint64_t network = 0;
        std::chrono::system_clock::time_point passed;
    };
    // Remembers a pass recorded before this process started, as a pass at that time; one past
    // the known life, or of a kind unknown, is ignored. Before serving.
    void remember_known(const KnownNetworkRecord& record);
    // Called, outside the limiter's locks, with each network an account is remembered to pass
    // from that was not known to it, and again once a day at most while it keeps passing.
    // Before serving.
    void on_remembered(std::function<void(const KnownNetworkRecord&)> record);

private:
    // The failures and places of one account name within a window, and, in a group's window,
    // of one of its networks (`source`, a digest of the network; 0 elsewhere).
    struct Account {
        AccountTag tag;
        std::uint32_t failures = 0;  // of the current window
        std::uint32_t pending = 0;   // places held by checks still running, whatever the window
        std::uint64_t source = 0;
    };
    struct Window {
        std::chrono::steady_clock::time_point start;
        // Only names with failures or places: never more than the limits allow.
        std::vector<Account> accounts;
        // Which making of the window its entry in the order of making stands for (admit).
        std::uint64_t serial = 0;
    };
    // What locks a window (0: no such bound): its failures in all, of one account, and the
    // account names it may fail on; and what one network's failures count toward them at most
    // (a group's window: half of each).
    struct Limits {
        std::uint32_t total = 0;
        std::uint32_t per_account = 0;
        std::size_t names = 0;
        std::uint32_t source_total = 0;
        std::uint32_t source_per_account = 0;
    };
    // The windows one attempt counts in: its network's, then its group's (none for a client
    // whose network is its own group, an unknown one), then its account name's (none for a kind
    // that names no account, or a network the account signed in from).
    struct Scope {
        std::string key;
        Limits limits;
        std::uint64_t source = 0;
        // A pass forgets the account's failures here (not in the account's own window).
        bool forgets_on_pass = true;
        // An attempt that finds the places held by checks in flight waits for them (not for
        // the account's own window, whose checks come from every group: refused as busy).
        bool waits = true;
    };
    // The window whose key an attempt waits under: the last that waits (its group's, which
    // every check of its network settles too).
    static const Scope& wait_scope(const std::vector<Scope>& windows);
    std::vector<Scope> scopes(const Attempt& attempt) const;
    // Whether the account passed a check from the attempt's network within the known life.
    bool known_network(const Attempt& attempt) const;
    void remember_network(const Attempt& attempt);
    enum class Verdict { Free, Busy, Locked };
    bool current(const Window& w) const;
    std::chrono::seconds until_end(const Window& w) const;
    // Forgets the failures of a window that has run out, keeping the places still held.
    void renew_if_run_out(Window& w) const;
    static Verdict verdict(const Window& w, const Limits& limits, const AccountTag& tag);
    // Whether a failure of `source` on `tag` still counts in the window (its share of a group's).
    static bool counts(const Window& w, const Limits& limits, const AccountTag& tag, std::uint64_t source);
    enum class Outcome { Failed, Passed, Released };
    // Settles one check's place in every window of the attempt; set when this failure locked
    // one of them: the whole seconds until it runs out.
    std::optional<std::chrono::seconds> settle(const Attempt& attempt, const std::vector<Scope>& windows,
                                               Outcome outcome);
    std::optional<std::chrono::seconds> settle_one(const Scope& scope, const AccountTag& tag, Outcome outcome,
                                                   bool wake_waiters = true);
    // One try at a window's place; the verdict, and when locked the seconds left.
    Verdict take_one(const Scope& scope, const AccountTag& tag, std::chrono::seconds& wait);
    // One try at a place in every window: the reservation (a refusal when locked), or none when
    // a window's places are all held by checks in flight. `under_waiters_lock`: called by a
    // waiter, with the waiters' lock held.
    std::optional<Reservation> take(const Attempt& attempt, bool under_waiters_lock = false);
    // Tries again each time a place of the attempt's windows is settled, until one is taken or
    // a window locks.
    struct Waiters;
    runtime::Task<std::optional<Reservation>> wait_for_place(std::shared_ptr<Waiters> waiters, Attempt attempt);
    // Wakes the attempts waiting under the key, to try again.
    void wake(const std::string& key);
    // `locked_by`: the key of the window whose lock refuses it (none for a busy refusal).
    Reservation refusal(const Attempt& attempt, LoginRefusal refused, std::string_view locked_by = {});
    // The line of a locked client's refusal: its first, then one a minute at most for each
    // window that locks (`locked_by`), with the refusals since the last. A network's own lock
    // is its own line; a group's or an account's, which refuses networks that failed nothing,
    // one line for all of them.
    void log_locked(const Attempt& attempt, std::chrono::seconds retry_after, std::string_view locked_by);
    // The seconds until the attempt's lock runs out and the window that locks it (its network's
    // where that one is locked), or nothing.
    std::optional<std::pair<std::chrono::seconds, std::string>> lock_of(const Attempt& attempt) const;
    // The line of attempts refused as busy, at WARN: never "Login failed", so that no filter of
    // failed logins matches it. One a minute at most, with the refusals since the last.
    void log_busy(std::string_view kind, std::string_view client);

    // Forgets every run-out window that no check holds once as many new keys arrived since the
    // last sweep as were kept after it (4096 at least): clients that never come back would
    // otherwise stay for good.
    void sweep_if_due();
    // Records a window just made in the order of making and, while more than max_windows are
    // kept, forgets the window made first that no check holds (nor, while fewer than twice
    // max_windows are kept, an account name's at its bound). A few steps per new window:
    // entries whose window is gone are dropped as they come to the front, and the order is
    // never longer than twice the bound.
    void admit(const std::string& key, std::uint64_t serial);

    Clock clock_;
    std::chrono::steady_clock::duration place_wait_;
    std::shared_ptr<runtime::SharedPlaces> checks_;
    std::shared_ptr<Waiters> waiters_;
    mutable concurrent::ShardedMap<std::string, Window> attempts_;
    std::atomic<std::size_t> new_keys_{0};
    std::atomic<std::size_t> sweep_at_{4096};
    std::size_t max_windows_;
    std::atomic<std::uint64_t> next_serial_{1};
    std::mutex order_mutex_;  // taken before a shard's lock, never inside one
    std::deque<std::pair<std::string, std::uint64_t>> order_;
    // The networks each account (by kind and name digest) passed a check from, latest last.
    struct KnownNetwork {
        std::uint64_t source = 0;
        std::chrono::steady_clock::time_point passed;
        // When on_remembered was last told of it.
        std::chrono::steady_clock::time_point recorded;
    };
    // Remembers `source` for the account's key as passed at `passed`; whether it is to be told.
    bool remember_source(const std::string& key, std::uint64_t source, std::chrono::steady_clock::time_point passed);
    std::function<void(const KnownNetworkRecord&)> on_remembered_;
    mutable std::mutex known_mutex_;
    std::unordered_map<std::string, std::vector<KnownNetwork>> known_;
    // When each locking window last had a refusal of its lock logged, and the refusals since.
    struct LockedLog {
        std::chrono::steady_clock::time_point logged;
        std::int64_t since = 0;
    };
    concurrent::ShardedMap<std::string, LockedLog> locked_logs_;
    LockedLog overflow_;  // under busy_mutex_: the networks past the kept ones, together
    std::mutex locked_sweep_mutex_;
    std::chrono::steady_clock::time_point locked_swept_{};
    std::atomic<std::size_t> locked_logs_at_{4096};
    std::mutex busy_mutex_;
    std::optional<std::chrono::steady_clock::time_point> busy_logged_;
    std::int64_t busy_since_ = 0;
};

}  // namespace folioark::service::auth
