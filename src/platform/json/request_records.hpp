#pragma once
// The records requests are read into, as the process uses them: each extractor that reads a
// body, a query string or a form into a type names the type here once, at start, so that one
// test checks every text of every record a request can carry at its maximum and one byte past
// it, from the declarations alone (text_probe.hpp). A record a new route reads is checked by
// being read.

#include "platform/json/body.hpp"
#include "platform/json/query.hpp"
#include "platform/json/shape.hpp"
#include "platform/json/text_probe.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::json {

enum class RequestForm : std::uint8_t { body, query, form };

struct RequestRecord {
    // The type's form as the reference shows it.
    std::string shape;
    RequestForm form = RequestForm::body;
    std::vector<TextSite> (*sites)() = nullptr;
    // The request layer's reading of a text: nothing when it reads, else its refusal.
    std::optional<Rejection> (*read)(std::string_view text) = nullptr;
};

// Every type noted so far (each once), in the order first noted.
std::vector<RequestRecord> request_records();
bool note_request_record(RequestRecord record);

namespace detail {
template <class T>
std::optional<Rejection> read_body_refusal(std::string_view text) {
    auto read = decode_json_body<T>(text);
    if (auto* refused = std::get_if<Rejection>(&read)) return std::move(*refused);
    return std::nullopt;
}
template <class R>
std::optional<Rejection> read_query_refusal(std::string_view text) {
    auto read = read_query<R>(text);
    if (auto* refused = std::get_if<Rejection>(&read)) return std::move(*refused);
    return std::nullopt;
}
}  // namespace detail

// Named by using them (`(void)json::noted_body<T>;`): made once, before main.
template <class T>
inline const bool noted_body =
    note_request_record({body_shape<T>(), RequestForm::body, &body_text_sites<T>, &detail::read_body_refusal<T>});
template <class R>
inline const bool noted_query =
    note_request_record({query_shape<R>(), RequestForm::query, &query_text_sites<R>, &detail::read_query_refusal<R>});
template <class R>
inline const bool noted_form =
    note_request_record({query_shape<R>(), RequestForm::form, &query_text_sites<R>, &detail::read_query_refusal<R>});

}  // namespace folioark::json
