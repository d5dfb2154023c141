#include "api/router/kobo_token.hpp"

#include "platform/http/extract.hpp"
#include "platform/http/rejected.hpp"

#include <map>

namespace folioark::api::kobo_token {

http::Task<http::Response> kobo_token_layer(http::Request& req, const http::Handler& next) {
    std::map<std::string, std::string> params;
    try {
        params = http::path_param_map(req);
    } catch (const http::Rejected& refused) {
        // Layers sit outside the router's own refusal handling, so answer it here.
        co_return http::Response::text(refused.status(), refused.text());
    }
    if (auto it = params.find("kobo_token"); it != params.end()) req.context().insert(KoboToken{it->second});
    co_return co_await next(req);
}

std::string redact_device_path(std::string_view path) {
    // "//api/kobo/..." reaches the device routes as well: the trailing-slash normaliser drops
    // the extra leading slashes before routing, and the transport logs the path as it came.
    const std::size_t first = path.find_first_not_of('/');
    if (first == 0 || first == std::string_view::npos || !path.substr(first - 1).starts_with(device_prefix))
        return std::string(path);
    const std::size_t start = first - 1 + device_prefix.size();
    const std::size_t end = path.find('/', start);
    std::string out(path.substr(0, start));
    out += placeholder;
    if (end != std::string_view::npos) out += path.substr(end);
    return out;
}

}  // namespace folioark::api::kobo_token
