#include "api/kobo/pending.hpp"

#include "api/kobo/routes.hpp"

#include <string>

namespace folioark::api::kobo {

RouteHandler not_yet(std::string_view what) {
    return [text = "Not implemented yet: " + std::string(what)](http::Request&, const Caller&)
               -> runtime::Task<http::Response> { co_return http::Response::text(501, text); };
}

runtime::Task<http::Response> store_fallback(http::Request&) {
    co_return http::Response::text(501, "Not implemented yet: Kobo store forwarding");
}

}  // namespace folioark::api::kobo
