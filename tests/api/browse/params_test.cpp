// The browse query string: strict decoding, integer and boolean rules, repeated names, and the
// link query written back for the page links.

#include "api/browse/params.hpp"
#include "core/error/api_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace folioark::api::browse {
namespace {

// Turns the outcome into one string to compare: the payload of the ApiError, or "accepted" when
// nothing was thrown, so a query that wrongly passes fails its row with a readable difference.
std::string refusal(std::string_view query) {
    try {
        parse_browse_query(query);
    } catch (const core::ApiError& e) {
        return e.payload();
    }
    return "accepted";
}

TEST(BrowseParams, ReadsTheQueryStringAsSent) {
    EXPECT_FALSE(parse_browse_query(std::nullopt).size);
    // A repeated sort keeps the last value while facet collects them all, and the empty piece
    // between && is skipped. Names are case-sensitive, so "Page" lands in extra. The size decodes
    // to " +5 ", which is trimmed and may carry a plus.
    const auto p = parse_browse_query("size=%20%2B5%20&sort=a&sort=b&facet=x:1&&facet=y:2&withDescription=FALSE&Page=3&"
                                      "query=a+b&bare&page=-9223372036854775808&cursor=%zz&token=secret");
    EXPECT_EQ(p.size, 5);
    EXPECT_EQ(p.sort, "b");
    EXPECT_EQ(p.facet, (std::vector<std::string>{"x:1", "y:2"}));
    EXPECT_EQ(p.with_description, false);
    EXPECT_EQ(p.extra.at("Page"), "3");
    EXPECT_EQ(p.extra.at("bare"), "");
    EXPECT_EQ(p.query, "a b");
    EXPECT_EQ(p.page, std::numeric_limits<std::int64_t>::min());
    // An escape without hex digits is kept as written, not refused.
    EXPECT_EQ(p.cursor, "%zz");
    EXPECT_EQ(extra_param(p, "token"), "secret");
    // Only the word false, trimmed and in any case, turns the flag off; " false x" is still more
    // than that word after trimming.
    for (const auto* truthy : {"withDescription=0", "withDescription=no", "withDescription", "withDescription=%20false%20x"}) {
        EXPECT_EQ(parse_browse_query(truthy).with_description, true) << truthy;
    }
    EXPECT_EQ(parse_browse_query("withDescription=%20false%20").with_description, false);
}

TEST(BrowseParams, RefusesWhatItCannotRead) {
    // Malformed pieces are quoted as sent, since %FF and a lone %C3 do not decode to UTF-8.
    // Integer refusals quote the decoded value, so %2B shows as "+". The page value is one past
    // the 64-bit maximum.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"query=%FF", "Malformed query parameter: %FF"},
        {"%C3=1", "Malformed query parameter: %C3"},
        {"page=9223372036854775808", "Invalid page parameter: 9223372036854775808"},
        {"size=", "Invalid size parameter: "},
        {"size=%20%20", "Invalid size parameter:   "},
        {"seed=%2B", "Invalid seed parameter: +"},
        {"facet_limit=1e3", "Invalid facet_limit parameter: 1e3"},
        {"size=%2B-1", "Invalid size parameter: +-1"},
        // The first failing piece is the answer.
        {"size=x&page=y", "Invalid size parameter: x"},
    };
    for (const auto& [query, message] : rows) EXPECT_EQ(refusal(query), message) << query;
}

TEST(BrowseParams, LinkQueryCarriesTheFilterOnly) {
    const auto p = parse_browse_query(
        "page=2&size=5&sort=title&cursor=abc&facet=read_status:READ&facet=%20&facet_logic=or&scope=library:1&"
        "query=war%20and%20peace&seed=42&withDescription=false&fields=%20GRID%20&facet_key=genre&token=t");
    // Paging, sort, cursor, facet_key and token are left out, the blank facet is dropped, and
    // fields is trimmed and lowercased.
    EXPECT_EQ(link_query(p), "facet=read_status%3AREAD&facet_logic=or&scope=library%3A1&query=war%20and%20peace&seed=42&"
                             "withDescription=false&fields=grid");
    EXPECT_EQ(link_query(parse_browse_query("query=%20&facet_logic=%20")), "");
    EXPECT_EQ(percent_encode("a~b-c_d.e f/é"), "a~b-c_d.e%20f%2F%C3%A9");
}

TEST(BrowseParams, PageOffsetRefusesOverflow) {
    // Pages count from zero, so page 3 of size 10 starts at 30.
    EXPECT_EQ(page_offset(3, 10), 30);
    EXPECT_EQ(page_offset(0, 100), 0);
    try {
        // The product is about twice the 64-bit maximum.
        page_offset(std::numeric_limits<std::int64_t>::max() / 50, 100);
        FAIL();
    } catch (const core::ApiError& e) {
        EXPECT_EQ(e.payload(), fmt::format("Page number out of range: {}", std::numeric_limits<std::int64_t>::max() / 50));
    }
}

}  // namespace
}  // namespace folioark::api::browse
