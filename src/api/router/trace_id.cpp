#include "api/router/trace_id.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/http/headers.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/traced.hpp"

namespace folioark::api::trace_id {

std::string choose_trace_id(std::optional<std::string_view> header) {
    if (header && header->size() <= max_client_trace_id && http::is_visible_ascii(*header)) return std::string(*header);
    return crypto::uuid_v4();
}

http::Task<http::Response> trace_id_layer(http::Request& req, const http::Handler& next) {
    std::string id = choose_trace_id(req.header(header_name));
    req.context().trace_id = id;
    log::debug(log_target, "request", {{"trace_id", id}});
    // The rest of the chain runs with the id on every thread that works for it, so every log
    // line of the request (a 500's error line too) can be found from the id the client got.
    auto traced = runtime::run_traced(std::make_shared<const std::string>(id), next(req));
    http::Response res = co_await std::move(traced);
    res.headers().set(header_name, id);
    co_return res;
}

}  // namespace folioark::api::trace_id
