#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace folioark::service::auth {

const SecretKindInfo& secret_kind_info(SecretKind kind) {
    for (const auto& info : secret_kinds)
        if (info.kind == kind) return info;
    throw ApiError::internal("unknown kind of secret check");
}

std::string_view login_failure_name(LoginFailure reason) {
    switch (reason) {
        case LoginFailure::BadCredentials: return "bad-credentials";
        case LoginFailure::LockedOut: return "locked-out";
        case LoginFailure::Locked: return "locked";
    }
    return "bad-credentials";
}

void log_login_failure(std::string_view kind, std::string_view client, std::string_view account, LoginFailure reason,
                       std::chrono::seconds retry_after, std::int64_t refused) {
    constexpr std::size_t kAccountShown = 128;
    const auto shown = account.substr(0, kAccountShown);
    const auto name = login_failure_name(reason);
    if (reason == LoginFailure::BadCredentials) {
        log::warn(AUTH_LOG_TARGET, "Login failed",
                  {{"client", client}, {"account", shown}, {"kind", kind}, {"reason", name}});
    } else if (reason == LoginFailure::LockedOut) {
        log::warn(AUTH_LOG_TARGET, "Login failed",
                  {{"client", client}, {"account", shown}, {"kind", kind}, {"reason", name},
                   {"retry_after", static_cast<std::int64_t>(retry_after.count())}});
    } else {
        log::warn(AUTH_LOG_TARGET, "Login failed",
                  {{"client", client}, {"account", shown}, {"kind", kind}, {"reason", name},
                   {"retry_after", static_cast<std::int64_t>(retry_after.count())}, {"refused", refused}});
    }
}

namespace {

// One window per kind and caller network, and one per kind and group: the addresses of one
// IPv6 /64, and the spellings of one IPv4 address, are one client; the /64s of one /48 and the
// addresses of one /24 one group.
std::string window_key(const SecretKindInfo& info, const runtime::CallerKey& key) {
    std::string out(info.name);
    out += '\n';
    out += key.text();
    return out;
}

LoginLimiter::AccountTag account_tag(const SecretKindInfo& info, std::string_view account) {
    LoginLimiter::AccountTag tag{};
    if (info.counted_by == CountedBy::ClientOnly) return tag;
    const std::string digest = crypto::sha256(account);
    std::copy_n(digest.begin(), tag.size(), tag.begin());
    return tag;
}

// The digest of a network that tells its failures apart in its group's window.
std::uint64_t source_of(const runtime::CallerKey& network) {
    const std::string digest = crypto::sha256(network.text());
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    return out | 1;  // never 0, the source of the windows that tell none apart
}

// The window of one account name over every network, and the key of its known networks.
std::string account_key(const SecretKindInfo& info, const LoginLimiter::AccountTag& tag) {
    std::string out(info.name);
    out += "\naccount\n";
    out.append(tag.begin(), tag.end());
    return out;
}

bool names_account(const SecretKindInfo& info) { return info.counted_by != CountedBy::ClientOnly; }

// Whether the key is an account name's window (account_key), not a network's or a group's.
bool is_account_key(std::string_view key) {
    constexpr std::string_view marker = "\naccount\n";
    const auto kind_end = key.find('\n');
    return kind_end != std::string_view::npos && key.substr(kind_end, marker.size()) == marker;
}

}  // namespace

bool LoginLimiter::known_network(const Attempt& attempt) const {
    const auto& info = secret_kind_info(attempt.kind);
    if (!names_account(info)) return false;
    const std::string key = account_key(info, account_tag(info, attempt.account));
    const std::uint64_t source = source_of(network_key(attempt.client));
    const auto now = clock_();
    std::lock_guard guard(known_mutex_);
    const auto found = known_.find(key);
    if (found == known_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const KnownNetwork& k) {
        return k.source == source && now - k.passed <= LOGIN_KNOWN_NETWORK_LIFE;
    });
}

