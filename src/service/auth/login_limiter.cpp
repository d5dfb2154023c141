#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"

#include <algorithm>

namespace folioark::service::auth {

bool is_visible_header_value(std::string_view value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string client_key(const ClientAddress& client, const TrustedProxies& trusted) {
    const std::string peer = client.peer.empty() ? std::string("unknown") : client.peer;
    if (client.peer.empty() || !trusted.contains(client.peer)) return peer;
    if (client.forwarded_for && is_visible_header_value(*client.forwarded_for)) {
        std::string_view first = *client.forwarded_for;
        first = first.substr(0, first.find(','));
        while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
        while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
        return std::string(first);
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

void LoginLimiter::check_login_throttle(const std::string& key) {
    if (locked(key)) throw ApiError::too_many_requests(std::string(LOGIN_LOCKED_MESSAGE));
}

void LoginLimiter::record_failed_login(const std::string& key) {
    const bool added = attempts_.update(key, [&](std::optional<Window>& w) {
        const bool fresh = !w;
        if (w && current(*w)) {
            ++w->count;
        } else {
            w = Window{1, clock_()};
        }
        return fresh;
    });
    if (added) sweep_if_due();
}

void LoginLimiter::sweep_if_due() {
    if (++new_keys_ < sweep_at_.load()) return;
    new_keys_ = 0;
    attempts_.remove_if([this](const std::string&, const Window& w) { return !current(w); });
    sweep_at_ = std::max<std::size_t>(4096, attempts_.size());
}

void LoginLimiter::clear_failed_logins(const std::string& key) { attempts_.remove(key); }

}  // namespace folioark::service::auth
