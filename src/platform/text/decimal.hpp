#pragma once
// Whole numbers as callers write them in paths, query strings and stored text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::text {

// A signed 64-bit decimal: one optional sign, then digits only; no blanks, nothing that
// overflows (the most negative value reads).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace folioark::text
