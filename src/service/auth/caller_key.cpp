#include "service/auth/caller_key.hpp"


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

runtime::CallerKey network_key(std::string_view client_address) { return runtime::CallerKey::client(client_address); }

runtime::CallerKey caller_key(std::optional<std::int64_t> user_id, const ClientAddress& client,
                              const TrustedProxies& trusted) {
    if (user_id) return runtime::CallerKey::user(*user_id);
    return network_key(client_key(client, trusted));
}

}  // namespace folioark::service::auth
