#pragma once
// Declaring a record's JSON form once. A record is a struct with a static
// `json_record()` that lists its members in declaration order:
//
//   struct ShelfCreateRequest {
//       std::string name;
//       std::optional<std::string> icon;
//       bool is_public = false;
//       static constexpr auto json_record() {
//           using S = ShelfCreateRequest;
//           return json::record("ShelfCreateRequest",
//                               json::required("name", &S::name),
//                               json::optional("icon", &S::icon),
//                               json::defaulted("isPublic", &S::is_public).alias("publicShelf"));
//       }
//   };
//
// Presence, for reading:
//   required   the key must be given (in the array form too);
//   optional   (std::optional members) a missing key or null leaves the value empty, but
//              the array form still needs the position;
//   defaulted  a missing key, in both forms, keeps the member's initial value; on a
//              std::optional member null still reads as empty, so this is the optional key
//              that an array form may leave off at its end.
// Output, for writing: every member is written; an empty std::optional as null, or not at
// all after `.omit_when_empty()`.
// A third argument names a codec other than the type's own (lenient_i32, one_of(texts) ...).
//
// Texts: in a request, every text a member holds (the member itself, the elements of a list,
// the keys and values of a map or of any JSON value beneath it) has a maximum in bytes, the
// request reader's default (64 KiB) unless the member declares its own with `.max_text(bytes)`,
// smaller for names and secrets, larger for the few members that legitimately hold more. A
// record inside a member has its own members' maxima.

#include "platform/json/codecs.hpp"
#include "platform/meta/flat_tuple.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace folioark::json {

// The most bytes a text of a request may hold where its member declares no maximum of its own
// (Member::max_text): twice the longest free text a record keeps (a description or a note,
// 64 KiB), so that a field's own bound still answers, in its words, for a text a little past it,
// while no text past what any field could keep is read into a record at all.
inline constexpr std::size_t default_max_text_bytes = 128 * 1024;
// The maximum of a name or a user name: 1,000 characters of any script.
inline constexpr std::size_t max_name_text_bytes = 4000;
// The maximum of a password or a token a client presents to sign in.
inline constexpr std::size_t max_secret_text_bytes = 1024;

enum class Presence : std::uint8_t { required, optional, defaulted };
enum class Output : std::uint8_t { always, null_when_empty, omit_when_empty };

template <class R, class V, class C>
struct Member {
    using record_type = R;
    using value_type = V;
    using codec_type = C;

    std::string_view key;
    V R::*field;
    Presence presence;
    Output output;
    std::string_view other_key{};
    [[no_unique_address]] C codec{};
    // The most bytes each text of the value may hold in a request; zero: the reader's default.
    std::size_t text_max = 0;

    // A second accepted name; both fill this member, so giving both is a duplicate.
    constexpr Member alias(std::string_view name) const {
        Member m = *this;
        m.other_key = name;
        return m;
    }
    constexpr Member omit_when_empty() const
        requires is_optional_v<V>
    {
        Member m = *this;
        m.output = Output::omit_when_empty;
        return m;
    }
    constexpr Member max_text(std::size_t bytes) const {
        Member m = *this;
        m.text_max = bytes;
        return m;
    }
    constexpr bool matches(std::string_view k) const { return k == key || (!other_key.empty() && k == other_key); }
};

// Query records only: the pairs the record does not declare are read afterwards into
// the nested record.
template <class R, class Inner>
struct Flattened {
    Inner R::*field;
};

template <class T>
struct is_flattened : std::false_type {};
template <class R, class Inner>
struct is_flattened<Flattened<R, Inner>> : std::true_type {};

// The I-th member of a record's declaration.
template <std::size_t I, class M>
constexpr const M& member_at(const meta::detail::Slot<I, M>& slot) {
    return slot.value;
}

template <class... Ms>
struct RecordDef {
    static constexpr std::size_t size = sizeof...(Ms);
    static constexpr bool has_flattened = (is_flattened<Ms>::value || ...);
    std::string_view name;
    meta::FlatTuple<Ms...> members;
};

template <class... Ms>
constexpr RecordDef<Ms...> record(std::string_view name, Ms... members) {
    return RecordDef<Ms...>{name, meta::flat_tuple(members...)};
}

namespace detail {
template <class V>
constexpr Output default_output() {
    return is_optional_v<V> ? Output::null_when_empty : Output::always;
}
template <class R, class V, class C>
constexpr auto make_member(std::string_view key, V R::*field, Presence presence, C codec) {
    using A = adapt_codec<C, V>;
    return Member<R, V, typename A::type>{key, field, presence, default_output<V>(), {}, A::make(codec)};
}
}  // namespace detail

