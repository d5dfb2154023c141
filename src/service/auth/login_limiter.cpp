#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <algorithm>

namespace folioark::service::auth {

bool is_visible_header_value(std::string_view value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The address the last trusted proxy saw: entries are appended by each hop, so everything
// left of the right-most untrusted entry was written by the client and proves nothing. When
// every entry is a trusted proxy, the left-most one is the farthest known hop. None when the
// list holds no entry at all.
std::optional<std::string_view> forwarded_client(std::string_view list, const TrustedProxies& trusted) {
    std::optional<std::string_view> farthest;
    while (!list.empty()) {
        const auto comma = list.rfind(',');
        const auto entry = trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        if (entry.empty()) continue;
        if (!trusted.contains(entry)) return entry;
        farthest = entry;
    }
    return farthest;
}

}  // namespace

std::string client_key(const ClientAddress& client, const TrustedProxies& trusted) {
    const std::string peer = client.peer.empty() ? std::string("unknown") : client.peer;
    if (client.peer.empty() || !trusted.contains(client.peer)) return peer;
    if (client.forwarded_for && is_visible_header_value(*client.forwarded_for)) {
        if (const auto entry = forwarded_client(*client.forwarded_for, trusted)) return std::string(*entry);
    }
    if (client.real_ip && is_visible_header_value(*client.real_ip)) return *client.real_ip;
    return peer;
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

bool LoginLimiter::locked(const std::string& key) {
    const auto window = attempts_.get(key);
    if (!window) return false;
    if (current(*window)) return window->count >= LOGIN_ATTEMPT_LIMIT;
    attempts_.remove(key);
    return false;
}

std::optional<std::chrono::seconds> LoginLimiter::retry_after(const std::string& key) {
    if (!locked(key)) return std::nullopt;
    const auto window = attempts_.get(key);
    if (!window) return std::nullopt;  // cleared meanwhile by a login that passed
    const auto now = clock_();
    // The window ends once 901 whole seconds have passed since its start.
    const auto end = window->start + LOGIN_ATTEMPT_WINDOW + std::chrono::seconds(1);
    if (now >= end) return std::chrono::seconds(1);
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(end - now));
}

void LoginLimiter::check_login_throttle(const std::string& key) {
    if (const auto wait = retry_after(key))
        throw ApiError::too_many_requests(std::string(LOGIN_LOCKED_MESSAGE)).with_retry_after(*wait);
}

bool LoginLimiter::record_failed_login(const std::string& key) {
    bool reached = false;
    const bool added = attempts_.update(key, [&](std::optional<Window>& w) {
        const bool fresh = !w;
        if (w && current(*w)) {
            ++w->count;
        } else {
            w = Window{1, clock_()};
        }
        reached = w->count == LOGIN_ATTEMPT_LIMIT;
        return fresh;
    });
    if (added) sweep_if_due();
    return reached;
}

void LoginLimiter::sweep_if_due() {
    if (++new_keys_ < sweep_at_.load()) return;
    new_keys_ = 0;
    attempts_.remove_if([this](const std::string&, const Window& w) { return !current(w); });
    sweep_at_ = std::max<std::size_t>(4096, attempts_.size());
}

void LoginLimiter::clear_failed_logins(const std::string& key) { attempts_.remove(key); }

}  // namespace folioark::service::auth