bool LoginLimiter::remember_source(const std::string& key, std::uint64_t source,
                                   std::chrono::steady_clock::time_point passed) {
    const auto now = clock_();
    std::lock_guard guard(known_mutex_);
    // Only a passed check adds an account here, so only accounts that exist; the bound holds
    // all the same, should a household have more than that: the accounts least recently
    // signed in go first, a sixteenth of the bound at once, so that a table kept full costs one
    // walk for each sixteenth of it that comes anew (the records read at start, above all),
    // never one for each account.
    if (!known_.contains(key) && known_.size() >= max_windows_) {
        const auto last_pass = [](const auto& entry) {
            return entry.second.empty() ? std::chrono::steady_clock::time_point::min() : entry.second.back().passed;
        };
        std::erase_if(known_, [&](const auto& entry) {
            return entry.second.empty() || now - entry.second.back().passed > LOGIN_KNOWN_NETWORK_LIFE;
        });
        if (known_.size() >= max_windows_) {
            std::vector<std::chrono::steady_clock::time_point> passes;
            passes.reserve(known_.size());
            for (const auto& entry : known_) passes.push_back(last_pass(entry));
            const std::size_t forget = std::clamp<std::size_t>(max_windows_ / 16, 1, passes.size());
            std::nth_element(passes.begin(), passes.begin() + static_cast<std::ptrdiff_t>(forget - 1), passes.end());
            const auto cut = passes[forget - 1];
            std::size_t forgotten = 0;
            std::erase_if(known_, [&](const auto& entry) {
                if (forgotten == forget || last_pass(entry) > cut) return false;
                ++forgotten;
                return true;
            });
        }
    }
    auto& networks = known_[key];
    std::optional<std::chrono::steady_clock::time_point> recorded;
    for (const auto& k : networks) {
        if (k.source != source) continue;
        if (k.passed >= passed) return false;  // a later pass is known already
        recorded = k.recorded;
    }
    std::erase_if(networks, [&](const KnownNetwork& k) {
        return k.source == source || now - k.passed > LOGIN_KNOWN_NETWORK_LIFE;
    });
    // Latest last: a pass older than all of a full list's is not kept.
    if (networks.size() >= LOGIN_KNOWN_NETWORKS) {
        if (passed < networks.front().passed) return false;
        networks.erase(networks.begin());
    }
    // What outlives the process is told again once a day at most while the network keeps passing.
    const bool tell = !recorded || passed - *recorded >= std::chrono::hours(24);
    const auto at = std::upper_bound(networks.begin(), networks.end(), passed,
                                     [](auto t, const KnownNetwork& k) { return t < k.passed; });
    networks.insert(at, {source, passed, tell ? passed : *recorded});
    return tell;
}

void LoginLimiter::remember_network(const Attempt& attempt) {
    const auto& info = secret_kind_info(attempt.kind);
    if (!names_account(info)) return;
    const auto tag = account_tag(info, attempt.account);
    const std::uint64_t source = source_of(network_key(attempt.client));
    if (remember_source(account_key(info, tag), source, clock_()) && on_remembered_)
        on_remembered_({info.name, tag, source, std::chrono::system_clock::now()});
}

void LoginLimiter::remember_known(const KnownNetworkRecord& record) {
    const auto info = std::find_if(secret_kinds.begin(), secret_kinds.end(),
                                   [&](const SecretKindInfo& i) { return i.name == record.kind; });
    if (info == secret_kinds.end() || !names_account(*info)) return;
    const auto age = std::max<std::chrono::system_clock::duration>(std::chrono::system_clock::now() - record.passed,
                                                                   std::chrono::system_clock::duration::zero());
    if (age > LOGIN_KNOWN_NETWORK_LIFE) return;
    const auto passed = clock_() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    remember_source(account_key(*info, record.account), record.network, passed);
}

void LoginLimiter::on_remembered(std::function<void(const KnownNetworkRecord&)> record) {
    on_remembered_ = std::move(record);
}

std::size_t LoginLimiter::known_accounts() const {
    std::lock_guard guard(known_mutex_);
    return known_.size();
}

