/*
 * Starts from the default KoboSettings and lets each known row that is present overwrite its own
 * field. Flags are compared with one exact text; numbers go through parse_unsigned, which writes
 * its output only once the whole text is accepted, so a refused row leaves the default standing.
 */
#include "core/models/kobo_settings.hpp"

#include <limits>

namespace folioark::core::models {

namespace {

// An optional "+" then ASCII digits only, within `max`.
template <class T>
bool parse_unsigned(const std::string& text, T& out) {
    std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    // Refuses an empty text and a lone "+" alike.
    if (i == text.size()) return false;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so the value cannot pass the maximum of T: in a 32-bit field
        // 429496729 followed by 5 gives 4294967295, while a following 6 is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = static_cast<T>(value);
    return true;
}

}  // namespace

KoboSettings KoboSettings::from_settings_map(const repository::app_settings::SettingsMap& rows) {
    KoboSettings s;
    const auto flag = [&](const char* name, bool& field) {
        // The match is exact: "TRUE" or "1" turns off a flag that is on by default.
        if (auto it = rows.find(name); it != rows.end()) field = it->second == "true";
    };
    const auto number = [&](const char* name, auto& field) {
        if (auto it = rows.find(name); it != rows.end()) parse_unsigned(it->second, field);
    };
    flag("convert_to_kepub", s.convert_to_kepub);
    number("conversion_limit_in_mb", s.conversion_limit_in_mb);
    flag("convert_cbx_to_epub", s.convert_cbx_to_epub);
    number("conversion_limit_in_mb_for_cbx", s.conversion_limit_in_mb_for_cbx);
    flag("force_enable_hyphenation", s.force_enable_hyphenation);
    number("conversion_image_compression_percentage", s.conversion_image_compression_percentage);
    flag("forward_to_kobo_store", s.forward_to_kobo_store);
    return s;
}

}  // namespace folioark::core::models
