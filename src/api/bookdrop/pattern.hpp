#pragma once
// File-name patterns of the bookdrop: a pattern such as "{Authors} - {Title}" (or a plain
// regular expression with named groups) turns a file name into metadata members.
//
// Patterns are text from the client compiled as regular expressions, so they go through RE2:
// matching is linear in the name's length whatever the pattern, and the compiled program's
// memory is bounded (a pattern beyond it is refused like one that does not compile).

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace folioark::api::bookdrop_pattern {

struct GroupSpec {
    std::optional<std::string> key;          // the metadata member the group fills
    std::optional<std::string> date_format;  // for a published date written with a format
};

struct CompiledPattern {
    std::shared_ptr<const re2::RE2> regex;
    std::vector<GroupSpec> groups;  // group 1 first
};

// BadRequest "Pattern must not be empty", "Invalid pattern: {}" (placeholder patterns) or
// "Invalid regex pattern: {}" (plain expressions).
CompiledPattern compile_pattern(std::string_view pattern);

// The members extracted from the file name's stem (a JSON object, possibly empty), or nothing
// when the expression is not found in it.
std::optional<nlohmann::json> extract_fields(const CompiledPattern& pattern, std::string_view file_name);

// The date as "%Y-%m-%d", read with the given format or one inferred from the text; nothing
// when it cannot be read or is no calendar date.
std::optional<std::string> normalize_date(std::string_view text, std::optional<std::string_view> date_format);

}  // namespace folioark::api::bookdrop_pattern