std::vector<LoginLimiter::Scope> LoginLimiter::scopes(const Attempt& attempt) const {
    const auto& info = secret_kind_info(attempt.kind);
    const auto network = network_key(attempt.client);
    Limits mine;
    switch (info.counted_by) {
        case CountedBy::Client:
        case CountedBy::ClientOnly: mine.total = LOGIN_ATTEMPT_LIMIT; break;
        case CountedBy::ClientAndAccount:
            mine.per_account = LOGIN_ATTEMPT_LIMIT;
            mine.names = LOGIN_ACCOUNTS_PER_CLIENT;
            break;
    }
    std::vector<Scope> out{{window_key(info, network), mine}};
    const auto group = network.group();
    if (group != network) {
        // A kind that names no account has one count: the group's whole.
        Limits limits;
        limits.total = LOGIN_GROUP_ATTEMPT_LIMIT;
        limits.per_account =
            info.counted_by == CountedBy::ClientOnly ? LOGIN_GROUP_ATTEMPT_LIMIT : LOGIN_GROUP_ACCOUNT_LIMIT;
        // One network counts toward its group at most half of each bound, as every share of
        // the places table: it never locks its neighbours alone.
        limits.source_total = limits.total / 2;
        limits.source_per_account = limits.per_account / 2;
        out.push_back({window_key(info, group), limits, source_of(network)});
    }
    if (names_account(info) && !known_network(attempt)) {
        Limits limits;
        limits.total = LOGIN_ACCOUNT_LIMIT;
        out.push_back({account_key(info, account_tag(info, attempt.account)), limits, 0, false, false});
    }
    return out;
}

const LoginLimiter::Scope& LoginLimiter::wait_scope(const std::vector<Scope>& windows) {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (it->waits) return *it;
    return windows.front();
}

bool LoginLimiter::current(const Window& w) const {
    const auto now = clock_();
    if (now < w.start) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - w.start) <= LOGIN_ATTEMPT_WINDOW;
}

std::chrono::seconds LoginLimiter::until_end(const Window& w) const {
    const auto now = clock_();
    // The window ends once 901 whole seconds have passed since its start.
    const auto end = w.start + LOGIN_ATTEMPT_WINDOW + std::chrono::seconds(1);
    if (now >= end) return std::chrono::seconds(1);
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(end - now));
}

void LoginLimiter::renew_if_run_out(Window& w) const {
    if (current(w)) return;
    // The places held over the end of a window count in the next one.
    std::erase_if(w.accounts, [](const Account& a) { return a.pending == 0; });
    for (auto& a : w.accounts) a.failures = 0;
    w.start = clock_();
}

LoginLimiter::Verdict LoginLimiter::verdict(const Window& w, const Limits& limits, const AccountTag& tag) {
    std::uint32_t failures = 0;
    std::uint32_t pending = 0;
    std::uint32_t own_failures = 0;
    std::uint32_t own_pending = 0;
    bool known = false;
    for (const auto& a : w.accounts) {
        failures += a.failures;
        pending += a.pending;
        if (a.tag == tag) {
            known = true;
            own_failures += a.failures;
            own_pending += a.pending;
        }
    }
    if (limits.total != 0 && failures >= limits.total) return Verdict::Locked;
    if (limits.per_account != 0 && known && own_failures >= limits.per_account) return Verdict::Locked;
    if (limits.names != 0 && !known && w.accounts.size() >= limits.names) {
        // No room for another name: a client that failed on this many names is spraying them.
        const bool all_failed =
            std::all_of(w.accounts.begin(), w.accounts.end(), [](const Account& a) { return a.failures > 0; });
        return all_failed ? Verdict::Locked : Verdict::Busy;
    }
    // The places left are held by checks still running: one of them may pass and give its
    // place back at any moment.
    if (limits.total != 0 && failures + pending >= limits.total) return Verdict::Busy;
    if (limits.per_account != 0 && known && own_failures + own_pending >= limits.per_account) return Verdict::Busy;
    return Verdict::Free;
}

