/*
 * Turns a parsed JSON tree into typed C++ values by overload resolution on the codec. read_value
 * starts from a value-initialised T and passes it down by reference. The optional, sequence, map
 * and record overloads call value_read again for their inner codecs until a scalar is reached.
 * Values are filled in place and failures are thrown, so an object passed directly to value_read
 * may be left half filled after an error, while read_value then returns nothing.
 */
#pragma once
// Reading a record from a JSON value that is already parsed (a body taken first as any
// JSON value). Objects are visited in ascending key order, a key repeated in the original
// text has already kept its last value, and failures carry their message only: no path,
// line or column.

#include "platform/json/lenient.hpp"
#include "platform/json/record.hpp"

#include <nlohmann/json.hpp>

namespace folioark::json {

// "null", "boolean `true`", "integer `3`", "floating point `2.5`", "string \"x\"" ...
std::string describe_value(const nlohmann::json& value);

void value_read(const BoolCodec&, const nlohmann::json& value, bool& out);
void value_read(const StringCodec&, const nlohmann::json& value, std::string& out);
void value_read(const TextsCodec& codec, const nlohmann::json& value, std::string& out);
void value_read(const AnyCodec&, const nlohmann::json& value, nlohmann::json& out);
void value_read(const LenientI32Codec&, const nlohmann::json& value, std::optional<std::int32_t>& out);
void value_read(const NumberOrTextCodec&, const nlohmann::json& value, std::optional<double>& out);
void value_read(const LenientI64Codec&, const nlohmann::json& value, std::optional<std::int64_t>& out);

namespace detail {
std::int64_t value_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max, std::string_view word);
std::uint64_t value_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view word);
double value_double(const nlohmann::json& value, std::string_view word);
std::size_t value_variant(const nlohmann::json& value, std::span<const std::string_view> texts);
// Callers depend on this not returning: the sequence and map readers go straight on to iterate the
// value after their type check.
[[noreturn]] void value_mismatch(const nlohmann::json& value, std::string_view expected);
}  // namespace detail

template <class T, bool S>
void value_read(const IntCodec<T, S>& codec, const nlohmann::json& value, T& out) {
    if constexpr (std::is_signed_v<T>) {
        // The limits of T travel with the call, -128 and 127 for an 8-bit type, and the narrowing
        // cast relies on value_signed keeping to them.
        out = static_cast<T>(
            detail::value_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), codec.word()));
    } else {
        out = static_cast<T>(detail::value_unsigned(value, std::numeric_limits<T>::max(), codec.word()));
    }
}

template <class T>
void value_read(const FloatCodec<T>&, const nlohmann::json& value, T& out) {
    out = static_cast<T>(detail::value_double(value, std::is_same_v<T, float> ? "f32" : "f64"));
}

template <class E>
void value_read(const EnumCodec<E>& codec, const nlohmann::json& value, E& out) {
    // The number is cast to E with no table between, so the order of codec.texts has to agree with
    // the enumerators' numeric values.
    out = static_cast<E>(detail::value_variant(value, codec.texts));
}

template <class C>
void value_read(const OptionalCodec<C>& codec, const nlohmann::json& value, typename OptionalCodec<C>::value_type& out) {
    if (value.is_null()) {
        out.reset();
        return;
    }
    // emplace discards any earlier content, so the inner codec starts from a fresh value.
    value_read(codec.inner, value, out.emplace());
}

template <class C>
void value_read(const SeqCodec<C>& codec, const nlohmann::json& value, typename SeqCodec<C>::value_type& out) {
    // Checked before clear, so a value of the wrong type leaves the caller's container as it was.
    if (!value.is_array()) detail::value_mismatch(value, "a sequence");
    out.clear();
    for (const auto& element : value) {
        // A fresh item for each element keeps members absent from one record from inheriting those
        // of the record before.
        typename SeqCodec<C>::element_type item{};
        value_read(codec.inner, element, item);
        out.push_back(std::move(item));
    }
}

template <class C>
void value_read(const MapCodec<C>& codec, const nlohmann::json& value, typename MapCodec<C>::value_type& out) {
    if (!value.is_object()) detail::value_mismatch(value, "a map");
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
        typename MapCodec<C>::mapped_type item{};
        value_read(codec.inner, it.value(), item);
        out.insert_or_assign(it.key(), std::move(item));
    }
}

namespace detail {

template <class R, class Def, std::size_t... I>
void value_read_record(const nlohmann::json& value, R& out, const Def& def, std::index_sequence<I...>) {
    using Category = ReadError::Category;
    if (value.is_object()) {
        std::array<bool, Def::size> seen{};
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            // Returns true on a match, which ends the || fold for this key. A key that matches no
            // member is ignored.
            const auto try_member = [&](const auto& m, bool& was_seen) {
                if (!m.matches(key)) return false;
                // Object keys are unique, so this is reached when two different keys match the
                // same member.
                if (was_seen) throw ReadError(Category::data, duplicate_field(m.key));
                was_seen = true;
                value_read(m.codec, it.value(), out.*(m.field));
                return true;
            };
            (try_member(member_at<I>(def.members), seen[I]) || ...);
        }
        const auto check_present = [&](const auto& m, bool was_seen) {
            if (!was_seen && m.presence == Presence::required) throw ReadError(Category::data, missing_field(m.key));
        };
        (check_present(member_at<I>(def.members), seen[I]), ...);
        return;
    }
    if (value.is_array()) {
        const std::size_t length = value.size();
        const auto read_position = [&](const auto& m, std::size_t index) {
            if (index < length) {
                // An element is paired with a member by position alone. Given one element and
                // three members, the second defaulted and the third required, the second is left
                // alone and the third fails with index 2.
                value_read(m.codec, value[index], out.*(m.field));
            } else if (m.presence != Presence::defaulted) {
                throw ReadError(Category::data, invalid_length(index, struct_array_word(def.name, Def::size)));
            }
        };
        (read_position(member_at<I>(def.members), I), ...);
        // Runs after the members are read, so a bad element among the declared positions is
        // reported ahead of surplus ones.
        if (length > Def::size) throw ReadError(Category::data, invalid_length(length, "fewer elements in array"));
        return;
    }
    value_mismatch(value, struct_word(def.name));
}

}  // namespace detail

// Nested records work although this overload comes last: the value_read calls in the templates
// above depend on the codec type, so argument-dependent lookup finds it at instantiation.
template <class R>
void value_read(const RecordCodec<R>&, const nlohmann::json& value, R& out) {
    const auto& def = record_def<R>;
    detail::value_read_record(value, out, def, std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{});
}

// Throws ReadError (data category, message only).
template <class T, class C = codec_for_t<T>>
T read_value(const nlohmann::json& value, const C& codec = C{}) {
    // Members that may be absent keep what this initialisation gives them, because the record
    // reader does not write to them.
    T out{};
    value_read(codec, value, out);
    return out;
}

}  // namespace folioark::json
