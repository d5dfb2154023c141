/*
 * Reads the notebook's raw query string into a NotebookQuery in one pass over its "&" pieces.
 * Page, size and sort are held aside and settled after the loop, so defaults and limits apply to
 * whichever value came last. A repeated key replaces the earlier value, except "types", whose
 * names add up.
 */
#include "api/browse/params.hpp"
#include "api/notebook/records.hpp"
#include "core/error/api_error.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>

namespace folioark::api::notebook {

namespace {

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> read_notebook_integer(std::string_view value) {
    std::string_view digits = value;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Turns away empty text, a lone sign and a second sign. Without the digit check "+-5" would
    // lose its plus below and be read as -5.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a "-" but no "+".
    const std::string_view parsed = value.front() == '+' ? digits : value;
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), out);
    // A number beyond 64 bits, such as 9223372036854775808, ends here with no value.
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return out;
}

std::string decoded_or_empty(std::string_view raw) {
    try {
        return browse::decode_query_value(raw);
    } catch (const core::ApiError&) {
        return {};
    }
}

}  // namespace

NotebookQuery parse_query(std::string_view raw) {
    NotebookQuery q;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::size_t start = 0;
    // The end is marked by a start one past the size. An empty query therefore runs the loop once,
    // with an empty piece that has no "=" and is skipped.
    while (start <= raw.size()) {
        const std::size_t amp = raw.find('&', start);
        const std::string_view piece = raw.substr(start, amp == std::string_view::npos ? raw.npos : amp - start);
        start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
        // Only the first "=" splits, so "search=a=b" searches for "a=b". Keys are compared as they
        // stand, without decoding.
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq);
        std::string value = decoded_or_empty(piece.substr(eq + 1));
        if (key == "page") {
            // An unreadable later value also clears an earlier one: "page=2&page=x" ends as page
            // 0.
            page = read_notebook_integer(value);
        } else if (key == "size") {
            size = read_notebook_integer(value);
        } else if (key == "bookId") {
            q.book_id = read_notebook_integer(value);
        } else if (key == "sort") {
            sort = std::move(value);
        } else if (key == "search") {
            q.search = std::move(value);
        } else if (key == "types") {
            // The split comes after decoding, so an encoded comma separates names too. "
            // highlight,,note" gives HIGHLIGHT and NOTE, as blank parts are dropped.
            std::size_t from = 0;
            while (from <= value.size()) {
                const std::size_t comma = value.find(',', from);
                const std::string_view part =
                    std::string_view(value).substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                from = comma == std::string::npos ? value.size() + 1 : comma + 1;
                const std::string_view trimmed = text::trim(part);
                if (!trimmed.empty()) q.types.push_back(text::to_upper(trimmed));
            }
        }
    }
    q.page = page && *page > 0 ? *page : 0;
    // A size of 0 becomes 1, 500 becomes 100, and a missing one gives 50. The sort text below is
    // passed on as given.
    q.size = size ? std::clamp<std::int64_t>(*size, 1, max_page_size) : default_page_size;
    if (sort) q.sort = std::move(*sort);
    return q;
}

}  // namespace folioark::api::notebook
