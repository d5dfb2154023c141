// Browse cursors: the text form round-trips, and anything altered, padded or made for other
// parameters is refused with the texts the browse endpoints answer.

#include "core/error/api_error.hpp"
#include "core/query/cursor.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace folioark::core::query {
namespace {

using namespace book_browse;

// Turns the outcome of decoding into text, so that a table can compare it. A bad request gives its
// payload, another kind of ApiError gives its text, and a cursor that decodes gives "accepted",
// which no expected message equals.
std::string refusal(std::string_view text) {
    try {
        decode_cursor(text);
    } catch (const ApiError& e) {
        return e.kind() == ApiErrorKind::BadRequest ? e.payload() : e.text();
    }
    return "accepted";
}

// Wraps hand-written JSON the way a cursor is wrapped, so the decoder can be fed bodies with
// missing, repeated or wrongly typed keys.
std::string raw(std::string_view json) { return crypto::base64url_encode(json); }

TEST(Cursor, RoundTrip) {
    // The sort holds a comma, a space and quotes, so the round trip also covers JSON escaping.
    const CursorState with_sort{40, 20, "-addedOn,title \"x\"", "0123456789ab"};
    EXPECT_EQ(decode_cursor(encode_cursor(with_sort)), with_sort);
    const CursorState no_sort{0, 20, std::nullopt, "abcdefabcdef"};
    const std::string text = encode_cursor(no_sort);
    // Pins the exact text, including the order of the keys, and shows that a cursor without a sort
    // leaves the "s" key out instead of writing null.
    EXPECT_EQ(text, raw(R"({"o":0,"l":20,"f":"abcdefabcdef"})"));
    // Whitespace around the text is dropped before decoding.
    EXPECT_EQ(decode_cursor("  " + text + "\n"), no_sort);
    // Only the offset moves, here from 40 to 60; limit, sort and fingerprint carry over.
    EXPECT_EQ(next_cursor_state(with_sort, 60), (CursorState{60, 20, with_sort.sort, with_sort.fingerprint}));
    // Unknown keys are ignored.
    EXPECT_EQ(decode_cursor(raw(R"({"x":[1,{"y":null}],"f":"a","l":1,"o":2})")), (CursorState{2, 1, std::nullopt, "a"}));
}

TEST(Cursor, TamperedTextsAreRefused) {
    const std::string good = encode_cursor({40, 20, "title", "0123456789ab"});
    std::string flipped = good;
    // Picks a character sure to differ from the old one. The fourth base64 character holds the low
    // six bits of the third byte, so in a body starting {"o" the key's letter changes: 'v'
    // replaced by 'A' turns "o" into "@", and the offset is no longer found.
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(refusal(flipped), "Cursor is malformed.");
    // Blank text counts as missing, while a body that reads well but has offset -1 or limit 0 is
    // out of range. An offset too large for a 64-bit integer is malformed, not out of range, and
    // "s" may be absent but not null.
    const std::pair<std::string, const char*> cases[] = {
        {"", "Cursor is missing."},
        {" \t ", "Cursor is missing."},
        {crypto::base64_encode(R"({"o":0,"l":20,"f":"ab"})"), "Cursor is malformed."},  // padded
        {good + "=", "Cursor is malformed."},
        {good.substr(0, good.size() - 1) + "*", "Cursor is malformed."},
        {raw("[]"), "Cursor is malformed."},
        {raw(R"({"o":0,"f":"a"})"), "Cursor is malformed."},
        {raw(R"({"o":0,"l":1,"l":2,"f":"a"})"), "Cursor is malformed."},
        {raw(R"({"o":"0","l":1,"f":"a"})"), "Cursor is malformed."},
        {raw(R"({"o":0.5,"l":1,"f":"a"})"), "Cursor is malformed."},
        {raw(R"({"o":0,"l":1,"f":7})"), "Cursor is malformed."},
        {raw(R"({"o":0,"l":1,"f":"a","s":null})"), "Cursor is malformed."},
        {raw(R"({"o":0,"l":1,"f":"a"} x)"), "Cursor is malformed."},
        {raw(R"({"o":0,"l":1,"f":"a")"), "Cursor is malformed."},
        {raw(R"({"o":99999999999999999999,"l":1,"f":"a"})"), "Cursor is malformed."},
        {raw(R"({"o":-1,"l":20,"f":"a"})"), "Cursor offset/limit out of range."},
        {raw(R"({"o":0,"l":0,"f":"a"})"), "Cursor offset/limit out of range."},
    };
    // Guards the padding case: its JSON is 23 bytes, two past a multiple of three, so it encodes
    // with one "=". The index is fixed, so an entry added above it would shift the check.
    ASSERT_TRUE(cases[2].first.ends_with("="));
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
}

TEST(Cursor, FingerprintCoversTheFilteringParameters) {
    const FacetMap facets{{"genre", {"Sci-Fi"}}, {"tag", {"b", "a"}}};
    // Each part is written as its length, a colon, the part and a bar: query, match mode, then for
    // each facet its key, the number of values and the sorted values. So "1:2" is the count 2, one
    // character long. The lengths keep neighbouring parts from running together, and the first 12
    // hex digits of the hash are kept.
    const std::string expected =
        crypto::to_hex(crypto::sha256("4:dune|3:AND|5:genre|1:1|6:Sci-Fi|3:tag|1:2|1:a|1:b|")).substr(0, 12);
    EXPECT_EQ(query_fingerprint("dune", facets, MatchMode::And), expected);
    // Spaces around the query and the order of facets and values make no difference.
    EXPECT_EQ(query_fingerprint("  dune ", FacetMap{{"tag", {"a", "b"}}, {"genre", {"Sci-Fi"}}}, MatchMode::And), expected);
    EXPECT_NE(query_fingerprint("dune", facets, MatchMode::Or), expected);
    EXPECT_NE(query_fingerprint("dunes", facets, MatchMode::And), expected);
    EXPECT_NE(query_fingerprint("dune", FacetMap{{"tag", {"a", "b"}}}, MatchMode::And), expected);
    // Characters, not bytes, are counted.
    EXPECT_EQ(query_fingerprint("\u00e9\u00e9", {}, MatchMode::Not),
              crypto::to_hex(crypto::sha256("2:\u00e9\u00e9|3:NOT|")).substr(0, 12));
    // A scope that is absent, or names a facet without values, leaves the fingerprint as it was; a
    // scope with a value changes it.
    EXPECT_EQ(scoped_query_fingerprint("dune", facets, MatchMode::And, FacetMap{{"library", {}}}), expected);
    EXPECT_EQ(scoped_query_fingerprint("dune", facets, MatchMode::And, std::nullopt), expected);
    EXPECT_NE(scoped_query_fingerprint("dune", facets, MatchMode::And, FacetMap{{"library", {"1"}}}), expected);

    const CursorState cursor{20, 20, std::nullopt, expected};
    EXPECT_NO_THROW(check_cursor_fingerprint(cursor, expected));
    try {
        check_cursor_fingerprint(cursor, query_fingerprint("dune", facets, MatchMode::Not));
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.payload(),
                  "Cursor does not match the supplied facet/query parameters. Drop the cursor or re-send the original "
                  "parameters.");
    }
}

TEST(Cursor, CarriedSortIsCheckedLikeARequestSort) {
    // Decoding does not judge the sort, so this text comes through whole and parse_sort has to
    // refuse it.
    const CursorState hostile = decode_cursor(encode_cursor({0, 20, "title; DROP TABLE book", "a"}));
    try {
        parse_sort(hostile.sort);
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.payload(), "Unknown sort key: title; DROP TABLE book");
    }
}

}  // namespace
}  // namespace folioark::core::query
