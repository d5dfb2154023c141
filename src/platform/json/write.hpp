#pragma once
// Writing records and values as JSON text.

#include "platform/json/record.hpp"

#include <string>

namespace folioark::json {

template <class T, class C = codec_for_t<T>>
void append_json(std::string& out, const T& value, Writer::Layout layout = Writer::Layout::compact,
                 const C& codec = C{}) {
    Writer writer(out, layout);
    codec.write(writer, value);
}

// Compact: answers, events and most stored texts.
template <class T>
std::string write_json(const T& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// Indented by two spaces per level, "key": value, empty containers as [] and {}.
template <class T>
std::string write_json_pretty(const T& value) {
    std::string out;
    append_json(out, value, Writer::Layout::pretty);
    return out;
}

}  // namespace folioark::json
