#pragma once
// Routes, nesting, merging, fallbacks and layers, built once into an immutable dispatcher.
//
// Paths: literal segments, "{name}" for one segment (percent-decoded) and a last "{*name}"
// for the rest of the path (at least one character). A literal segment wins over a
// parameter, which wins over a catch-all; parameter names belong to each route, so two
// routes may name the same position differently. HEAD is answered by the GET route (the
// server drops the body). A path that matches with another method answers 405 with Allow.
//
// Layers wrap what the router holds when the layer is added (routes, fallbacks and the
// 405/404 answers of its paths), the first added innermost. A body limit likewise applies to
// what is already there, and the innermost limit wins.

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::http {

using Handler = std::function<Task<Response>(Request&)>;
// A layer gets the request and the rest of the chain; it may answer itself or call next.
using Layer = std::function<Task<Response>(Request&, const Handler& next)>;

// A routing table that cannot be built: a malformed path, two routes for the same method and
// path, two fallbacks for one prefix.
class RouterError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

struct BuildOptions {
    // Turns an exception that a handler let out into its response (the API's error type, say);
    // nothing means "not mine". Unclaimed exceptions answer 500 and are logged.
    std::function<std::optional<Response>(std::exception_ptr)> map_exception;
};

class Router {
public:
    // Any method name; "*" matches every method.
    Router& route(std::string_view method, std::string_view path, Handler handler);
    Router& get(std::string_view path, Handler h) { return route("GET", path, std::move(h)); }
    Router& post(std::string_view path, Handler h) { return route("POST", path, std::move(h)); }
    Router& put(std::string_view path, Handler h) { return route("PUT", path, std::move(h)); }
    Router& patch(std::string_view path, Handler h) { return route("PATCH", path, std::move(h)); }
    Router& del(std::string_view path, Handler h) { return route("DELETE", path, std::move(h)); }
    Router& any(std::string_view path, Handler h) { return route("*", path, std::move(h)); }

    // The routes of `inner` under `prefix` (which may hold parameters); its route "/" answers
    // at the prefix itself, its fallback answers for unmatched paths under the prefix.
    Router& nest(std::string_view prefix, Router inner);
    // The routes of `other` beside these; a clash is refused by build().
    Router& merge(Router other);
    Router& fallback(Handler handler);
    Router& layer(Layer layer);
    Router& body_limit(std::uint64_t bytes);

    // Throws RouterError.
    Handler build(BuildOptions options = {}) const;

    struct Entry;  // router.cpp

private:
    std::vector<std::shared_ptr<Entry>> routes_;
    std::vector<std::shared_ptr<Entry>> fallbacks_;
    std::vector<std::shared_ptr<const Layer>> own_layers_;
    std::vector<std::string> errors_;
};

// Percent-decodes a path segment; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view raw);

}  // namespace folioark::http
