#pragma once
// Query-string records: application/x-www-form-urlencoded pairs read into a record
// declared with the same members as a JSON record. Undeclared keys are ignored, a
// declared key given twice is refused, and there is no array form. Each value a member takes
// holds at most the member's text maximum (Member::max_text, else default_max_text_bytes).

#include "platform/json/record.hpp"
#include "platform/json/rejection.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::json {

struct FormPair {
    std::string key;
    std::string value;
};

// Splits on '&', skips empty pieces, cuts each at the first '=', turns '+' into a space,
// decodes %XX escapes and replaces bytes that are not UTF-8 by U+FFFD.
std::vector<FormPair> parse_form(std::string_view text);

// Every key accepted; a repeated key keeps its last value.
std::map<std::string, std::string> read_form_map(std::string_view text);

namespace detail {

template <class R, class Def, std::size_t... I>
void read_query_pairs(std::span<const FormPair> pairs, R& out, const Def& def, std::index_sequence<I...>) {
    std::array<bool, Def::size> seen{};
    constexpr bool has_flattened = Def::has_flattened;
    std::vector<FormPair> held_back;
    for (const FormPair& pair : pairs) {
        const auto try_member = [&](const auto& m, bool& was_seen) {
            if constexpr (is_flattened<std::remove_cvref_t<decltype(m)>>::value) {
                return false;
            } else {
                if (!m.matches(pair.key)) return false;
                if (was_seen) throw ReadError(ReadError::Category::data, duplicate_field(m.key));
                was_seen = true;
                const std::size_t max_text = m.text_max ? m.text_max : default_max_text_bytes;
                if (pair.value.size() > max_text)
                    throw ReadError(ReadError::Category::too_long_text, pair.key + ": " + too_long_text(max_text));
                try {
                    m.codec.read_query(pair.value, out.*(m.field));
                } catch (const ReadError& e) {
                    throw ReadError(ReadError::Category::data, pair.key + ": " + e.message());
                }
                return true;
            }
        };
        const bool declared = (try_member(member_at<I>(def.members), seen[I]) || ...);
        if constexpr (has_flattened) {
            if (!declared) held_back.push_back(pair);
        }
    }
    const auto check_present = [&](const auto& m, bool was_seen) {
        if constexpr (!is_flattened<std::remove_cvref_t<decltype(m)>>::value) {
            if (!was_seen && m.presence == Presence::required)
                throw ReadError(ReadError::Category::data, missing_field(m.key));
        }
    };
    (check_present(member_at<I>(def.members), seen[I]), ...);
    const auto read_flattened = [&](const auto& m) {
        if constexpr (is_flattened<std::remove_cvref_t<decltype(m)>>::value) {
            auto& inner = out.*(m.field);
            const auto& inner_def = record_def<std::remove_cvref_t<decltype(inner)>>;
            read_query_pairs(std::span<const FormPair>(held_back), inner, inner_def,
                             std::make_index_sequence<std::remove_cvref_t<decltype(inner_def)>::size>{});
        }
    };
    (read_flattened(member_at<I>(def.members)), ...);
}

}  // namespace detail

// Throws ReadError (no position) with the message the refusal carries.
template <class R>
R read_query_record(std::string_view query) {
    const std::vector<FormPair> pairs = parse_form(query);
    R out{};
    const auto& def = record_def<R>;
    detail::read_query_pairs(std::span<const FormPair>(pairs), out, def,
                             std::make_index_sequence<std::remove_cvref_t<decltype(def)>::size>{});
    return out;
}

Rejection query_rejection(const ReadError& error);

// The query string of a request (absent and empty alike) read into R, or the 400 refusal.
template <class R>
Extracted<R> read_query(std::string_view query) {
    try {
        return read_query_record<R>(query);
    } catch (const ReadError& e) {
        return query_rejection(e);
    }
}

}  // namespace folioark::json
