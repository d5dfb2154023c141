/*
 * Reads typed values out of an already parsed nlohmann::json tree. The codec argument selects the
 * value_read overload, and the helpers in detail do the type and range checks. A wrong JSON type
 * is thrown as invalid_type through value_mismatch, an integer of the right type but outside its
 * range as invalid_value. These errors are built without a line and column, since the tree does
 * not carry them here.
 */
#include "platform/json/value_read.hpp"

#include "platform/json/text_util.hpp"


namespace folioark::json {
namespace {

using Category = ReadError::Category;
using Type = nlohmann::json::value_t;

}  // namespace

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case Type::boolean: return describe_bool(value.get<bool>());
        case Type::number_integer: return describe_integer(value.get<std::int64_t>());
        case Type::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
        case Type::number_float: return describe_float(value.get<double>());
        case Type::string: return describe_string(value.get_ref<const std::string&>());
        case Type::array: return describe_sequence();
        case Type::object: return describe_map();
        // Takes null and also the library's binary and discarded kinds, which have no description
        // of their own.
        default: return describe_null();
    }
}

namespace detail {

// Always throws. The callers below rely on that, since they go on as if the type had matched.
void value_mismatch(const nlohmann::json& value, std::string_view expected) {
    throw ReadError(Category::data, invalid_type(describe_value(value), expected));
}

// The library's parser stores non-negative integers as unsigned and negative ones as signed, while
// values set from code can be signed and positive, so both kinds are handled. A float is a
// mismatch even when whole, such as 2.0.
std::int64_t value_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max, std::string_view word) {
    if (value.type() == Type::number_unsigned) {
        const auto u = value.get<std::uint64_t>();
        // The cast needs a max that is not negative. With max 127 the value 300 fails the test and
        // drops to the invalid_value throw at the end.
        if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    } else if (value.type() == Type::number_integer) {
        const auto i = value.get<std::int64_t>();
        if (i >= min && i <= max) return i;
    } else {
        value_mismatch(value, word);
    }
    throw ReadError(Category::data, invalid_value(describe_value(value), word));
}

std::uint64_t value_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view word) {
    if (value.type() == Type::number_unsigned) {
        const auto u = value.get<std::uint64_t>();
        if (u <= max) return u;
    } else if (value.type() == Type::number_integer) {
        const auto i = value.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
        if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
    } else {
        value_mismatch(value, word);
    }
    throw ReadError(Category::data, invalid_value(describe_value(value), word));
}

double value_double(const nlohmann::json& value, std::string_view word) {
    // Takes integers too; those beyond 2^53 may be rounded on conversion.
    if (!value.is_number()) value_mismatch(value, word);
    return value.get<double>();
}

// Returns the index in `texts` of the name found. The name may come as a plain string or as the
// only key of an object whose value is null, so `"a"` and `{"a": null}` give the same index.
std::size_t value_variant(const nlohmann::json& value, std::span<const std::string_view> texts) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (auto i = find_text(text, texts)) return *i;
        throw ReadError(Category::data, unknown_variant(text, texts));
    }
    if (value.is_object()) {
        // Also refuses the empty object, so begin() below points at a real entry.
        if (value.size() != 1) throw ReadError(Category::data, invalid_value(describe_map(), "map with a single key"));
        const auto entry = value.begin();
        const auto index = find_text(entry.key(), texts);
        if (!index) throw ReadError(Category::data, unknown_variant(entry.key(), texts));
        if (!entry.value().is_null()) value_mismatch(entry.value(), "unit");
        return *index;
    }
    value_mismatch(value, "string or map");
}

}  // namespace detail

void value_read(const BoolCodec&, const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) detail::value_mismatch(value, "a boolean");
    out = value.get<bool>();
}

void value_read(const StringCodec&, const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) detail::value_mismatch(value, "a string");
    out = value.get_ref<const std::string&>();
}

void value_read(const TextsCodec& codec, const nlohmann::json& value, std::string& out) {
    // The index is found before anything is assigned, so a failed lookup leaves `out` as it was.
    out.assign(codec.texts[detail::value_variant(value, codec.texts)]);
}

// Copies the whole subtree, so `out` does not depend on the source tree afterwards.
void value_read(const AnyCodec&, const nlohmann::json& value, nlohmann::json& out) { out = value; }

// This and the other two optional overloads make no type check of their own: the helper decides
// what is acceptable, and its result, empty or not, replaces `out`.
void value_read(const LenientI32Codec&, const nlohmann::json& value, std::optional<std::int32_t>& out) {
    out = lenient_i32_from(value);
}

void value_read(const NumberOrTextCodec&, const nlohmann::json& value, std::optional<double>& out) {
    out = number_or_text_from(value);
}

void value_read(const LenientI64Codec&, const nlohmann::json& value, std::optional<std::int64_t>& out) {
    out = lenient_i64_from(value);
}

}  // namespace folioark::json
