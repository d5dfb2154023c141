/*
 * Splits a query string into decoded key and value pairs for the record reader, and words the
 * refusal when that reader fails. Splitting comes before decoding, so an escaped %26 or %3D stays
 * part of its key or value instead of separating.
 */
#include "platform/json/query.hpp"

#include "platform/json/text_util.hpp"

namespace folioark::json {
namespace {

std::string decode_component(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 && hex_digit_value(raw[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2]));
            // Steps over both digits, so nothing is decoded twice: %2541 gives the text %41.
            i += 2;
        } else {
            // A '%' without two hex digits stays as it is.
            bytes += c;
        }
    }
    // Done once all bytes are gathered, because one character may span several escapes, as in
    // %C3%A9.
    return decode_utf8_lossy(bytes);
}

}  // namespace

std::vector<FormPair> parse_form(std::string_view text) {
    std::vector<FormPair> pairs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        // A piece without '=' is a key with an empty value; a=b=c gives key a and value b=c.
        if (eq == std::string_view::npos) {
            pairs.push_back({decode_component(piece), std::string()});
        } else {
            pairs.push_back({decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1))});
        }
    }
    return pairs;
}

std::map<std::string, std::string> read_form_map(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto& pair : parse_form(text)) out.insert_or_assign(std::move(pair.key), std::move(pair.value));
    return out;
}

// Uses only message(), leaving out path and position.
Rejection query_rejection(const ReadError& error) {
    return Rejection{400, "Failed to deserialize query string: " + error.message()};
}

}  // namespace folioark::json