bool LoginLimiter::counts(const Window& w, const Limits& limits, const AccountTag& tag, std::uint64_t source) {
    if (limits.source_total == 0 && limits.source_per_account == 0) return true;
    std::uint32_t all = 0;
    std::uint32_t on_tag = 0;
    for (const auto& a : w.accounts) {
        if (a.source != source) continue;
        all += a.failures;
        if (a.tag == tag) on_tag += a.failures;
    }
    if (limits.source_total != 0 && all >= limits.source_total) return false;
    if (limits.source_per_account != 0 && on_tag >= limits.source_per_account) return false;
    return true;
}

// The attempts waiting for a place, each queued under its key's hash: a settled place wakes
// those of its key only (and, rarely, of a key with the same hash, which just try again).
struct LoginLimiter::Waiters {
    std::mutex mutex;
    runtime::WaitQueue queue{mutex};
};

namespace {

std::uint64_t wait_tag(const std::string& key) { return std::hash<std::string>{}(key); }

}  // namespace

std::size_t login_check_places() { return runtime::place_row(runtime::Place::SecretChecks).whole; }

namespace {

std::shared_ptr<runtime::SharedPlaces> check_places_of(std::size_t places) {
    // Sized apart (the tests): the shares follow the row's rules.
    if (places != 0) return runtime::make_places(runtime::Place::SecretChecks, places);
    return runtime::make_places(runtime::Place::SecretChecks);
}

}  // namespace

LoginLimiter::LoginLimiter(Clock clock, std::chrono::steady_clock::duration place_wait, std::size_t max_windows,
                           std::size_t check_places)
    : clock_(std::move(clock)), place_wait_(place_wait), checks_(check_places_of(check_places)),
      waiters_(std::make_shared<Waiters>()), max_windows_(std::max<std::size_t>(1, max_windows)) {}

void LoginLimiter::log_busy(std::string_view kind, std::string_view client) {
    // A flood of busy refusals is one line a minute: what the operator needs is that the server
    // was busy, not each refusal.
    std::int64_t refused = 0;
    {
        std::lock_guard lock(busy_mutex_);
        ++busy_since_;
        const auto now = std::chrono::steady_clock::now();
        if (busy_logged_ && now - *busy_logged_ < std::chrono::minutes(1)) return;
        busy_logged_ = now;
        refused = std::exchange(busy_since_, 0);
    }
    log::warn(AUTH_LOG_TARGET, "Sign-ins refused while the server is busy checking others",
              {{"refused", refused}, {"client", client}, {"kind", kind}});
}

LoginLimiter::Reservation LoginLimiter::refusal(const Attempt& attempt, LoginRefusal refused, std::string_view locked_by) {
    const auto& info = secret_kind_info(attempt.kind);
    if (refused.busy) log_busy(info.name, attempt.client);
    else log_locked(attempt, refused.retry_after, locked_by);
    return Reservation(nullptr, attempt, refused);
}

void LoginLimiter::log_locked(const Attempt& attempt, std::chrono::seconds retry_after, std::string_view locked_by) {
    const auto& info = secret_kind_info(attempt.kind);
    // Keyed by the window that locks: every locked window took failures to lock, so the lines
    // are bounded by the failures, whatever networks a group or an account lock refuses.
    const std::string key = locked_by.empty() ? window_key(info, network_key(attempt.client)) : std::string(locked_by);
    const auto now = clock_();
    std::int64_t refused = 0;
    const auto full = [&] { return locked_logs_.size() >= max_windows_ && !locked_logs_.get(key); };
    if (full()) {
        // Entries past their minute tell nothing more than a new one would; swept once a
        // minute at most, so that a full table costs no walk a refusal.
        std::unique_lock sweeping(locked_sweep_mutex_, std::try_to_lock);
        if (sweeping && now - locked_swept_ >= LOGIN_LOCKED_LOG_EVERY) {
            locked_swept_ = now;
            locked_logs_.remove_if([&](const std::string&, const LockedLog& log) {
                return now - log.logged >= LOGIN_LOCKED_LOG_EVERY;
            });
        }
    }
    if (full()) {
        // As many networks locked within a minute as windows are kept: the rest share one line
        // a minute, so that what is kept stays bounded and the log too.
        {
            std::lock_guard guard(busy_mutex_);
            ++overflow_.since;
            const bool logged_before = overflow_.logged != std::chrono::steady_clock::time_point{};
            if (logged_before && now - overflow_.logged < LOGIN_LOCKED_LOG_EVERY) return;
            overflow_.logged = now;
            refused = std::exchange(overflow_.since, 0);
        }
        log_login_failure(info.name, attempt.client, attempt.account, LoginFailure::Locked, retry_after, refused);
        return;
    }
    const bool added = locked_logs_.update(key, [&](std::optional<LockedLog>& log) {
        const bool fresh = !log;
        if (!log) log = LockedLog{now, 0};
        ++log->since;
        if (fresh || now - log->logged >= LOGIN_LOCKED_LOG_EVERY) {
            refused = std::exchange(log->since, 0);
            log->logged = now;
        }
        return fresh;
    });
    if (added && locked_logs_.size() >= locked_logs_at_.load()) {
        // Entries past their minute tell nothing more than a new one would: a refusal of theirs
        // is logged at once again.
        locked_logs_.remove_if([&](const std::string&, const LockedLog& log) {
            return now - log.logged >= LOGIN_LOCKED_LOG_EVERY;
        });
        locked_logs_at_ = std::max<std::size_t>(4096, 2 * locked_logs_.size());
    }
    if (refused > 0)
        log_login_failure(info.name, attempt.client, attempt.account, LoginFailure::Locked, retry_after, refused);
}

