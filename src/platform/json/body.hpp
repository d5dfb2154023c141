#pragma once
// The request-body reader, as a pure function for the HTTP layer to wire: content type,
// buffered bytes and target type in; the value or the plain-text refusal out.
//
//   415  Content-Type missing, unreadable or not JSON (checked before the body is read)
//   413  body over the router's limit
//   400  body unreadable, or not well-formed JSON
//   422  well-formed JSON that does not fit the target
//   400  a list longer than the route takes (checked while it is read)
//   400  a text longer than its member's maximum (checked while it is read)

#include "platform/json/read.hpp"
#include "platform/json/rejection.hpp"

#include <optional>
#include <string_view>

namespace folioark::json {

// application/json, or any application/*+json, parameters ignored, letter case ignored.
bool is_json_content_type(std::string_view header_value);
// The 415 refusal when the header (absent when nullopt) is not a JSON media type.
std::optional<Rejection> check_json_content_type(std::optional<std::string_view> header_value);

// For the HTTP layer while buffering.
Rejection body_too_large();
Rejection body_unreadable(std::string_view cause);

// 400 for syntax failures, 422 for data failures, with path, message and position.
Rejection body_rejection(const ReadError& error);

// The most items a list of a request body may hold where the route declares no maximum.
inline constexpr std::size_t default_max_list_items = 1000;

// The buffered body read into T (a record, a vector of records or ids, or nlohmann::json),
// each of its lists holding at most `max_items` elements and each of its texts at most its
// member's maximum.
template <class T>
Extracted<T> decode_json_body(std::string_view body, std::size_t max_items = default_max_list_items) {
    try {
        return read_json_bounded<T>(body, max_items, default_max_text_bytes);
    } catch (const ReadError& e) {
        return body_rejection(e);
    }
}

template <class T>
Extracted<T> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
    if (auto refused = check_json_content_type(content_type)) return *std::move(refused);
    return decode_json_body<T>(body);
}

}  // namespace folioark::json
