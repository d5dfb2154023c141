#include "api/router/trace_id.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/http/headers.hpp"
#include "platform/log/log.hpp"

namespace folioark::api::trace_id {

std::string choose_trace_id(std::optional<std::string_view> header) {
    if (header && header->size() <= max_client_trace_id && http::is_visible_ascii(*header)) return std::string(*header);
    return crypto::uuid_v4();
}

http::Task<http::Response> trace_id_layer(http::Request& req, const http::Handler& next) {
    std::string id = choose_trace_id(req.header(header_name));
    req.context().trace_id = id;
    // The logging facility has no spans: the request's span is this one event, and the id
    // travels on in the request context for the events of the handlers behind it.
    log::debug(log_target, "request", {{"trace_id", id}});
    http::Response res = co_await next(req);
    res.headers().set(header_name, id);
    co_return res;
}

}  // namespace folioark::api::trace_id
