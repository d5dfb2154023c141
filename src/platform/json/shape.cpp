/*
 * Turns keys, presences and fixed texts into strings; the templates in shape.hpp collect
 * member_form's results and pass them to joined.
 */
#include "platform/json/shape.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace folioark::json::detail {

std::string texts_form(std::span<const std::string_view> texts) {
    std::string out;
    for (const auto text : texts) {
        // Even an empty first text leaves its quotes in out, so the next still gets its separator.
        if (!out.empty()) out += '|';
        out += '"';
        out += text;
        out += '"';
    }
    return out;
}

std::string member_form(std::string_view key, Presence presence, std::string_view form) {
    std::string out(key);
    // Optional and defaulted look alike here: either gives "icon?: text".
    if (presence != Presence::required) out += '?';
    out += ": ";
    out += form;
    return out;
}

// No members give an empty string, so body_shape shows {}.
std::string joined(const std::vector<std::string>& members) { return fmt::format("{}", fmt::join(members, ", ")); }

}  // namespace folioark::json::detail
