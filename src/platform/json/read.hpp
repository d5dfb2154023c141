#pragma once
// Reading JSON text into a record, a list, or any declared value type.

#include "platform/json/record.hpp"

#include <optional>
#include <string_view>

namespace folioark::json {

// Reads one document: the value, then nothing but white space. Throws ReadError.
template <class T, class C = codec_for_t<T>>
T read_json(std::string_view text, const C& codec = C{}) {
    TextReader reader(text);
    T value{};
    codec.read(reader, value);
    reader.finish();
    return value;
}

// The same, taking lists of at most `max_items` elements (ReadError::Category::too_long) and
// texts of at most `max_text` bytes where the member holding them declares no maximum of its
// own (ReadError::Category::too_long_text).
template <class T, class C = codec_for_t<T>>
T read_json_bounded(std::string_view text, std::size_t max_items, std::size_t max_text, const C& codec = C{}) {
    TextReader reader(text);
    reader.limit_items(max_items);
    reader.limit_texts(max_text);
    T value{};
    codec.read(reader, value);
    reader.finish();
    return value;
}

// For stored documents that fall back silently when they do not read.
template <class T, class C = codec_for_t<T>>
std::optional<T> try_read_json(std::string_view text, const C& codec = C{}) {
    try {
        return read_json<T>(text, codec);
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

}  // namespace folioark::json
