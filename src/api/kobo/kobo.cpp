#include "api/kobo/kobo.hpp"

namespace folioark::api::kobo {

std::string strip_token_prefix(std::string_view path) {
    constexpr std::string_view prefix = "/api/kobo/";
    if (path.size() < prefix.size() || !path.starts_with(prefix)) return std::string(path);
    const std::size_t slash = path.find('/', prefix.size());
    if (slash == std::string_view::npos) return std::string(path);
    return "/" + std::string(path.substr(slash + 1));
}

bool is_header_text(std::string_view value) {
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::string request_base_url(const http::Headers& headers) {
    std::string scheme = "http";
    if (auto proto = headers.get("x-forwarded-proto"); proto && is_header_text(*proto)) scheme = std::string(*proto);
    std::string host = "localhost";
    const auto forwarded_host = headers.get("x-forwarded-host");
    const auto chosen = forwarded_host ? forwarded_host : headers.get("host");
    if (chosen && is_header_text(*chosen)) host = std::string(*chosen);
    std::string out = scheme + "://" + host;
    if (auto port = headers.get("x-forwarded-port"); port && is_header_text(*port)) {
        const bool default_port = (scheme == "https" && *port == "443") || (scheme == "http" && *port == "80");
        if (!default_port && host.find(':') == std::string::npos) out += ":" + std::string(*port);
    }
    return out;
}

}  // namespace folioark::api::kobo
