#include "api/router/trailing_slash.hpp"

namespace folioark::api::trailing_slash {

std::optional<std::string> normalised_target(std::string_view target) {
    const std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (!(path.ends_with('/') || path.starts_with("//"))) return std::nullopt;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string out = "/";
    out += path;
    if (q != std::string_view::npos) out += target.substr(q);
    if (out == target) return std::nullopt;
    return out;
}

http::Handler normalise_trailing_slash(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& req) -> http::Task<http::Response> {
        auto target = normalised_target(req.target());
        if (!target) co_return co_await inner(req);
        // The request's target is fixed when it is made, so the router gets a twin with the
        // new target. The body goes over and comes back afterwards: the connection reads
        // how much of it was consumed to decide whether it can keep going.
        http::Request rewritten(std::string(req.method()), std::move(*target), req.headers());
        rewritten.set_version(req.version());
        rewritten.set_peer(req.peer());
        rewritten.context() = req.context();
        rewritten.body() = std::move(req.body());
        http::Response res;
        std::exception_ptr failure;
        try {
            res = co_await inner(rewritten);
        } catch (...) {
            failure = std::current_exception();
        }
        // The twin's layers named the body's caller by the twin, which ends here.
        rewritten.body().settle_caller();
        req.body() = std::move(rewritten.body());
        if (failure) std::rethrow_exception(failure);
        co_return res;
    };
}

}  // namespace folioark::api::trailing_slash
