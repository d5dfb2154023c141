#pragma once
// A record's form as the API reference shows it, read from the declaration that reads it:
//   body_shape<ShelfCreateRequest>()   {name: text, icon?: text, isPublic?: true/false}
//   query_shape<YearQuery>()           year: integer
// A key without "?" must be given; the others may be left out. A record inside a record shows
// as {…}, a list as [element], an enumeration or a fixed set of texts as "A"|"B". A type its
// reader takes apart by hand declares its form beside that reader:
//   static constexpr std::array<ShapeMember, 2> json_shape() { return {{{"metadata", Presence::required, "{…}"}, …}}; }

#include "platform/json/record.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace folioark::json {

// One member of a form declared by hand.
struct ShapeMember {
    std::string_view key;
    Presence presence;
    std::string_view form;
};

template <class T>
concept DeclaredShape = requires { T::json_shape(); };

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};

// "A"|"B"|"C"
std::string texts_form(std::span<const std::string_view> texts);
std::string member_form(std::string_view key, Presence presence, std::string_view form);

template <class V>
std::string value_form() {
    if constexpr (is_optional_v<V>) return value_form<typename V::value_type>();
    else if constexpr (std::is_same_v<V, bool>) return "true/false";
    else if constexpr (std::is_same_v<V, std::string>) return "text";
    else if constexpr (std::is_enum_v<V> && requires { json_enum_texts(V{}); }) return texts_form(json_enum_texts(V{}));
    else if constexpr (std::is_integral_v<V>) return "integer";
    else if constexpr (std::is_floating_point_v<V>) return "number";
    else if constexpr (is_vector<V>::value) return "[" + value_form<typename V::value_type>() + "]";
    else if constexpr (is_text_map<V>::value) return "{text: " + value_form<typename V::mapped_type>() + "}";
    else if constexpr (Record<V> || DeclaredShape<V>) return "{…}";
    else return "JSON";
}

// The codec a member reads with knows more than its type: the texts of one_of, the elements of
// a list.
template <class C>
std::string codec_form(const C& codec) {
    using V = typename C::value_type;
    if constexpr (requires { codec.texts; }) {
        return texts_form(std::span<const std::string_view>(codec.texts));
    } else if constexpr (requires { codec.inner; }) {
        if constexpr (is_vector<V>::value) return "[" + codec_form(codec.inner) + "]";
        else if constexpr (is_text_map<V>::value) return "{text: " + codec_form(codec.inner) + "}";
        else return codec_form(codec.inner);
    } else {
        return value_form<V>();
    }
}

template <class R>
void add_members(std::vector<std::string>& out);

template <class M>
void add_member(std::vector<std::string>& out, const M& m) {
    out.push_back(member_form(m.key, m.presence, codec_form(m.codec)));
}
template <class R, class Inner>
void add_member(std::vector<std::string>& out, const Flattened<R, Inner>&) {
    add_members<Inner>(out);
}

template <class Def, std::size_t... I>
void add_declared(std::vector<std::string>& out, const Def& def, std::index_sequence<I...>) {
    (add_member(out, member_at<I>(def.members)), ...);
}

template <class R>
void add_members(std::vector<std::string>& out) {
    if constexpr (DeclaredShape<R>) {
        for (const auto& m : R::json_shape()) out.push_back(member_form(m.key, m.presence, m.form));
    } else {
        const auto& def = record_def<R>;
        add_declared(out, def, std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{});
    }
}

std::string joined(const std::vector<std::string>& members);

}  // namespace detail

// The form of a JSON body: a record, a hand-declared form, a list of either or of plain values.
template <class T>
std::string body_shape() {
    if constexpr (detail::is_vector<T>::value) {
        return "[" + body_shape<typename T::value_type>() + "]";
    } else if constexpr (Record<T> || DeclaredShape<T>) {
        std::vector<std::string> members;
        detail::add_members<T>(members);
        return "{" + detail::joined(members) + "}";
    } else {
        return detail::value_form<T>();
    }
}

// The keys of a query record, the flattened record's included.
template <class R>
std::string query_shape() {
    std::vector<std::string> members;
    detail::add_members<R>(members);
    return detail::joined(members);
}

}  // namespace folioark::json