template <class R, class V>
constexpr auto required(std::string_view key, V R::*field) {
    return detail::make_member(key, field, Presence::required, codec_for_t<V>{});
}
template <class R, class V, class C>
constexpr auto required(std::string_view key, V R::*field, C codec) {
    return detail::make_member(key, field, Presence::required, codec);
}
template <class R, class V>
constexpr auto optional(std::string_view key, std::optional<V> R::*field) {
    return detail::make_member(key, field, Presence::optional, codec_for_t<std::optional<V>>{});
}
template <class R, class V, class C>
constexpr auto optional(std::string_view key, std::optional<V> R::*field, C codec) {
    return detail::make_member(key, field, Presence::optional, codec);
}
template <class R, class V>
constexpr auto defaulted(std::string_view key, V R::*field) {
    return detail::make_member(key, field, Presence::defaulted, codec_for_t<V>{});
}
template <class R, class V, class C>
constexpr auto defaulted(std::string_view key, V R::*field, C codec) {
    return detail::make_member(key, field, Presence::defaulted, codec);
}
template <class R, class Inner>
constexpr auto flatten(Inner R::*field) {
    return Flattened<R, Inner>{field};
}

namespace detail {

template <class M>
void read_member_value(TextReader& r, typename M::record_type& out, const M& m, std::string_view sent_key) {
    try {
        const TextReader::TextBound bound(r, m.text_max);
        m.codec.read(r, out.*(m.field));
    } catch (ReadError& e) {
        e.prepend_key(sent_key);
        throw;
    }
}

template <class R, class Def, std::size_t... I>
void read_object_form(TextReader& r, R& out, const Def& def, std::index_sequence<I...>) {
    static_assert(!Def::has_flattened, "flatten() is for query records");
    r.open();
    std::array<bool, Def::size> seen{};
    bool first = true;
    const auto next_key = [&r, &first] {
        // A record's keys are its own, whatever the maximum of the member holding the record.
        const TextReader::TextBound bound(r, 0);
        return r.next_key(first);
    };
    while (auto next = next_key()) {
        std::string held;
        std::string_view key = *next;
        if (!r.in_input(key)) {  // decoded escapes live in a buffer the value may reuse
            held.assign(key);
            key = held;
        }
        const auto try_member = [&](const auto& m, bool& was_seen) {
            if (!m.matches(key)) return false;
            // Reported just after the repeated key, before any white space or colon after it.
            if (was_seen) r.fail_here(ReadError::Category::data, duplicate_field(m.key));
            was_seen = true;
            r.colon();
            read_member_value(r, out, m, key);
            return true;
        };
        if (!(try_member(member_at<I>(def.members), seen[I]) || ...)) {
            r.colon();
            try {
                r.skip_value();
            } catch (ReadError& e) {
                e.prepend_key(key);
                throw;
            }
        }
    }
    r.end_object();
    const auto check_present = [&](const auto& m, bool was_seen) {
        if (!was_seen && m.presence == Presence::required) r.fail_here(ReadError::Category::data, missing_field(m.key));
    };
    (check_present(member_at<I>(def.members), seen[I]), ...);
    r.close();
}

template <class R, class Def, std::size_t... I>
void read_array_form(TextReader& r, R& out, const Def& def, std::index_sequence<I...>) {
    r.open();
    bool first = true;
    bool ended = false;
    const auto read_position = [&](const auto& m, std::size_t index) {
        if (!ended) ended = !r.next_element(first);
        if (ended) {
            if (m.presence == Presence::defaulted) return;
            r.end_array();
            r.fail_here(ReadError::Category::data, invalid_length(index, struct_array_word(def.name, Def::size)));
        }
        try {
            const TextReader::TextBound bound(r, m.text_max);
            m.codec.read(r, out.*(m.field));
        } catch (ReadError& e) {
            e.prepend_index(index);
            throw;
        }
    };
    (read_position(member_at<I>(def.members), I), ...);
    r.end_array();
    r.close();
}

template <class Def, std::size_t... I>
constexpr bool keys_are_plain(const Def& def, std::index_sequence<I...>) {
    return (is_plain_key(member_at<I>(def.members).key) && ...);
}

template <class R, class Def, std::size_t... I>
void write_members(Writer& w, const R& value, const Def& def, std::index_sequence<I...> members) {
    // Declared keys are constants: checked once here rather than on every write.
    constexpr bool plain = keys_are_plain(R::json_record(), members);
    const auto write_member = [&](const auto& m) {
        const auto& v = value.*(m.field);
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(v)>>) {
            if (m.output == Output::omit_when_empty && !v) return;
        }
        if constexpr (plain) w.plain_key(m.key);
        else w.key(m.key);
        m.codec.write(w, v);
    };
    (write_member(member_at<I>(def.members)), ...);
}

}  // namespace detail

// The declaration of record R, evaluated once.
template <class R>
inline constexpr auto record_def = R::json_record();

template <class R>
struct RecordCodec {
    using value_type = R;
    static constexpr const auto& def = record_def<R>;

    void read(TextReader& r, R& out) const {
        const int c = r.peek();
        const auto members = std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{};
        if (c == '{') {
            detail::read_object_form(r, out, def, members);
        } else if (c == '[') {
            detail::read_array_form(r, out, def, members);
        } else if (c < 0) {
            r.fail_eof_value();
        } else {
            r.fail_invalid_type(struct_word(def.name));
        }
    }
    void write(Writer& w, const R& value) const {
        w.begin_object();
        detail::write_members(w, value, def, std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{});
        w.end_object();
    }
};

}  // namespace folioark::json