LoginLimiter::Verdict LoginLimiter::take_one(const Scope& scope, const AccountTag& tag, std::chrono::seconds& wait) {
    Verdict outcome = Verdict::Free;
    std::uint64_t serial = 0;
    const bool added = attempts_.update(scope.key, [&](std::optional<Window>& w) {
        const bool fresh = !w;
        if (!w) w = Window{clock_(), {}, serial = next_serial_++};
        renew_if_run_out(*w);
        outcome = verdict(*w, scope.limits, tag);
        if (outcome == Verdict::Locked) {
            wait = std::max(wait, until_end(*w));
        } else if (outcome == Verdict::Free) {
            auto it = std::find_if(w->accounts.begin(), w->accounts.end(),
                                   [&](const Account& a) { return a.tag == tag && a.source == scope.source; });
            if (it == w->accounts.end()) it = w->accounts.insert(w->accounts.end(), Account{tag, 0, 0, scope.source});
            ++it->pending;
        }
        if (w->accounts.empty()) w.reset();
        return fresh && w;
    });
    if (added) {
        sweep_if_due();
        admit(scope.key, serial);
    }
    return outcome;
}

std::optional<LoginLimiter::Reservation> LoginLimiter::take(const Attempt& attempt, bool under_waiters_lock) {
    const auto& info = secret_kind_info(attempt.kind);
    const auto tag = account_tag(info, attempt.account);
    const auto windows = scopes(attempt);
    std::chrono::seconds wait{0};
    Verdict outcome = Verdict::Free;
    std::size_t taken = 0;
    for (const auto& scope : windows) {
        outcome = take_one(scope, tag, wait);
        if (outcome != Verdict::Free) break;
        ++taken;
    }
    const bool waits = taken == windows.size() || windows[taken].waits;
    if (outcome != Verdict::Free) {
        // The places taken in the windows before give way, counting nothing. Under the
        // waiters' lock no waiter can have seen them held (each looks under that lock), and
        // waking would take the lock again; otherwise the waiters of the attempt's windows,
        // queued under its last, look again.
        for (std::size_t i = 0; i < taken; ++i) settle_one(windows[i], tag, Outcome::Released, false);
        if (taken > 0 && !under_waiters_lock) wake(wait_scope(windows).key);
        // A locked window is told at once, even while another is busy.
        if (outcome == Verdict::Busy) {
            for (std::size_t i = taken + 1; i < windows.size(); ++i) {
                const auto w = attempts_.get(windows[i].key);
                if (w && current(*w) && verdict(*w, windows[i].limits, tag) == Verdict::Locked) {
                    return refusal(attempt, LoginRefusal{false, until_end(*w)}, windows[i].key);
                }
            }
            if (!waits) return refusal(attempt, LoginRefusal{true, std::chrono::seconds(1)});
            return std::nullopt;
        }
        return refusal(attempt, LoginRefusal{false, wait}, windows[taken].key);
    }
    return Reservation(this, attempt, std::nullopt, windows);
}

