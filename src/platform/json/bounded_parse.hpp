#pragma once
// Outside JSON (provider answers, identity providers, mail servers) read into nlohmann::json.
// The parser itself keeps its own stack, but copying, comparing or printing a value recurses
// once per level; a document nested deeper than any real answer is refused instead. The read
// costs time linear in the text: an answer of many small records costs no more per record
// than one of a few large ones.

#include "platform/runtime/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace folioark::json {

// Arrays and objects may nest this deep; the outermost counts as level 1.
inline constexpr int max_outside_depth = 128;

// The document, or a discarded value (is_discarded()) when it is not JSON or nests deeper
// than max_outside_depth; `error`, when given, then receives why. Never throws a parse error.
nlohmann::json parse_outside(std::string_view text, std::string* error = nullptr);

// The same on the blocking pool: an answer of megabytes takes a while to read, which an I/O
// thread must not spend. `text` and `error` must outlive the await.
runtime::Task<nlohmann::json> parse_outside_blocking(std::string_view text, std::string* error = nullptr);

}  // namespace folioark::json
