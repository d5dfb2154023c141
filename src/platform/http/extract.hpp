#pragma once
// Extractors: what a handler takes from the request, each refusing with its plain-text
// answer (thrown as Rejected and answered by the router) before the handler's own work.
//
//   path_param<T>   400 when the segment does not parse as T
//   query<R>        400 "Failed to deserialize query string: ..."
//   json_body<T>    415, 413, 400, 422 (the JSON layer's texts); 400 for a list over the
//                   route's maximum (ListMaximum)
//   form<R>         415, 413, 400, 422
//   body_bytes      413, 400
//   multipart       400 "Invalid `boundary` for `multipart/form-data` request" (multipart.hpp)

#include "platform/http/rejected.hpp"
#include "platform/http/request.hpp"
#include "platform/json/body.hpp"
#include "platform/json/query.hpp"
#include "platform/json/request_records.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::http {

namespace detail {
// One overload per type a path segment can be read into; each throws Rejected.
void parse_path_value(const PathParam& p, std::int64_t& out);
void parse_path_value(const PathParam& p, std::int32_t& out);
void parse_path_value(const PathParam& p, std::uint64_t& out);
void parse_path_value(const PathParam& p, std::uint32_t& out);
void parse_path_value(const PathParam& p, std::string& out);
const PathParam& require_param(const Request& req, std::string_view name);
[[noreturn]] void reject(json::Rejection rejection);
}  // namespace detail

// The matched route's parameter `name` as T.
template <class T>
T path_param(const Request& req, std::string_view name) {
    T out{};
    detail::parse_path_value(detail::require_param(req, name), out);
    return out;
}

// Every parameter of the matched route, decoded; 400 when one is not valid percent-encoded UTF-8.
std::map<std::string, std::string> path_param_map(const Request& req);

// The query string (absent and empty alike) read into the record R.
template <class R>
R query(const Request& req) {
    (void)json::noted_query<R>;
    auto read = json::read_query<R>(req.query().value_or(""));
    if (auto* refused = std::get_if<json::Rejection>(&read)) detail::reject(std::move(*refused));
    return std::get<R>(std::move(read));
}

// The most items a list that the client sends may hold on this request: what its route
// declares, put in the request's context by the layer that serves the route.
struct ListMaximum {
    std::size_t items = json::default_max_list_items;
};
std::size_t list_maximum(const Request& req);
// 400 "Too long a list: …" when a list read by hand (a repeated query key, say) named `what`
// has more than list_maximum(req) items.
void check_list_length(const Request& req, std::string_view what, std::size_t items);
// The list read by hand with each entry once, where it was first sent, then checked as
// check_list_length does: an entry sent again asks for nothing more, so it neither counts
// against the bound nor makes the work that follows do its part twice.
template <class T>
void check_distinct_list(const Request& req, std::string_view what, std::vector<T>& items) {
    std::set<T, std::less<>> seen;
    std::erase_if(items, [&seen](const T& item) { return !seen.insert(item).second; });
    check_list_length(req, what, items.size());
}

// The whole body in memory, under the route's body limit.
Task<std::string> body_bytes(Request& req);

// The body as JSON read into T; the content type is checked before any byte is read.
template <class T>
Task<T> json_body(Request& req) {
    (void)json::noted_body<T>;
    if (auto refused = json::check_json_content_type(req.header("content-type"))) detail::reject(std::move(*refused));
    const std::string text = co_await body_bytes(req);
    auto read = json::decode_json_body<T>(text, list_maximum(req));
    if (auto* refused = std::get_if<json::Rejection>(&read)) detail::reject(std::move(*refused));
    co_return std::get<T>(std::move(read));
}

// An application/x-www-form-urlencoded body read into the record R.
json::Rejection form_rejection(const json::ReadError& error);
void check_form_content_type(const Request& req);

template <class R>
Task<R> form(Request& req) {
    (void)json::noted_form<R>;
    check_form_content_type(req);
    const std::string text = co_await body_bytes(req);
    try {
        co_return json::read_query_record<R>(text);
    } catch (const json::ReadError& e) {
        detail::reject(form_rejection(e));
    }
}

}  // namespace folioark::http
