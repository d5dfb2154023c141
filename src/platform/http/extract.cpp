/*
 * Holds the parts of the extractors that do not depend on the type a handler asks for; the
 * templates in the header call them. Each takes a piece of the request and either returns its
 * value or throws Rejected with the status and text of the answer. The JSON layer's refusals
 * arrive as json::Rejection values and become exceptions in detail::reject. For a form, the
 * content type is checked first, then body_bytes reads the body, and form_rejection words a failed
 * parse.
 */
#include "platform/http/extract.hpp"

#include <charconv>
#include <limits>

namespace folioark::http {

namespace detail {

namespace {

template <class Int>
void parse_integer(const PathParam& p, Int& out, std::string_view type_name) {
    // A segment that could not be decoded skips the parse and gets the same 400 as one that is no
    // number.
    if (p.decoded) {
        const char* first = p.value.data();
        const char* last = first + p.value.size();
        // A leading '+' is accepted as integer texts usually are.
        if (first != last && *first == '+') ++first;
        // from_chars takes no '+' itself, hence the skip above. The whole segment must be used up,
        // so "7x" fails on ptr, and "3000000000" fails on ec for 32 signed bits. The last
        // condition keeps a sign from following the skipped one: "+7" is 7, "+-7" is refused.
        auto [ptr, ec] = std::from_chars(first, last, out);
        if (ec == std::errc() && ptr == last && first != last && (first == p.value.data() || first[0] != '-')) return;
    }
    throw Rejected(400, "Invalid URL: Cannot parse `" + p.value + "` as " + std::string(type_name) + " for `" + p.name + "`");
}

}  // namespace

void parse_path_value(const PathParam& p, std::int64_t& out) { parse_integer(p, out, "a signed 64-bit integer"); }
void parse_path_value(const PathParam& p, std::int32_t& out) { parse_integer(p, out, "a signed 32-bit integer"); }
void parse_path_value(const PathParam& p, std::uint64_t& out) { parse_integer(p, out, "an unsigned 64-bit integer"); }
void parse_path_value(const PathParam& p, std::uint32_t& out) { parse_integer(p, out, "an unsigned 32-bit integer"); }

void parse_path_value(const PathParam& p, std::string& out) {
    if (!p.decoded)
        throw Rejected(400, "Invalid URL: `" + p.name + "` is not valid percent-encoded UTF-8: `" + p.value + "`");
    out = p.value;
}

const PathParam& require_param(const Request& req, std::string_view name) {
    if (const PathParam* p = req.path_param(name)) return *p;
    // A handler asking for a parameter its route does not have is a programming error.
    throw Rejected(500, "No path parameter named `" + std::string(name) + "` in the matched route");
}

void reject(json::Rejection rejection) { throw Rejected(rejection.status, std::move(rejection.text)); }

}  // namespace detail

std::map<std::string, std::string> path_param_map(const Request& req) {
    std::map<std::string, std::string> out;
    for (const auto& p : req.path_params()) {
        std::string value;
        detail::parse_path_value(p, value);
        // Should a name occur twice, the later value replaces the earlier.
        out[p.name] = std::move(value);
    }
    return out;
}

std::size_t list_maximum(const Request& req) {
    const auto* declared = req.context().get<ListMaximum>();
    return declared ? declared->items : json::default_max_list_items;
}

void check_list_length(const Request& req, std::string_view what, std::size_t items) {
    const auto maximum = list_maximum(req);
    // A list of exactly the maximum passes: with a maximum of 100, 100 items are accepted and 101
    // refused.
    if (items > maximum) throw Rejected(400, "Too long a list: " + std::string(what) + ": " + json::too_many_items(maximum));
}

Task<std::string> body_bytes(Request& req) {
    try {
        // The await has to stay inside the try, as the body's errors surface when it resumes.
        // Exceptions of other types pass through unchanged.
        co_return co_await req.body().read_all();
    } catch (const BodyTooLarge&) {
        detail::reject(json::body_too_large());
    } catch (const BodyReadError& e) {
        detail::reject(json::body_unreadable(e.what()));
    }
}

json::Rejection form_rejection(const json::ReadError& error) {
    // A text over its length limit is a 400, as an overlong list is; other read errors are a 422.
    if (error.category() == json::ReadError::Category::too_long_text)
        return json::Rejection{400, "Too long a text: " + error.message()};
    return json::Rejection{422, "Failed to deserialize form body: " + error.message()};
}

void check_form_content_type(const Request& req) {
    const auto value = req.header("content-type");
    // A missing header reads as empty text, which fails the comparison below and so gives the 415.
    std::string_view type = value.value_or("");
    // Parameters are cut off before comparing, so "application/x-www-form-urlencoded;
    // charset=utf-8" is accepted. Without a semicolon find gives npos and the whole value stays.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    if (!iequals(type, "application/x-www-form-urlencoded"))
        throw Rejected(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

}  // namespace folioark::http