LoginLimiter::Reservation LoginLimiter::try_reserve(Attempt attempt) {
    if (auto taken = take(attempt)) return std::move(*taken);
    return refusal(attempt, LoginRefusal{true, std::chrono::seconds(1)});
}

runtime::Task<LoginLimiter::Reservation> LoginLimiter::reserve(Attempt attempt) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto started = std::chrono::steady_clock::now();
    std::optional<Reservation> taken = take(attempt);
    if (!taken && place_wait_ > std::chrono::steady_clock::duration::zero()) {
        auto waiting = wait_for_place(waiters_, attempt);
        // Whichever loses is cancelled; a place taken by a wait that lost is given back as the
        // reservation goes.
        auto outcome = co_await (std::move(waiting) || runtime::sleep_for(place_wait_));
        if (outcome.index() == 0 && std::get<0>(outcome)) taken.emplace(std::move(*std::get<0>(outcome)));
    }
    if (!taken) co_return refusal(attempt, LoginRefusal{true, std::chrono::seconds(1)});
    if (!taken->holds_place()) co_return std::move(*taken);  // refused by failures
    // Then a place among the checks running at once, in the caller's share and its turn,
    // within what is left of the place wait.
    const auto left = std::max<std::chrono::steady_clock::duration>(
        place_wait_ - (std::chrono::steady_clock::now() - started), std::chrono::steady_clock::duration::zero());
    std::optional<runtime::SharedPlace> check;
    try {
        check = co_await checks_->take_within(network_key(attempt.client), {}, left);
    } catch (const runtime::ServerBusy&) {
        // Past the caller's share of the queue, or given up for a caller holding less.
    }
    if (!check) {
        taken->release();
        co_return refusal(attempt, LoginRefusal{true, std::chrono::seconds(1)});
    }
    taken->check_ = std::move(*check);
    co_return std::move(*taken);
}

runtime::Task<std::optional<LoginLimiter::Reservation>> LoginLimiter::wait_for_place(std::shared_ptr<Waiters> waiters,
                                                                                    Attempt attempt) {
    const auto windows = scopes(attempt);
    // Each try and the queueing after it happen under the waiters' lock, which a settled place
    // takes before it wakes anyone: a place given back between the two cannot go unnoticed. The
    // waiter is queued under its network's window, and a settled place of its group's wakes
    // the group's networks' waiters too.
    std::unique_lock lock(waiters->mutex);
    for (;;) {
        if (auto taken = take(attempt, true)) co_return taken;
        if (!co_await waiters->queue.wait(lock, waiters, wait_tag(wait_scope(windows).key))) runtime::throw_operation_aborted();
        lock.lock();
    }
}

void LoginLimiter::wake(const std::string& key) {
    runtime::Wakeups woken;  // completed once the lock is gone
    std::lock_guard guard(waiters_->mutex);
    waiters_->queue.notify_tagged(wait_tag(key), woken);
}

std::size_t LoginLimiter::waiting() const {
    std::size_t for_checks = checks_->counts().waiting;
    std::lock_guard guard(waiters_->mutex);
    return waiters_->queue.size() + for_checks;
}

std::size_t LoginLimiter::windows() const { return attempts_.size(); }

std::size_t LoginLimiter::counted_accounts() const {
    // Read through the sweep's own walk, which removes nothing here.
    std::size_t counted = 0;
    attempts_.remove_if([&](const std::string&, const Window& w) {
        counted += w.accounts.size();
        return false;
    });
    return counted;
}

