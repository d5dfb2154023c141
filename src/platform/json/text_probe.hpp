#pragma once
// Where the texts of a declared value lie, with the documents that fill each one: from a
// record's declaration, every text it holds (members, list elements, map keys and values, the
// texts of any JSON value, nested records' members), its maximum as a request reads it, and a
// document of the record that differs from the smallest one it reads only in that text. The
// request records (request_records.hpp) are checked at each text's maximum and one byte past
// it from these, so a record added, or a member given a maximum, is checked by being declared.

#include "platform/json/query.hpp"
#include "platform/json/record.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace folioark::json {

// One text: its path as a read failure names it ("icons[0].svgData", "" for the document
// itself), its maximum, and the document that holds it at a given length.
struct TextSite {
    std::string path;
    std::size_t max = 0;
    std::function<std::string(std::size_t length)> document;
};

namespace probe {

// How deep nested values are followed: request records are shallow, and a record that holds
// itself must not make the walk endless.
inline constexpr int max_depth = 6;

inline std::string text_of(std::size_t length) { return '"' + std::string(length, 'a') + '"'; }

template <class C>
constexpr bool has_texts = requires(const C& c) { c.texts; };
template <class C>
constexpr bool is_text = std::is_same_v<typename C::value_type, std::string> && !has_texts<C>;

// A codec that refuses longer texts itself says how long (in characters: the probes' texts are
// of one-byte characters).
template <class C>
std::size_t site_max(std::size_t max) {
    if constexpr (requires { C::max_text_chars; }) return std::min(max, C::max_text_chars);
    else return max;
}

// The text a query value is read as: through an optional, or a codec of its own.
template <class C>
constexpr bool is_query_text() {
    if constexpr (requires { typename C::value_type::value_type; } && is_optional_v<typename C::value_type>) {
        if constexpr (requires(const C& c) { c.inner; }) return is_query_text<decltype(C{}.inner)>();
        else return false;
    } else {
        return is_text<C>;
    }
}

template <int Depth, class C>
std::string smallest(const C& codec);

template <int Depth, class Def, std::size_t... I>
std::string smallest_members(const Def& def, std::index_sequence<I...>, std::size_t except = static_cast<std::size_t>(-1),
                             std::string_view filled = {}) {
    std::string out = "{";
    const auto add = [&](const auto& m, std::size_t index) {
        std::string value;
        if (index == except) value = std::string(filled);
        else if (m.presence == Presence::required) value = smallest<Depth>(m.codec);
        else return;
        if (out.size() > 1) out += ',';
        out += '"' + std::string(m.key) + "\":" + value;
    };
    (add(member_at<I>(def.members), I), ...);
    return out + "}";
}

// The smallest text the codec reads: the first of fixed texts, false, 0, an empty text, list
// or map, null for what may be null, a record's required members.
template <int Depth, class C>
std::string smallest(const C& codec) {
    using V = typename C::value_type;
    if constexpr (has_texts<C>) {
        return '"' + std::string(codec.texts[0]) + '"';
    } else if constexpr (std::is_same_v<V, bool>) {
        return "false";
    } else if constexpr (std::is_arithmetic_v<V>) {
        return "0";
    } else if constexpr (std::is_same_v<V, std::string>) {
        return "\"\"";
    } else if constexpr (is_optional_v<V> || std::is_same_v<C, AnyCodec>) {
        return "null";
    } else if constexpr (requires { typename C::element_type; }) {
        return "[]";
    } else if constexpr (requires { typename C::mapped_type; }) {
        return "{}";
    } else if constexpr (Record<V> && Depth > 0) {
        const auto& def = record_def<V>;
        return smallest_members<Depth - 1>(def, std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{});
    } else {
        return "null";
    }
}

inline std::string joined(std::string_view prefix, std::string_view path) {
    if (path.empty()) return std::string(prefix);
    if (prefix.empty() || path.front() == '[') return std::string(prefix) + std::string(path);
    return std::string(prefix) + "." + std::string(path);
}

template <int Depth, class C>
void add_sites(const C& codec, std::size_t max, std::vector<TextSite>& out);

template <int Depth, class V, class Def, std::size_t... I>
void add_member_sites(const Def& def, std::vector<TextSite>& out, std::index_sequence<I...> members) {
    const auto each = [&](const auto& m, std::size_t index) {
        std::vector<TextSite> inner;
        add_sites<Depth>(m.codec, m.text_max ? m.text_max : default_max_text_bytes, inner);
        for (auto& site : inner) {
            auto fill = std::move(site.document);
            out.push_back({joined(m.key, site.path), site.max, [&def, members, index, fill](std::size_t length) {
                               return smallest_members<Depth>(def, members, index, fill(length));
                           }});
        }
    };
    (each(member_at<I>(def.members), I), ...);
}

// The texts within a value the codec reads, each bounded by `max` unless a record member
// beneath declares its own.
template <int Depth, class C>
void add_sites(const C& codec, std::size_t max, std::vector<TextSite>& out) {
    using V = typename C::value_type;
    if constexpr (has_texts<C>) {
        return;  // fixed texts, refused as unknown whatever their length
    } else if constexpr (is_text<C>) {
        out.push_back({"", site_max<C>(max), [](std::size_t length) { return text_of(length); }});
    } else if constexpr (std::is_same_v<C, AnyCodec>) {
        out.push_back({"", max, [](std::size_t length) { return text_of(length); }});
        out.push_back({"", max, [](std::size_t length) { return "{" + text_of(length) + ":null}"; }});
    } else if constexpr (requires { codec.inner; } && Depth > 0) {
        std::vector<TextSite> inner;
        add_sites<Depth - 1>(codec.inner, max, inner);
        for (auto& site : inner) {
            auto fill = std::move(site.document);
            if constexpr (requires { typename C::element_type; }) {
                out.push_back({joined("[0]", site.path), site.max,
                               [fill](std::size_t length) { return "[" + fill(length) + "]"; }});
            } else if constexpr (requires { typename C::mapped_type; }) {
                out.push_back({joined("k", site.path), site.max,
                               [fill](std::size_t length) { return "{\"k\":" + fill(length) + "}"; }});
            } else {
                out.push_back({site.path, site.max, std::move(fill)});
            }
        }
        if constexpr (requires { typename C::mapped_type; }) {
            const std::string value = smallest<Depth - 1>(codec.inner);
            out.push_back({"", max, [value](std::size_t length) { return "{" + text_of(length) + ":" + value + "}"; }});
        }
    } else if constexpr (Record<V> && Depth > 0) {
        const auto& def = record_def<V>;
        using Def = std::remove_cvref_t<decltype(def)>;
        if constexpr (!Def::has_flattened) {
            add_member_sites<Depth - 1, V>(def, out, std::make_index_sequence<Def::size>{});
        }
    }
}

// Query records: each declared key's value, the flattened record's included.
template <class R>
void add_query_sites(std::vector<TextSite>& out);

template <class R, class Inner>
Inner flattened_inner(const Flattened<R, Inner>&);

template <class Def, std::size_t... I>
std::string smallest_query(const Def& def, std::index_sequence<I...>) {
    std::string out;
    const auto add = [&](const auto& m) {
        if constexpr (!is_flattened<std::remove_cvref_t<decltype(m)>>::value) {
            if (m.presence != Presence::required) return;
            std::string value = smallest<0>(m.codec);
            if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
            if (!out.empty()) out += '&';
            out += std::string(m.key) + "=" + value;
        }
    };
    (add(member_at<I>(def.members)), ...);
    return out;
}

template <class C>
std::size_t query_site_max(std::size_t max) {
    if constexpr (requires(const C& c) { c.inner; }) return query_site_max<decltype(C{}.inner)>(max);
    else return site_max<C>(max);
}

template <class Def, std::size_t... I>
void add_query_members(const Def& def, std::vector<TextSite>& out, std::index_sequence<I...> members) {
    const std::string rest = smallest_query(def, members);
    const auto each = [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (is_flattened<M>::value) {
            add_query_sites<decltype(flattened_inner(m))>(out);
        } else if constexpr (is_query_text<typename M::codec_type>()) {
            const std::string key(m.key);
            const std::size_t max = m.text_max ? m.text_max : default_max_text_bytes;
            out.push_back({key, query_site_max<typename M::codec_type>(max), [key, rest](std::size_t length) {
                               // A required key given here is given once: the value under test replaces it.
                               std::string others;
                               for (std::size_t at = 0; at < rest.size();) {
                                   const auto end = std::min(rest.find('&', at), rest.size());
                                   const std::string_view pair(rest.data() + at, end - at);
                                   if (pair.substr(0, pair.find('=')) != key) {
                                       if (!others.empty()) others += '&';
                                       others += pair;
                                   }
                                   at = end + 1;
                               }
                               return (others.empty() ? "" : others + "&") + key + "=" + std::string(length, 'a');
                           }});
        }
    };
    (each(member_at<I>(def.members)), ...);
}

template <class R>
void add_query_sites(std::vector<TextSite>& out) {
    const auto& def = record_def<R>;
    add_query_members(def, out, std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{});
}

}  // namespace probe

// Every text of a JSON body read into T.
template <class T>
std::vector<TextSite> body_text_sites() {
    std::vector<TextSite> out;
    probe::add_sites<probe::max_depth>(codec_for_t<T>{}, default_max_text_bytes, out);
    return out;
}

// Every value of a query string or form read into R.
template <class R>
std::vector<TextSite> query_text_sites() {
    std::vector<TextSite> out;
    probe::add_query_sites<R>(out);
    return out;
}

}  // namespace folioark::json
