#pragma once
// How each C++ value type is read from JSON text, written, and read from a query-string
// value. A record member picks its codec from its type (codec_for), or names one of the
// special codecs (enum texts, lenient numbers) in its declaration.

#include "platform/json/error.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/writer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace folioark::json {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

namespace detail {
std::int64_t read_signed(TextReader& r, std::int64_t min, std::int64_t max, std::string_view word);
std::uint64_t read_unsigned(TextReader& r, std::uint64_t max, std::string_view word);
double read_double(TextReader& r, std::string_view word);
// An enumeration text, or a one-key object whose key is the text and whose value is null.
std::size_t read_variant(TextReader& r, std::span<const std::string_view> texts);
std::size_t query_variant(std::string_view text, std::span<const std::string_view> texts);
std::int64_t query_integer(std::string_view text, std::int64_t min, std::int64_t max);
}  // namespace detail

struct BoolCodec {
    using value_type = bool;
    void read(TextReader& r, bool& out) const;
    void write(Writer& w, bool value) const { w.boolean(value); }
    void read_query(std::string_view text, bool& out) const;
};

// Integers of a fixed width; `size_word` names an unsigned size "usize" in messages.
template <class T, bool size_word = false>
struct IntCodec {
    using value_type = T;
    static constexpr std::string_view word() {
        if constexpr (size_word) return "usize";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else static_assert(sizeof(T) == 0, "integer width without a JSON form");
    }
    void read(TextReader& r, T& out) const {
        if constexpr (std::is_signed_v<T>) {
            out = static_cast<T>(detail::read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                     word()));
        } else {
            out = static_cast<T>(detail::read_unsigned(r, std::numeric_limits<T>::max(), word()));
        }
    }
    void write(Writer& w, T value) const {
        if constexpr (std::is_signed_v<T>) w.integer(value);
        else w.unsigned_integer(value);
    }
    void read_query(std::string_view text, T& out) const
        requires std::is_signed_v<T>
    {
        out = static_cast<T>(
            detail::query_integer(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
};

template <class T>
struct FloatCodec {
    using value_type = T;
    void read(TextReader& r, T& out) const {
        out = static_cast<T>(detail::read_double(r, std::is_same_v<T, float> ? "f32" : "f64"));
    }
    void write(Writer& w, T value) const { w.number(value); }
};

struct StringCodec {
    using value_type = std::string;
    void read(TextReader& r, std::string& out) const;
    void write(Writer& w, const std::string& value) const { w.string(value); }
    void read_query(std::string_view text, std::string& out) const { out.assign(text); }
};

// A text restricted to fixed alternatives, kept as text (for values whose enumeration
// belongs to another layer).
struct TextsCodec {
    using value_type = std::string;
    std::span<const std::string_view> texts;

    void read(TextReader& r, std::string& out) const { out.assign(texts[detail::read_variant(r, texts)]); }
    void write(Writer& w, const std::string& value) const { w.string(value); }
    void read_query(std::string_view text, std::string& out) const {
        out.assign(texts[detail::query_variant(text, texts)]);
    }
};

template <std::size_t N>
constexpr TextsCodec one_of(const std::array<std::string_view, N>& texts) {
    return TextsCodec{std::span<const std::string_view>(texts)};
}

// An enumeration declares its texts, in enumerator order (0, 1, 2 ...), next to itself:
//   constexpr auto json_enum_texts(BookFileType) { return std::to_array<std::string_view>({"PDF", ...}); }
template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires { json_enum_texts(E{}); };

template <DeclaredEnum E>
struct EnumCodec {
    using value_type = E;
    static constexpr auto texts = json_enum_texts(E{});

    void read(TextReader& r, E& out) const { out = static_cast<E>(detail::read_variant(r, texts)); }
    void write(Writer& w, E value) const { w.string(texts[static_cast<std::size_t>(value)]); }
    void read_query(std::string_view text, E& out) const { out = static_cast<E>(detail::query_variant(text, texts)); }
};

template <class E>
constexpr std::string_view enum_text(E value)
    requires DeclaredEnum<E>
{
    return EnumCodec<E>::texts[static_cast<std::size_t>(value)];
}

template <class C>
struct OptionalCodec {
    using value_type = std::optional<typename C::value_type>;
    [[no_unique_address]] C inner{};

    void read(TextReader& r, value_type& out) const {
        if (r.peek() == 'n') {
            r.bump();
            r.literal("ull");
            out.reset();
            return;
        }
        inner.read(r, out.emplace());
    }
    void write(Writer& w, const value_type& value) const {
        if (value) inner.write(w, *value);
        else w.null();
    }
    // A key present in a query string is present even with an empty value.
    void read_query(std::string_view text, value_type& out) const { inner.read_query(text, out.emplace()); }
};

// A member whose absence and explicit null mean different things (an update that keeps what
// it is not sent and clears what is sent as null): absent leaves the outer optional empty,
// null engages it with no value.
template <class C>
struct NullableCodec {
    using value_type = std::optional<std::optional<typename C::value_type>>;
    [[no_unique_address]] C inner{};

    void read(TextReader& r, value_type& out) const { OptionalCodec<C>{inner}.read(r, out.emplace()); }
    void write(Writer& w, const value_type& value) const {
        OptionalCodec<C>{inner}.write(w, value ? *value : typename OptionalCodec<C>::value_type());
    }
};
using NullableTextCodec = NullableCodec<StringCodec>;

template <class C>
struct SeqCodec {
    using element_type = typename C::value_type;
    using value_type = std::vector<element_type>;
    [[no_unique_address]] C inner{};

    void read(TextReader& r, value_type& out) const {
        const int c = r.peek();
        if (c != '[') {
            if (c < 0) r.fail_eof_value();
            r.fail_invalid_type("a sequence");
        }
        out.clear();
        r.read_elements([&](std::size_t) {
            element_type element{};
            inner.read(r, element);
            out.push_back(std::move(element));
        });
    }
    void write(Writer& w, const value_type& value) const {
        w.begin_array();
        for (const auto& element : value) inner.write(w, element);
        w.end_array();
    }
};

// A map of text keys; a key repeated inside it keeps its last value.
template <class C>
struct MapCodec {
    using mapped_type = typename C::value_type;
    using value_type = std::map<std::string, mapped_type>;
    [[no_unique_address]] C inner{};

    void read(TextReader& r, value_type& out) const {
        const int c = r.peek();
        if (c != '{') {
            if (c < 0) r.fail_eof_value();
            r.fail_invalid_type("a map");
        }
        out.clear();
        r.read_entries([&](const std::string& key) {
            mapped_type value{};
            inner.read(r, value);
            out.insert_or_assign(key, std::move(value));
        });
    }
    void write(Writer& w, const value_type& value) const {
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            inner.write(w, v);
        }
        w.end_object();
    }
};

// Any JSON value, held as a generic tree (objects with sorted keys, the last repeated key
// winning). Records holding one include <nlohmann/json.hpp> themselves.
struct AnyCodec {
    using value_type = nlohmann::json;
    void read(TextReader& r, nlohmann::json& out) const;
    void write(Writer& w, const nlohmann::json& value) const;
};

template <class R>
struct RecordCodec;

template <class T>
concept Record = requires { T::json_record(); };

template <class V>
struct codec_for;
template <class V>
using codec_for_t = typename codec_for<V>::type;

template <>
struct codec_for<bool> {
    using type = BoolCodec;
};
template <class V>
    requires(std::is_integral_v<V> && !std::is_same_v<V, bool>)
struct codec_for<V> {
    using type = IntCodec<V>;
};
template <class V>
    requires std::is_floating_point_v<V>
struct codec_for<V> {
    using type = FloatCodec<V>;
};
template <>
struct codec_for<std::string> {
    using type = StringCodec;
};
template <DeclaredEnum E>
struct codec_for<E> {
    using type = EnumCodec<E>;
};
template <class V>
struct codec_for<std::optional<V>> {
    using type = OptionalCodec<codec_for_t<V>>;
};
template <class V>
struct codec_for<std::vector<V>> {
    using type = SeqCodec<codec_for_t<V>>;
};
template <class V>
struct codec_for<std::map<std::string, V>> {
    using type = MapCodec<codec_for_t<V>>;
};
template <>
struct codec_for<nlohmann::json> {
    using type = AnyCodec;
};
template <Record R>
struct codec_for<R> {
    using type = RecordCodec<R>;
};

// A codec named for a member applies to the member's type itself, or through the
// optional and vector wrappers around it.
template <class C, class V>
struct adapt_codec;
template <class C, class V>
    requires std::is_same_v<typename C::value_type, V>
struct adapt_codec<C, V> {
    using type = C;
    static constexpr type make(C codec) { return codec; }
};
template <class C, class V>
    requires(!std::is_same_v<typename C::value_type, std::optional<V>>)
struct adapt_codec<C, std::optional<V>> {
    using type = OptionalCodec<typename adapt_codec<C, V>::type>;
    static constexpr type make(C codec) { return type{adapt_codec<C, V>::make(codec)}; }
};
template <class C, class V>
    requires(!std::is_same_v<typename C::value_type, std::vector<V>>)
struct adapt_codec<C, std::vector<V>> {
    using type = SeqCodec<typename adapt_codec<C, V>::type>;
    static constexpr type make(C codec) { return type{adapt_codec<C, V>::make(codec)}; }
};

inline constexpr IntCodec<std::uint64_t, true> usize{};

}  // namespace folioark::json