std::optional<std::pair<std::chrono::seconds, std::string>> LoginLimiter::lock_of(const Attempt& attempt) const {
    const auto& info = secret_kind_info(attempt.kind);
    const auto tag = account_tag(info, attempt.account);
    std::optional<std::pair<std::chrono::seconds, std::string>> lock;
    for (const auto& scope : scopes(attempt)) {
        const auto w = attempts_.get(scope.key);
        if (!w || !current(*w) || verdict(*w, scope.limits, tag) != Verdict::Locked) continue;
        // The wait is the longest; the line is the first locked window's, the network's own first.
        if (!lock) lock.emplace(until_end(*w), scope.key);
        else lock->first = std::max(lock->first, until_end(*w));
    }
    return lock;
}

std::optional<std::chrono::seconds> LoginLimiter::locked(const Attempt& attempt) const {
    if (const auto lock = lock_of(attempt)) return lock->first;
    return std::nullopt;
}

std::optional<std::chrono::seconds> LoginLimiter::refused_unheard(const Attempt& attempt) {
    const auto lock = lock_of(attempt);
    if (!lock) return std::nullopt;
    log_locked(attempt, lock->first, lock->second);
    return lock->first;
}

std::optional<std::chrono::seconds> LoginLimiter::remembered_pass(const Attempt& attempt) {
    const auto lock = lock_of(attempt);
    if (!lock) {
        remember_network(attempt);  // a pass all the same: its network is the account's
        return std::nullopt;
    }
    log_locked(attempt, lock->first, lock->second);
    return lock->first;
}

std::optional<std::chrono::seconds> LoginLimiter::settle_one(const Scope& scope, const AccountTag& tag, Outcome outcome,
                                                             bool wake_waiters) {
    std::optional<std::chrono::seconds> locked;
    attempts_.update(scope.key, [&](std::optional<Window>& w) {
        // The entry outlives its places: only a window without failures or places is dropped,
        // and the sweep leaves held ones alone.
        // A window made here stands in no order of making; the sweep forgets it once run out.
        if (!w) w = Window{clock_(), {}};
        renew_if_run_out(*w);
        const bool was_locked = verdict(*w, scope.limits, tag) == Verdict::Locked;
        const bool counted = counts(*w, scope.limits, tag, scope.source);
        auto it = std::find_if(w->accounts.begin(), w->accounts.end(),
                               [&](const Account& a) { return a.tag == tag && a.source == scope.source; });
        if (it == w->accounts.end()) it = w->accounts.insert(w->accounts.end(), Account{tag, 0, 1, scope.source});
        if (it->pending > 0) --it->pending;
        if (outcome == Outcome::Failed) {
            // Past its share of a group's bounds a network's failures count in its own window only.
            if (counted) ++it->failures;
            if (!was_locked && verdict(*w, scope.limits, tag) == Verdict::Locked) locked = until_end(*w);
        } else if (outcome == Outcome::Passed && scope.forgets_on_pass) {
            for (auto& a : w->accounts)
                if (a.tag == tag) a.failures = 0;
        }
        std::erase_if(w->accounts, [](const Account& a) { return a.failures == 0 && a.pending == 0; });
        if (w->accounts.empty()) w.reset();
    });
    if (wake_waiters) wake(scope.key);
    return locked;
}

std::optional<std::chrono::seconds> LoginLimiter::settle(const Attempt& attempt, const std::vector<Scope>& windows,
                                                         Outcome outcome) {
    const auto& info = secret_kind_info(attempt.kind);
    const auto tag = account_tag(info, attempt.account);
    std::optional<std::chrono::seconds> locked;
    for (const auto& scope : windows) {
        if (const auto now = settle_one(scope, tag, outcome)) locked = std::max(locked.value_or(*now), *now);
    }
    if (outcome == Outcome::Passed) remember_network(attempt);
    return locked;
}

LoginLimiter::Reservation::Reservation(LoginLimiter* limiter, Attempt attempt, std::optional<LoginRefusal> refused,
                                       std::vector<LoginLimiter::Scope> scopes)
    : limiter_(limiter), scopes_(std::move(scopes)), attempt_(std::move(attempt)), refused_(refused) {}

LoginLimiter::Reservation::Reservation(Reservation&& other) noexcept
    : core::auth::SecretCheckPlace(), limiter_(std::exchange(other.limiter_, nullptr)),
      scopes_(std::move(other.scopes_)), check_(std::move(other.check_)), attempt_(std::move(other.attempt_)),
      refused_(other.refused_) {}

