#pragma once
// The codec of every search text a route reads from its query string or body. It refuses a
// text that check_search_text refuses as the text is read, so the refusal is the same for every
// route and every caller: it comes before any rule of the route (a text too short to search,
// a caller who sees no book) could answer 200 for a text that holds a NUL.

#include "core/query/sql_text.hpp"
#include "platform/json/codecs.hpp"

#include <string>
#include <string_view>

namespace folioark::core::query {

struct SearchTextCodec {
    using value_type = std::string;
    // Counted in characters (check_search_text), so in bytes of the one-byte ones.
    static constexpr std::size_t max_text_chars = max_search_chars;
    void read(json::TextReader& r, std::string& out) const {
        json::StringCodec{}.read(r, out);
        check_search_text(std::string_view(out));
    }
    void write(json::Writer& w, const std::string& value) const { w.string(value); }
    void read_query(std::string_view text, std::string& out) const {
        check_search_text(text);
        out.assign(text);
    }
};

inline constexpr SearchTextCodec search_text{};

}  // namespace folioark::core::query
