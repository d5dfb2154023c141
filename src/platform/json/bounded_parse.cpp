#include "platform/json/bounded_parse.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace folioark::json {

namespace {

// The deepest nesting of arrays and objects in `text`, stopping once it passes `limit`: one
// pass over the bytes, brackets inside strings not counted. A text that is not JSON may be
// measured wrongly; the parse refuses it anyway.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

nlohmann::json parse_outside(std::string_view text, std::string* error) {
    // The depth is measured before the parse rather than by a parse callback: the library's
    // callback form scans each parent's members again at every value's end, which makes an
    // answer of many small records cost the square of their number.
    if (nesting_depth(text, max_outside_depth) > max_outside_depth) {
        if (error) *error = "arrays and objects nest more than " + std::to_string(max_outside_depth) + " levels deep";
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

runtime::Task<nlohmann::json> parse_outside_blocking(std::string_view text, std::string* error) {
    auto parse = [text, error] { return parse_outside(text, error); };
    co_return co_await runtime::blocking(std::move(parse));
}

}  // namespace folioark::json
