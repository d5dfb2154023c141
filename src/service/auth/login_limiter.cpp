#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"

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

bool LoginLimiter::current(const Window& w) const {
    const auto now = clock_();
    if (now < w.start) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - w.start) <= LOGIN_ATTEMPT_WINDOW;
}

void LoginLimiter::check_login_throttle(const std::string& key) {
    const auto window = attempts_.get(key);
    if (!window) return;
    if (current(*window)) {
        if (window->count >= LOGIN_ATTEMPT_LIMIT)
            throw ApiError::too_many_requests("Too many login attempts. Please try again later.");
        return;
    }
    attempts_.remove(key);
}

void LoginLimiter::record_failed_login(const std::string& key) {
    attempts_.update(key, [&](std::optional<Window>& w) {
        if (w && current(*w)) {
            ++w->count;
        } else {
            w = Window{1, clock_()};
        }
    });
}

void LoginLimiter::clear_failed_logins(const std::string& key) { attempts_.remove(key); }

}  // namespace folioark::service::auth
