/*
 * Collects routes, fallbacks and layers, then compiles them into one handler that picks an
 * endpoint by path and method. The registration calls only gather entries and error texts; build
 * reports the first error, checks for clashes, and fills a Table holding a tree of path segments
 * and endpoints already wrapped in their layers. For a request, dispatch splits the path, walks
 * the tree, and falls back to the longest matching prefix and then to the 404 answer. The order of
 * registration calls matters, because layer and body_limit touch only the entries present when
 * they are called.
 */
#include "platform/http/router.hpp"

#include "platform/http/logged_target.hpp"
#include "platform/http/rejected.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <map>

namespace folioark::http {

namespace {

constexpr std::string_view kRouterTarget = "folioark_platform::http";

enum class SegKind { literal, param, catch_all };

struct Segment {
    SegKind kind = SegKind::literal;
    std::string text;  // the literal, or the parameter's name
};

using Pattern = std::vector<Segment>;

// The pieces are views into `path`, which must outlive them. Both an empty path and "/" give no
// pieces, while a trailing slash gives a last empty one: "/a/" becomes "a" and "", so it is a
// different path from "/a".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path == "/") return out;
    if (path.front() == '/') path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Parses a route path; the error text is left in `error` when it is malformed.
Pattern parse_pattern(std::string_view path, std::string& error) {
    // `error` is not cleared here, so callers pass it empty and test it before using the result: a
    // pattern that fails half-way comes back with the segments read so far.
    Pattern out;
    if (path.empty() || path.front() != '/') {
        error = "path must begin with '/': \"" + std::string(path) + "\"";
        return out;
    }
    const auto pieces = split_path(path);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view s = pieces[i];
        const bool opens = s.find('{') != std::string_view::npos;
        const bool closes = s.find('}') != std::string_view::npos;
        if (!opens && !closes) {
            out.push_back({SegKind::literal, std::string(s)});
            continue;
        }
        // A parameter must fill its whole segment: "{id}" passes, while "{}", "a{id}" and "{a}{b}"
        // are refused. The minimum of three characters also ensures that `name` is not empty when
        // its front is read below.
        if (s.size() < 3 || s.front() != '{' || s.back() != '}' || s.find('{', 1) != std::string_view::npos ||
            s.find('}') != s.size() - 1) {
            error = "malformed segment \"" + std::string(s) + "\" in \"" + std::string(path) + "\"";
            return out;
        }
        std::string_view name = s.substr(1, s.size() - 2);
        if (name.front() == '*') {
            name.remove_prefix(1);
            // A catch-all takes the whole rest of the path, so a segment after it could not be
            // matched.
            if (name.empty() || i + 1 != pieces.size()) {
                error = "a catch-all must be the last segment and named: \"" + std::string(path) + "\"";
                return out;
            }
            out.push_back({SegKind::catch_all, std::string(name)});
        } else {
            out.push_back({SegKind::param, std::string(name)});
        }
    }
    return out;
}

std::string pattern_text(const Pattern& p) {
    if (p.empty()) return "/";
    std::string out;
    for (const auto& s : p) {
        out += '/';
        if (s.kind == SegKind::literal) out += s.text;
        else if (s.kind == SegKind::param) out += "{" + s.text + "}";
        else out += "{*" + s.text + "}";
    }
    return out;
}

// The pattern's shape without parameter names: two routes of one shape clash.
std::string pattern_shape(const Pattern& p) {
    std::string out;
    for (const auto& s : p) {
        out += '/';
        // The "L" keeps literals apart from the other kinds: a literal "P" gives "/LP", a
        // parameter "/P". Thus "/a/{id}" and "/a/{name}" both give "/La/P" and clash when their
        // methods do.
        if (s.kind == SegKind::literal) out += "L" + s.text;
        else out += s.kind == SegKind::param ? "P" : "C";
    }
    return out;
}

}  // namespace

