#include "api/router/integer_ids.hpp"

#include "platform/http/extract.hpp"
#include "platform/http/rejected.hpp"

namespace folioark::api::integer_ids {

http::Task<http::Response> require_integer_ids(http::Request& req, const http::Handler& next) {
    try {
        for (const auto& param : req.path_params()) (void)http::path_param<std::int64_t>(req, param.name);
    } catch (const http::Rejected& refused) {
        // Layers sit outside the router's own refusal handling, so answer it here.
        co_return http::Response::text(refused.status(), refused.text());
    }
    co_return co_await next(req);
}

}  // namespace folioark::api::integer_ids
