#pragma once
// The query string of the browse family (book pages, ids, facets, counts, sections, series,
// author pages): read from the raw text as it arrived, with strict decoding ("+" is a space,
// %XX escapes, valid UTF-8 or 400), and written back as the link query that carries a
// request's filter from page to page.

#include "platform/http/request.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::browse {

struct BrowseParams {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> seed;
    std::optional<std::int64_t> facet_limit;
    std::vector<std::string> facet;
    std::vector<std::string> scope;
    std::optional<std::string> sort;
    std::optional<std::string> facet_logic;
    std::optional<std::string> fields;
    std::optional<std::string> query;
    std::optional<std::string> cursor;
    std::optional<std::string> facet_key;
    std::optional<std::string> facet_query;
    std::optional<bool> with_description;
    // Every other name (exact, case-sensitive), the last value winning.
    std::map<std::string, std::string> extra;
};

// BadRequest "Malformed query parameter: {}" (the raw text) and "Invalid {} parameter: {}".
BrowseParams parse_browse_query(std::optional<std::string_view> raw);
// The request's query string, its facets and scopes each without repeats and then at most the
// route's list maximum (400 past it).
BrowseParams parse_browse_query(const http::Request& req);
// An optional sign and decimal digits after trimming, within 64 bits; else
// BadRequest "Invalid {name} parameter: {value as sent}".
std::int64_t parse_int_param(std::string_view name, std::string_view value);
// The parameters that survive paging: facets, facet logic, scopes, search text, seed and the
// description and grid choices; never page, size, sort, cursor or extra parameters.
std::string link_query(const BrowseParams& params);
// An extra parameter, trimmed; nothing when absent or blank.
std::optional<std::string> extra_param(const BrowseParams& params, std::string_view name);

// "+" is a space, %XX a byte (a "%" without two hex digits stays as it is); the bytes must be
// UTF-8, else BadRequest "Malformed query parameter: {}" naming the raw text.
std::string decode_query_value(std::string_view raw);
// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// Whether "fields" asks for the grid form (trimmed, ASCII case ignored).
bool wants_grid(const std::optional<std::string>& fields);
// page x size, or BadRequest "Page number out of range: {page}" when it leaves 64 bits.
std::int64_t page_offset(std::int64_t page, std::int64_t size);

}  // namespace folioark::api::browse