// Decodes one raw piece, or gives nothing when an escape is cut short, has a non-hex digit, or the
// result is not UTF-8. "%41" becomes 4 * 16 + 1 = 65, the letter "A". A '+' stays as it is.
std::optional<std::string> percent_decode_segment(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = text::hex_digit_value(raw[i + 1]);
        const int lo = text::hex_digit_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked on the whole result, since the bytes of one character may be spread over several
    // escapes.
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// One registered route or fallback before build. Routers hold entries by shared pointer, and nest
// and merge copy them, so changes made through one router do not reach another.
struct Router::Entry {
    std::string method;  // for routes; "*" any
    Pattern pattern;     // for fallbacks: the prefix
    Handler handler;
    std::vector<std::shared_ptr<const Layer>> layers;  // innermost first
    std::optional<std::uint64_t> limit;
};

// Errors are collected instead of thrown, so that calls can be chained; a malformed route is not
// added, and build then refuses the whole router.
Router& Router::route(std::string_view method, std::string_view path, Handler handler) {
    std::string error;
    Pattern p = parse_pattern(path, error);
    if (!error.empty()) {
        errors_.push_back(error);
        return *this;
    }
    if (method.empty()) {
        errors_.push_back("empty method for " + std::string(path));
        return *this;
    }
    auto e = std::make_shared<Entry>();
    e->method = std::string(method);
    e->pattern = std::move(p);
    e->handler = std::move(handler);
    routes_.push_back(std::move(e));
    return *this;
}

// Adds the inner router's entries under `prefix`. An inner "/" has an empty pattern, so under
// "/api" it becomes "/api" itself and not "/api/". The prefix may hold parameters, which the
// joined patterns then carry.
Router& Router::nest(std::string_view prefix, Router inner) {
    std::string error;
    Pattern pre = parse_pattern(prefix, error);
    if (error.empty() && (pre.empty() || prefix.back() == '/'))
        error = "a nest prefix must not be \"/\" nor end with '/': \"" + std::string(prefix) + "\"";
    if (error.empty() && std::any_of(pre.begin(), pre.end(), [](const Segment& s) { return s.kind == SegKind::catch_all; }))
        error = "a nest prefix cannot hold a catch-all: \"" + std::string(prefix) + "\"";
    if (!error.empty()) {
        errors_.push_back(error);
        return *this;
    }
    for (auto& err : inner.errors_) errors_.push_back(std::move(err));
    const auto prefixed = [&](const std::shared_ptr<Entry>& e) {
        // The copy keeps the layers and the limit it already has. Layers added to this router
        // later are appended, and so run outside the inner ones.
        auto copy = std::make_shared<Entry>(*e);
        Pattern joined = pre;
        joined.insert(joined.end(), e->pattern.begin(), e->pattern.end());
        copy->pattern = std::move(joined);
        return copy;
    };
    for (const auto& e : inner.routes_) routes_.push_back(prefixed(e));
    for (const auto& e : inner.fallbacks_) fallbacks_.push_back(prefixed(e));
    return *this;
}

// The other router's entries bring their own layers along, but its own_layers_ are not taken over:
// the 404 answer is wrapped in this router's layers alone.
Router& Router::merge(Router other) {
    for (auto& err : other.errors_) errors_.push_back(std::move(err));
    for (const auto& e : other.routes_) routes_.push_back(std::make_shared<Entry>(*e));
    for (const auto& e : other.fallbacks_) fallbacks_.push_back(std::make_shared<Entry>(*e));
    return *this;
}

// The pattern stays empty, which matches every path; nest later puts its prefix there and so
// narrows the fallback to that part of the tree.
Router& Router::fallback(Handler handler) {
    auto e = std::make_shared<Entry>();
    e->handler = std::move(handler);
    fallbacks_.push_back(std::move(e));
    return *this;
}

// Wraps the entries present now; a route added afterwards runs without this layer. All of them get
// the same pointer, which common_outer relies on to recognise a shared layer.
Router& Router::layer(Layer layer) {
    auto shared = std::make_shared<const Layer>(std::move(layer));
    for (auto& e : routes_) e->layers.push_back(shared);
    for (auto& e : fallbacks_) e->layers.push_back(shared);
    // Kept for the 404 answer, which has no entry of its own to carry layers.
    own_layers_.push_back(shared);
    return *this;
}

// Fills in only limits that are still unset, so the first one given wins: a limit set on an inner
// router before nesting survives a later call on the outer one.
Router& Router::body_limit(std::uint64_t bytes) {
    for (auto& e : routes_)
        if (!e->limit) e->limit = bytes;
    for (auto& e : fallbacks_)
        if (!e->limit) e->limit = bytes;
    return *this;
}

namespace {

using LayerStack = std::vector<std::shared_ptr<const Layer>>;

// One position in the path tree. Different parameter names share the one `param` child, so names
// are not stored here but read from the chosen route's pattern.
struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> catch_all;
    std::vector<std::size_t> routes;  // indexes into Table::routes
};

struct BuiltRoute {
    std::string method;
    Pattern pattern;
    std::string label;
    Handler endpoint;  // handler wrapped in its layers
    LayerStack layers;
    std::uint64_t limit;
};

struct BuiltFallback {
    Pattern prefix;
    std::string label;  // the prefix and "/{*rest}"
    Handler endpoint;
    std::uint64_t limit;
};

// What is known about one path as a whole, across its methods.
struct PathNode {
    std::vector<std::size_t> routes;
    Handler not_allowed;  // the 405 answer wrapped in the layers the node's routes share
    std::string allow;
};

// Each round puts the next layer around what is there, so the last one ends up outermost: layers
// a, b around h run as b, then a, then h.
Handler wrap(Handler inner, const LayerStack& layers) {
    for (const auto& l : layers) {
        inner = [l, next = std::move(inner)](Request& req) -> Task<Response> { return (*l)(req, next); };
    }
    return inner;
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Every refusal of a request (an extractor's, an over-long or unreadable body) becomes a
// plain-text answer here, and is traced so a client's failing calls can be followed.
Response refusal(int status, std::string text) {
    // Logged before the text is moved into the response.
    log::trace(kRouterTarget, "rejecting request", {{"status", status}, {"text", text}});
    return Response::text(status, std::move(text));
}

// Whether the handler gave up with runtime::Cancelled because its client is gone.
bool abandoned(const std::exception_ptr& failure, const Request& req) {
    // Both signs are needed. A Cancelled thrown while the client is still there has another cause
    // and is treated as an ordinary failure.
    if (!req.client_gone().is_cancelled()) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The handler itself, with its refusals and escaped exceptions made into responses, so that
// the layers around it see a response like any other.
Handler guarded(Handler handler, std::shared_ptr<const BuildOptions> options) {
    // The specific catches answer at once; what is left is kept in `failure` and sorted below:
    // first a client that left, then map_exception, then a logged 500. Being innermost, this lets
    // outer layers add their headers to error answers as well.
    return [handler = std::move(handler), options](Request& req) -> Task<Response> {
        std::exception_ptr failure;
        try {
            co_return co_await handler(req);
        } catch (const Rejected& r) {
            Response refused = refusal(r.status(), std::string(r.text()));
            for (const auto& [name, value] : r.headers()) refused.headers().set(name, value);
            co_return refused;
        } catch (const BodyTooLarge&) {
            co_return refusal(413, "Failed to buffer the request body: length limit exceeded");
        } catch (const BodyReadError& e) {
            co_return refusal(400, std::string("Failed to buffer the request body: ") + e.what());
        } catch (const runtime::FileWorkBusy& e) {
            // The server is busy, not broken: the client may ask again shortly.
            Response busy = refusal(503, e.what());
            busy.headers().set("Retry-After", "1");
            co_return busy;
        } catch (const runtime::ServerBusy& e) {
            Response busy = refusal(e.status(), e.what());
            busy.headers().set("Retry-After", "1");
            co_return busy;
        } catch (...) {
            failure = std::current_exception();
        }
        if (abandoned(failure, req)) {
            // Nobody reads this answer: the work stopped because its client left.
            log::debug(kRouterTarget, "request abandoned by its client",
                       {{"method", std::string(req.method())}, {"path", logged_path(req)}});
            co_return Response::text(499, "Client Closed Request");
        }
        // An empty result means the mapper does not know this exception, and it goes on to the
        // 500. A mapped one is not logged here.
        if (options->map_exception) {
            if (auto mapped = options->map_exception(failure)) co_return std::move(*mapped);
        }
        log::error(kRouterTarget, "handler failed", {{"method", std::string(req.method())}, {"path", logged_path(req)},
                                                {"error", describe(failure)}});
        // The exception's text goes to the log only; the client gets a fixed sentence.
        co_return Response::text(500, "Internal Server Error");
    };
}

// Pairs a pattern with the path pieces it matched. For "/files/{*rest}" and "/files/a/b" the
// catch-all joins the remaining pieces again, giving rest = "a/b". For a fallback the pattern is
// only the prefix, so what follows it yields no parameter.
std::vector<PathParam> extract_params(const Pattern& pattern, const std::vector<std::string_view>& segs) {
    std::vector<PathParam> out;
    for (std::size_t i = 0; i < pattern.size() && i < segs.size(); ++i) {
        const Segment& s = pattern[i];
        if (s.kind == SegKind::literal) continue;
        std::string raw;
        if (s.kind == SegKind::param) {
            raw = std::string(segs[i]);
        } else {
            for (std::size_t k = i; k < segs.size(); ++k) {
                if (k > i) raw += '/';
                raw += segs[k];
            }
        }
        // Decoding comes after splitting, so an escaped slash does not start a new segment:
        // "a%2Fb" is one piece and yields "a/b". If decoding fails, the raw text is kept with the
        // flag false, leaving the decision to whoever reads the parameter.
        auto decoded = percent_decode_segment(raw);
        out.push_back(PathParam{s.text, decoded ? std::move(*decoded) : raw, decoded.has_value()});
    }
    return out;
}

// Literals are compared with the raw, undecoded piece. A parameter needs at least one character.
bool segment_matches(const Segment& s, std::string_view seg) {
    return s.kind == SegKind::literal ? s.text == seg : !seg.empty();
}

// Whether the prefix pattern matches the first segments of the path.
bool prefix_matches(const Pattern& prefix, const std::vector<std::string_view>& segs) {
    if (segs.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!segment_matches(prefix[i], segs[i])) return false;
    return true;
}

// The compiled router. Once build returns, dispatch only reads it, and it must stay where it is,
// because node_info is keyed by node addresses, among them that of `root`.
class Table {
public:
    std::vector<BuiltRoute> routes;
    std::vector<BuiltFallback> fallbacks;  // longest prefix first
    std::vector<std::unique_ptr<PathNode>> path_nodes;
    Node root;
    std::map<const Node*, PathNode*> node_info;
    Handler not_found;

    // Searches depth first from piece `i`: literal, then parameter, then catch-all. A branch that
    // ends without a route is given up and the next kind tried. With "/a/x" and "/{id}/y", the
    // path "/a/y" fails under the literal "a" and is then found with id = "a".
    const Node* find(const Node& node, const std::vector<std::string_view>& segs, std::size_t i) const {
        // A node without routes is merely a step on the way to longer paths and is no match by
        // itself.
        if (i == segs.size()) return node.routes.empty() ? nullptr : &node;
        if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
            if (const Node* n = find(*it->second, segs, i + 1)) return n;
        }
        if (node.param && !segs[i].empty()) {
            if (const Node* n = find(*node.param, segs, i + 1)) return n;
        }
        // With "/files/{*rest}", neither "/files" nor "/files/" matches here: the first has no
        // piece left, the second a single empty one.
        if (node.catch_all) {
            // The rest of the path, slashes included, must hold at least one character.
            const bool any = segs.size() - i > 1 || !segs[i].empty();
            if (any && !node.catch_all->routes.empty()) return node.catch_all.get();
        }
        return nullptr;
    }

    // The path alone picks the node, and the method is looked at only afterwards. A known path
    // with the wrong method therefore answers 405 and does not go on to a parameter route or a
    // fallback.
    Task<Response> dispatch(Request& req) const {
        const auto segs = split_path(req.path());
        if (const Node* node = find(root, segs, 0)) {
            // The lookup cannot fail: find returns only nodes with routes, and build makes an
            // entry for each of those.
            const PathNode& info = *node_info.at(node);
            const BuiltRoute* chosen = nullptr;
            const BuiltRoute* get_route = nullptr;
            for (std::size_t idx : info.routes) {
                const BuiltRoute& r = routes[idx];
                if (r.method == req.method() || r.method == "*") {
                    chosen = &r;
                    break;
                }
                if (r.method == "GET") get_route = &r;
            }
            // Decided after the loop, so an explicit HEAD route wins over the GET one whichever
            // was registered first.
            if (!chosen && req.method() == "HEAD") chosen = get_route;
            if (chosen) {
                // Set before the endpoint runs, because the layers are part of it and may read the
                // parameters, the label or the limited body. The names come from the chosen route:
                // GET and POST on one path may name the same position differently.
                req.set_path_params(extract_params(chosen->pattern, segs));
                req.set_route_pattern(chosen->label);
                req.body().set_limit(chosen->limit);
                co_return co_await chosen->endpoint(req);
            }
            // Parameters are there for the layers around the 405 answer too.
            req.set_path_params(extract_params(routes[info.routes.front()].pattern, segs));
            req.set_route_pattern(routes[info.routes.front()].label);
            co_return co_await info.not_allowed(req);
        }
        // The longest prefixes come first, so the first match is the most specific by length. A
        // prefix "/api" matches "/api" and "/api/x" but not "/apix", as whole pieces are compared.
        for (const auto& fb : fallbacks) {
            if (!prefix_matches(fb.prefix, segs)) continue;
            req.set_path_params(extract_params(fb.prefix, segs));
            req.set_route_pattern(fb.label);
            req.body().set_limit(fb.limit);
            co_return co_await fb.endpoint(req);
        }
        co_return co_await not_found(req);
    }
};

// Finds the layers that all stacks share, counted from the outermost end, where k = 1 is the last
// element. For [a, c, d] and [b, c, d] it takes d, then c, and stops at a against b, giving [c,
// d]. Layers count as equal only when they are the same object.
LayerStack common_outer(const std::vector<const LayerStack*>& stacks) {
    if (stacks.empty()) return {};
    LayerStack out;
    for (std::size_t k = 1;; ++k) {
        const LayerStack& first = *stacks.front();
        if (first.size() < k) break;
        const auto& candidate = first[first.size() - k];
        bool all = true;
        for (const auto* s : stacks)
            if (s->size() < k || (*s)[s->size() - k] != candidate) all = false;
        if (!all) break;
        // Inserting at the front keeps the order wrap expects, innermost first.
        out.insert(out.begin(), candidate);
    }
    return out;
}

}  // namespace

// Compiles the entries and throws RouterError on the first recorded error or clash. The router
// itself is unchanged, and entries added to it later do not reach the returned handler.
Handler Router::build(BuildOptions options) const {
    if (!errors_.empty()) throw RouterError(errors_.front());
    auto opts = std::make_shared<const BuildOptions>(std::move(options));
    auto table = std::make_shared<Table>();

    std::map<std::string, std::vector<std::string>> seen;  // shape → methods
    for (const auto& e : routes_) {
        const std::string shape = pattern_shape(e->pattern);
        auto& methods = seen[shape];
        // A "*" route clashes with every other method on its shape, so it stands alone there. This
        // is why dispatch may take the first route that fits without weighing "*" against an exact
        // method.
        for (const auto& m : methods) {
            if (m == e->method || m == "*" || e->method == "*")
                throw RouterError("conflicting routes: " + e->method + " " + pattern_text(e->pattern) + " is already routed");
        }
        methods.push_back(e->method);
        // The same position may be named differently by two routes, but a literal and a
        // parameter at one position are fine: the literal wins.
        Node* node = &table->root;
        for (const auto& s : e->pattern) {
            std::unique_ptr<Node>* next = nullptr;
            if (s.kind == SegKind::literal) next = &node->literal[s.text];
            else if (s.kind == SegKind::param) next = &node->param;
            else next = &node->catch_all;
            if (!*next) *next = std::make_unique<Node>();
            node = next->get();
        }
        // The index is taken before the push, so it names the route added next. An index stays
        // valid while the vector grows, where a pointer would not.
        node->routes.push_back(table->routes.size());
        table->routes.push_back(BuiltRoute{e->method, e->pattern, pattern_text(e->pattern),
                                           wrap(guarded(e->handler, opts), e->layers), e->layers,
                                           e->limit.value_or(default_body_limit)});
    }

    // Per path: the 405 answer, wrapped in the layers all its routes share.
    std::vector<Node*> stack{&table->root};
    // Runs after all routes are in, since it needs every method of a path and keeps pointers to
    // the layer stacks inside table->routes.
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        for (auto& [_, child] : n->literal) stack.push_back(child.get());
        if (n->param) stack.push_back(n->param.get());
        if (n->catch_all) stack.push_back(n->catch_all.get());
        if (n->routes.empty()) continue;
        auto info = std::make_unique<PathNode>();
        info->routes = n->routes;
        std::vector<const LayerStack*> stacks;
        std::vector<std::string> allow;
        // HEAD is listed along with GET because dispatch answers it from the GET route: GET and
        // POST on one path give "GET,HEAD,POST".
        for (std::size_t idx : n->routes) {
            const auto& r = table->routes[idx];
            stacks.push_back(&r.layers);
            allow.push_back(r.method);
            if (r.method == "GET" && std::find(allow.begin(), allow.end(), "HEAD") == allow.end()) allow.push_back("HEAD");
        }
        std::string allow_text;
        for (const auto& m : allow) {
            if (!allow_text.empty()) allow_text += ',';
            allow_text += m;
        }
        info->allow = allow_text;
        info->not_allowed = wrap(
            [allow_text](Request&) -> Task<Response> {
                Response r(405);
                r.headers().set("allow", allow_text);
                // Only shared layers go around the 405: one that belongs to a single method's
                // route has no say over a method that is not routed. It still gets, for example, a
                // logging layer put on the whole router.
                co_return r;
            },
            common_outer(stacks));
        // The map holds plain pointers; path_nodes owns the objects, and moving the unique_ptr
        // there does not change their address.
        table->node_info[n] = info.get();
        table->path_nodes.push_back(std::move(info));
    }

    std::map<std::string, bool> fallback_shapes;
    for (const auto& e : fallbacks_) {
        const std::string shape = pattern_shape(e->pattern);
        // Two fallbacks of one shape would match the same paths, and the later one would never be
        // reached.
        if (fallback_shapes[shape])
            throw RouterError("conflicting fallbacks for " + pattern_text(e->pattern));
        fallback_shapes[shape] = true;
        // pattern_text gives "/" for an empty pattern, which would make the label "//{*rest}"; the
        // empty text gives "/{*rest}".
        const std::string prefix_text = e->pattern.empty() ? std::string() : pattern_text(e->pattern);
        table->fallbacks.push_back(BuiltFallback{e->pattern, prefix_text + "/{*rest}", wrap(guarded(e->handler, opts), e->layers),
                                                 e->limit.value_or(default_body_limit)});
    }
    // dispatch takes the first prefix that matches, so this order is what makes the longest win.
    // Prefixes of equal length keep their registration order, which decides between, say, "/a" and
    // "/{x}".
    std::stable_sort(table->fallbacks.begin(), table->fallbacks.end(),
                     [](const BuiltFallback& a, const BuiltFallback& b) { return a.prefix.size() > b.prefix.size(); });
    table->not_found = wrap([](Request&) -> Task<Response> { co_return Response(404); }, own_layers_);

    // The returned handler keeps the table alive. The task from dispatch refers to the table and
    // the request without owning them, so both must last until it has finished.
    return [table](Request& req) -> Task<Response> { return table->dispatch(req); };
}

}  // namespace folioark::http