LoginLimiter::Reservation::~Reservation() { release(); }

std::optional<std::chrono::seconds> LoginLimiter::Reservation::failed() {
    check_.release();
    if (!limiter_) return std::nullopt;
    const auto& info = secret_kind_info(attempt_.kind);
    const auto locked = std::exchange(limiter_, nullptr)->settle(attempt_, scopes_, Outcome::Failed);
    if (locked)
        log_login_failure(info.name, attempt_.client, attempt_.account, LoginFailure::LockedOut, *locked);
    else
        log_login_failure(info.name, attempt_.client, attempt_.account, LoginFailure::BadCredentials);
    return locked;
}

void LoginLimiter::Reservation::passed() {
    check_.release();
    if (!limiter_) return;
    const auto counted_by = secret_kind_info(attempt_.kind).counted_by;
    // A secret that names no account is one per client: a right one must not wipe the guesses
    // made at the others.
    const auto outcome = counted_by == CountedBy::ClientOnly ? Outcome::Released : Outcome::Passed;
    std::exchange(limiter_, nullptr)->settle(attempt_, scopes_, outcome);
}

void LoginLimiter::Reservation::release() {
    check_.release();
    if (limiter_) std::exchange(limiter_, nullptr)->settle(attempt_, scopes_, Outcome::Released);
}

void LoginLimiter::admit(const std::string& key, std::uint64_t serial) {
    std::lock_guard guard(order_mutex_);
    order_.emplace_back(key, serial);
    // Whether the front entry's window is still the one it was made as, and held by a check.
    // `evict`: a window it still stands for is forgotten unless held; otherwise only entries
    // whose window is gone are dropped, and a live one goes to the back.
    // An account name's window at its bound is spared too while fewer than twice the bound are
    // kept: forgetting it would give the strangers guessing the account their guesses again, and
    // each such window cost LOGIN_ACCOUNT_LIMIT failures, while a made-up name's costs one.
    const bool spare_locked_accounts = attempts_.size() < 2 * max_windows_;
    const auto take_front = [&](bool evict) {
        auto [front_key, front_serial] = std::move(order_.front());
        order_.pop_front();
        bool kept = false;
        attempts_.update(front_key, [&](std::optional<Window>& w) {
            if (!w || w->serial != front_serial) return;
            const bool held =
                std::any_of(w->accounts.begin(), w->accounts.end(), [](const Account& a) { return a.pending > 0; });
            const auto failures = [&] {
                std::uint64_t n = 0;
                for (const auto& a : w->accounts) n += a.failures;
                return n;
            };
            const bool locked_account = spare_locked_accounts && is_account_key(front_key) && current(*w) &&
                                        failures() >= LOGIN_ACCOUNT_LIMIT;
            kept = held || locked_account || !evict;
            if (!kept) w.reset();
        });
        // A held window keeps its turn for a later round, at the back.
        if (kept) order_.emplace_back(std::move(front_key), front_serial);
    };
    // A few tries each bound the work when the oldest windows are all held; the count of every
    // shard is read once per try. An order grown long with the entries of windows already gone
    // (a refused attempt's window lives no longer than its refusal) loses those, never a window
    // that is still counting: else addresses refused unheard would wipe the lock refusing them.
    for (int tries = 0; tries < 8 && order_.size() > 2 * max_windows_; ++tries) take_front(false);
    for (int tries = 0; tries < 8 && !order_.empty() && attempts_.size() > max_windows_; ++tries) take_front(true);
}

void LoginLimiter::sweep_if_due() {
    if (++new_keys_ < sweep_at_.load()) return;
    new_keys_ = 0;
    attempts_.remove_if([this](const std::string&, const Window& w) {
        const bool held = std::any_of(w.accounts.begin(), w.accounts.end(), [](const Account& a) { return a.pending > 0; });
        return !held && !current(w);
    });
    sweep_at_ = std::max<std::size_t>(4096, attempts_.size());
}

}  // namespace folioark::service::auth
