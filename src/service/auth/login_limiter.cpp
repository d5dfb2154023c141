#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace folioark::service::auth {

bool is_visible_header_value(std::string_view value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

namespace {

// The address the last trusted proxy saw. Each hop appends the address it took the request
// from, so the walk goes from the right and stops at the first entry no trusted proxy wrote;
// everything left of it came from the client and proves nothing. An entry that is no address
// came from no proxy: it ends the walk without naming the client, so that a client cannot
// move the key by writing rubbish there. None when no entry but trusted ones was found.
std::optional<std::string> forwarded_client(const std::vector<std::string>& entries, const TrustedProxies& trusted) {
    std::optional<std::string> farthest;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!is_address(*it)) break;
        if (!trusted.contains(*it)) return *it;
        farthest = *it;
    }
    return farthest;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string client_key(const ClientAddress& client, const TrustedProxies& trusted) {
    if (client.peer.empty()) return "unknown";
    if (!trusted.contains(client.peer)) return client.peer;
    // A proxy that sets X-Forwarded-For may pass on an X-Real-IP the client wrote, so the
    // latter counts only where the former is missing; two of them are no answer.
    if (client.forwarded_for) return forwarded_client(*client.forwarded_for, trusted).value_or(client.peer);
    if (client.real_ip.size() == 1) {
        const auto address = trimmed(client.real_ip.front());
        if (is_address(address)) return std::string(address);
    }
    return client.peer;
}

std::string device_login_key(std::string_view kind, std::string_view client, std::string_view account_name) {
    std::string key(kind);
    key += '\n';
    key += client;
    key += '\n';
    // 128 bits of the digest: enough that two names never share a count by accident.
    key += crypto::to_hex(crypto::sha256(account_name).substr(0, 16));
    return key;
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
                       std::chrono::seconds retry_after) {
    constexpr std::size_t kAccountShown = 128;
    const auto shown = account.substr(0, kAccountShown);
    const auto name = login_failure_name(reason);
    if (reason == LoginFailure::BadCredentials) {
        log::warn(AUTH_LOG_TARGET, "Login failed",
                  {{"client", client}, {"account", shown}, {"kind", kind}, {"reason", name}});
    } else {
        log::warn(AUTH_LOG_TARGET, "Login failed",
                  {{"client", client}, {"account", shown}, {"kind", kind}, {"reason", name},
                   {"retry_after", static_cast<std::int64_t>(retry_after.count())}});
    }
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

// The attempts waiting for a place, each queued under its key's hash: a settled place wakes
// those of its key only (and, rarely, of a key with the same hash, which just try again).
struct LoginLimiter::Waiters {
    std::mutex mutex;
    runtime::WaitQueue queue{mutex};
};

namespace {

std::uint64_t wait_tag(const std::string& key) { return std::hash<std::string>{}(key); }

}  // namespace

LoginLimiter::LoginLimiter(Clock clock, std::chrono::steady_clock::duration place_wait)
    : clock_(std::move(clock)), place_wait_(place_wait), waiters_(std::make_shared<Waiters>()) {}

std::optional<LoginLimiter::Reservation> LoginLimiter::take(const std::string& key) {
    std::optional<std::chrono::seconds> refused;
    bool busy = false;
    const bool added = attempts_.update(key, [&](std::optional<Window>& w) {
        const bool fresh = !w;
        if (!w) w = Window{0, 0, clock_()};
        if (!current(*w)) {
            w->failures = 0;
            w->start = clock_();
        }
        if (w->failures >= LOGIN_ATTEMPT_LIMIT) {
            refused = until_end(*w);
        } else if (w->failures + w->pending >= LOGIN_ATTEMPT_LIMIT) {
            // The places left are held by checks still running: one of them may pass and give
            // its place back at any moment.
            busy = true;
        } else {
            ++w->pending;
        }
        return fresh;
    });
    if (added) sweep_if_due();
    if (busy) return std::nullopt;
    return Reservation(refused ? nullptr : this, key, refused);
}

LoginLimiter::Reservation LoginLimiter::try_reserve(const std::string& key) {
    if (auto taken = take(key)) return std::move(*taken);
    return Reservation(nullptr, key, std::chrono::seconds(1));
}

runtime::Task<LoginLimiter::Reservation> LoginLimiter::reserve(std::string key) {
    if (auto taken = take(key)) co_return std::move(*taken);
    if (place_wait_ > std::chrono::steady_clock::duration::zero()) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto waiting = wait_for_place(waiters_, key);
        // Whichever loses is cancelled; a place taken by a wait that lost is given back as the
        // reservation goes.
        auto outcome = co_await (std::move(waiting) || runtime::sleep_for(place_wait_));
        if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(*std::get<0>(outcome));
    }
    co_return Reservation(nullptr, std::move(key), std::chrono::seconds(1));
}

runtime::Task<std::optional<LoginLimiter::Reservation>> LoginLimiter::wait_for_place(std::shared_ptr<Waiters> waiters,
                                                                                    std::string key) {
    // Each try and the queueing after it happen under the waiters' lock, which a settled place
    // takes before it wakes anyone: a place given back between the two cannot go unnoticed.
    std::unique_lock lock(waiters->mutex);
    for (;;) {
        if (auto taken = take(key)) co_return taken;
        if (!co_await waiters->queue.wait(lock, waiters, wait_tag(key))) runtime::throw_operation_aborted();
        lock.lock();
    }
}

void LoginLimiter::wake(const std::string& key) {
    runtime::Wakeups woken;  // completed once the lock is gone
    std::lock_guard guard(waiters_->mutex);
    waiters_->queue.notify_tagged(wait_tag(key), woken);
}

std::size_t LoginLimiter::waiting() const {
    std::lock_guard guard(waiters_->mutex);
    return waiters_->queue.size();
}

std::optional<std::chrono::seconds> LoginLimiter::locked(const std::string& key) const {
    const auto w = attempts_.get(key);
    if (!w || !current(*w) || w->failures < LOGIN_ATTEMPT_LIMIT) return std::nullopt;
    return until_end(*w);
}

std::optional<std::chrono::seconds> LoginLimiter::remembered_pass(const std::string& key) {
    std::optional<std::chrono::seconds> refused;
    bool forgot = false;
    attempts_.update(key, [&](std::optional<Window>& w) {
        if (!w) return;
        if (!current(*w)) {
            w->failures = 0;
            w->start = clock_();
        }
        if (w->failures >= LOGIN_ATTEMPT_LIMIT) {
            refused = until_end(*w);
            return;
        }
        forgot = w->failures > 0;
        w->failures = 0;
        if (w->pending == 0) w.reset();
    });
    if (forgot) wake(key);
    return refused;
}

std::optional<std::chrono::seconds> LoginLimiter::settle(const std::string& key, Outcome outcome) {
    std::optional<std::chrono::seconds> locked;
    attempts_.update(key, [&](std::optional<Window>& w) {
        // The entry outlives its places: only a window without failures or places is dropped,
        // and the sweep leaves held ones alone.
        if (!w) w = Window{0, 1, clock_()};
        if (w->pending > 0) --w->pending;
        if (!current(*w)) {
            w->failures = 0;
            w->start = clock_();
        }
        if (outcome == Outcome::Failed) {
            ++w->failures;
            if (w->failures == LOGIN_ATTEMPT_LIMIT) locked = until_end(*w);
        } else if (outcome == Outcome::Passed) {
            w->failures = 0;
        }
        if (w->failures == 0 && w->pending == 0) w.reset();
    });
    wake(key);
    return locked;
}

LoginLimiter::Reservation::Reservation(LoginLimiter* limiter, std::string key,
                                       std::optional<std::chrono::seconds> refused)
    : limiter_(limiter), key_(std::move(key)), refused_(refused) {}

LoginLimiter::Reservation::Reservation(Reservation&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)), refused_(other.refused_) {}

LoginLimiter::Reservation::~Reservation() { release(); }

std::optional<std::chrono::seconds> LoginLimiter::Reservation::failed() {
    if (!limiter_) return std::nullopt;
    return std::exchange(limiter_, nullptr)->settle(key_, Outcome::Failed);
}

void LoginLimiter::Reservation::passed() {
    if (limiter_) std::exchange(limiter_, nullptr)->settle(key_, Outcome::Passed);
}

void LoginLimiter::Reservation::release() {
    if (limiter_) std::exchange(limiter_, nullptr)->settle(key_, Outcome::Released);
}

void LoginLimiter::sweep_if_due() {
    if (++new_keys_ < sweep_at_.load()) return;
    new_keys_ = 0;
    attempts_.remove_if([this](const std::string&, const Window& w) { return w.pending == 0 && !current(w); });
    sweep_at_ = std::max<std::size_t>(4096, attempts_.size());
}

}  // namespace folioark::service::auth
