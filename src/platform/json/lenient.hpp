#pragma once
// Lenient number forms that a few keys accept: each reads the value whole, then decides.

#include "platform/json/codecs.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::json {

// A signed 32-bit integer given as an integer, any other number (truncated toward zero
// and saturated), a decimal text (trimmed; empty gives nothing) or null.
struct LenientI32Codec {
    using value_type = std::optional<std::int32_t>;
    void read(TextReader& r, value_type& out) const;
    void write(Writer& w, const value_type& value) const {
        if (value) w.integer(*value);
        else w.null();
    }
};

// A double given as any number, a float text (trimmed; empty gives nothing) or null.
struct NumberOrTextCodec {
    using value_type = std::optional<double>;
    void read(TextReader& r, value_type& out) const;
    void write(Writer& w, const value_type& value) const {
        if (value) w.number(*value);
        else w.null();
    }
};

// "a number or string-encoded number": a signed 64-bit integer given as an integer or as
// an exact decimal text; an empty text gives nothing, as in query strings.
struct LenientI64Codec {
    using value_type = std::optional<std::int64_t>;
    void read(TextReader& r, value_type& out) const;
    void write(Writer& w, const value_type& value) const {
        if (value) w.integer(*value);
        else w.null();
    }
    void read_query(std::string_view text, value_type& out) const;
};

inline constexpr LenientI32Codec lenient_i32{};
inline constexpr NumberOrTextCodec number_or_text{};
inline constexpr LenientI64Codec lenient_i64{};

// The same rules applied to a value that is already parsed; failures carry no position.
std::optional<std::int32_t> lenient_i32_from(const nlohmann::json& value);
std::optional<double> number_or_text_from(const nlohmann::json& value);
std::optional<std::int64_t> lenient_i64_from(const nlohmann::json& value);

}  // namespace folioark::json
