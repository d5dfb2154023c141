#include "api/app/page_origin.hpp"

#include "core/error/api_error.hpp"
#include "platform/text/ascii.hpp"
#include "service/auth/login_settings.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace folioark::api::page_origin {

namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A host and its port as written ("" without one), or nothing for text that is neither a name
// nor an address.
struct Authority {
    std::string host;
    std::string port;
};

std::optional<Authority> authority_of(std::string_view text) {
    Authority out;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = lower(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            out.port = std::string(rest.substr(1));
        }
        if (!service::auth::is_address(out.host)) return std::nullopt;
    } else {
        const auto colon = text.find(':');
        out.host = lower(text.substr(0, colon));
        if (colon != std::string_view::npos) out.port = std::string(text.substr(colon + 1));
        while (out.host.ends_with('.')) out.host.pop_back();
        if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), name_char)) return std::nullopt;
    }
    if (!std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        out.port.size() > 5) {
        return std::nullopt;
    }
    return out;
}

// "1.2.3.4:5678" and "::1:5678" without the port.
std::string_view peer_address(std::string_view peer) {
    const auto colon = peer.rfind(':');
    return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

// The host the client addressed: the Host header, or the name a trusted proxy forwards.
struct Addressed {
    std::optional<std::string_view> host;
    bool forwarded = false;
};

Addressed addressed_host(const http::Request& req, const service::auth::TrustedProxies& trusted) {
    if (trusted.contains(peer_address(req.peer()))) {
        if (const auto forwarded = req.header("x-forwarded-host")) {
            // The proxy's own entry comes first; a chain of proxies appends after it.
            return {text::trim_ascii_space(forwarded->substr(0, forwarded->find(','))), true};
        }
    }
    return {req.header("host"), false};
}

// Whether the page at `origin` ("https://books.example:8443") is the one at `host`: the same
// name, and the same port where the Host header names one (behind a proxy that ends TLS the
// Host has none, and the page's scheme is not the server's).
bool same_origin(std::string_view origin, std::string_view host) {
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string scheme = lower(origin.substr(0, scheme_end));
    const auto page = authority_of(origin.substr(scheme_end + 3));
    const auto addressed = authority_of(host);
    if (!page || !addressed || page->host != addressed->host) return false;
    if (addressed->port.empty()) return true;
    const std::string page_port = !page->port.empty() ? page->port : scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return page_port == addressed->port;
}

bool listed(const std::vector<std::string>& origins, std::string_view origin) {
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// The host of a page's origin ("https://Books.Example:8443" is "books.example:8443"), or
// nothing for an opaque one ("null").
std::optional<std::string_view> origin_host(std::string_view origin) {
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    return origin.substr(scheme_end + 3);
}

}  // namespace

PageOriginRule page_origin_rule(std::string_view allowed_hosts, std::vector<std::string> origins,
                                const std::vector<std::string>& own_names) {
    PageOriginRule rule;
    rule.origins = std::move(origins);
    std::string_view rest = text::trim_ascii_space(allowed_hosts);
    bool star = false;
    std::size_t entries = 0;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = text::trim_ascii_space(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (piece.empty()) continue;
        ++entries;
        if (piece == "*") {
            star = true;
            continue;
        }
        const auto name = authority_of(piece);
        if (!name) {
            throw core::ApiError::config(fmt::format(
                "ALLOWED_HOSTS: \"{}\" is no host name (give names such as books.example.org, separated by commas)", piece));
        }
        rule.hosts.push_back(name->host);
    }
    if (star && entries > 1) {
        throw core::ApiError::config("ALLOWED_HOSTS cannot mix \"*\" with names: use \"*\" alone or a list of names");
    }
    rule.any_host = star;
    for (const auto& own : own_names) {
        if (const auto name = authority_of(own)) rule.hosts.push_back(name->host);
    }
    return rule;
}

std::vector<std::string> machine_names() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return {};
    const std::string full = lower(buffer);
    std::vector<std::string> out{full};
    const std::string first = full.substr(0, full.find('.'));
    if (first != full) out.push_back(first);
    out.push_back(first + ".local");
    return out;
}

std::optional<std::string> host_name(std::string_view host_header) {
    const auto authority = authority_of(text::trim_ascii_space(host_header));
    if (!authority) return std::nullopt;
    return authority->host;
}

bool answers_to(const PageOriginRule& rule, std::string_view host_header) {
    const auto name = host_name(host_header);
    if (!name) return false;
    if (rule.any_host || service::auth::is_address(*name)) return true;
    // Browsers resolve these to the loopback addresses themselves, whatever DNS says.
    if (*name == "localhost" || name->ends_with(".localhost")) return true;
    return std::find(rule.hosts.begin(), rule.hosts.end(), *name) != rule.hosts.end();
}

std::optional<std::string> refusal(const PageOriginRule& rule, const http::Request& req,
                                   const service::auth::TrustedProxies& trusted) {
    const auto addressed = addressed_host(req, trusted);
    const auto host = addressed.host;
    if (!host || !answers_to(rule, *host)) return std::string(other_host_refused);
    const auto origin = req.header("origin");
    const auto site = req.header("sec-fetch-site");
    // A browser sends no Origin on a GET of its page's own origin, so a rebound page in a browser
    // at a trusted proxy's address, which forges the forwarded name, is told only by the Host the
    // browser wrote: the name of the page. A proxy in front passes a Host the server answers to
    // (the browser's, or its upstream's address), or a name the operator lists.
    if (addressed.forwarded && site && !origin) {
        const auto written = req.header("host");
        if (!written || !answers_to(rule, *written)) return std::string(other_host_refused);
    }
    // A rebound page at a trusted proxy's address can forge the forwarded name, but not its
    // own origin, which still names the attacker's host. Where the browser says the page is
    // the one addressed, it is that name the server does not answer to.
    if (origin && !listed(rule.origins, *origin)) {
        if (const auto page_host = origin_host(*origin); page_host && !answers_to(rule, *page_host)) {
            return std::string(site == "same-origin" ? other_host_refused : other_origin_refused);
        }
    }
    // Set by the browser alone, which no page can forge: where it says the page is our own,
    // it is, even behind a proxy that passes on a Host of its own.
    if (site) {
        if (*site == "same-origin" || *site == "none") return std::nullopt;
        if (origin && listed(rule.origins, *origin)) return std::nullopt;
        return std::string(other_origin_refused);
    }
    if (!origin) return std::nullopt;
    if (listed(rule.origins, *origin) || same_origin(*origin, *host)) return std::nullopt;
    return std::string(other_origin_refused);
}

}  // namespace folioark::api::page_origin
