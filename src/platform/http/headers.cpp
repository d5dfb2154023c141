
/*
 * Keeps header fields in the order they were added and finds them by a linear scan that ignores
 * the case of names. Lookups return views into the stored values, and split_list returns views
 * into its argument, so a result must not be used after the fields or text behind it change. The
 * two value checks stand apart from the container: add and set store what they are given without
 * calling them.
 */
#include "platform/http/headers.hpp"

#include "platform/text/ascii.hpp"

#include <algorithm>

namespace folioark::http {

bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

// Given the fields "a, b" and "c" under one name, this returns three entries where get_all returns
// two values.
std::vector<std::string_view> Headers::list(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_) {
        if (!iequals(k, name)) continue;
        const auto entries = split_list(v);
        out.insert(out.end(), entries.begin(), entries.end());
    }
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    // Removing first collapses repeated fields into one, which then stands last.
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

bool is_valid_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a byte such as 0xE9 would compare as negative and look like a
        // control character; the cast lets bytes from 0x80 up pass.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Stricter than is_valid_field_value: bytes from 0x80 up fail here.
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

std::vector<std::string_view> split_list(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        // Empty pieces are dropped, so "a, ,b," gives "a" and "b".
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

}  // namespace folioark::http
