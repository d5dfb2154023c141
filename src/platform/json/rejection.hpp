#pragma once
// The plain-text refusal that the body and query-string readers answer before a
// handler runs.

#include <string>
#include <string_view>
#include <variant>

namespace folioark::json {

struct Rejection {
    int status = 400;
    std::string text;

    bool operator==(const Rejection&) const = default;
};

// The content type of every refusal; the body is the text alone.
inline constexpr std::string_view rejection_content_type = "text/plain; charset=utf-8";

// What an extractor gives: the value, or the refusal to send instead.
template <class T>
using Extracted = std::variant<T, Rejection>;

}  // namespace folioark::json
