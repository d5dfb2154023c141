// The library-sync token a Kobo carries between syncs: its header form, what an unreadable
// token turns into, and the round trip.

#include "service/kobo/sync_token.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

// Checks the token's header value in both directions: a table of headers is decoded and compared,
// tokens are encoded to exact text, and a few go through both. A header with the prefix must hold
// canonical base64 of JSON, a printable one without it is kept whole as the store's token, and
// unusable input gives the empty token instead of an error. This helper builds headers of the
// first kind, so the tables can show the JSON itself.
std::string ours(std::string_view json_text) { return "FOLIOARK." + crypto::base64_encode(json_text); }

TEST(KoboSyncToken, DecodesHeaderValues) {
    const FolioarkSyncToken none{};
    struct Case {
        const char* why;
        std::optional<std::string> header;
        FolioarkSyncToken want;
    };
    // Expected tokens list the ongoing id, the last successful id and the store's token, in that
    // order. Some refused bodies are one change away from a good one: e30= is {} with two zero
    // bits left over, while e31= gives the same two bytes with 01 left over.
    const Case cases[] = {
        {"no header", std::nullopt, none},
        {"empty value is the store's token", std::string(), {{}, {}, std::string()}},
        {"prefix alone decodes to nothing", std::string("FOLIOARK."), none},
        {"store token kept whole", std::string("abc.def=="), {{}, {}, std::string("abc.def==")}},
        {"lower-case prefix is not ours", std::string("folioark.e30="), {{}, {}, std::string("folioark.e30=")}},
        {"control byte", std::string("FOLIOARK.e30=\x01"), none},
        {"DEL byte", std::string("x\x7f"), none},
        {"empty object", ours("{}"), none},
        {"all three", ours(R"({"ongoingSyncPointId":"a","lastSuccessfulSyncPointId":"b","rawKoboSyncToken":"c"})"),
         {std::string("a"), std::string("b"), std::string("c")}},
        {"nulls and unknown keys", ours(R"({"ongoingSyncPointId":null,"other":[1,{}],"rawKoboSyncToken":"r"})"),
         {{}, {}, std::string("r")}},
        {"array form", ours(R"(["a",null,"c"])"), {std::string("a"), {}, std::string("c")}},
        {"array form too short", ours(R"(["a",null])"), none},
        {"repeated key", ours(R"({"rawKoboSyncToken":"a","rawKoboSyncToken":"b"})"), none},
        {"wrong type", ours(R"({"ongoingSyncPointId":5})"), none},
        {"not JSON", ours("nope"), none},
        {"missing padding", std::string("FOLIOARK.e30"), none},
        {"leftover bits in the last symbol", std::string("FOLIOARK.e31="), none},
        {"padding inside", std::string("FOLIOARK.e3=0"), none},
        {"URL alphabet", std::string("FOLIOARK.-_-_"), none},
        {"not UTF-8", "FOLIOARK." + crypto::base64_encode("{\"rawKoboSyncToken\":\"\xff\"}"), none},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> header;
        // The view borrows the string inside cases, which outlives the call; a missing header
        // stays nullopt, distinct from an empty one.
        if (c.header) header = *c.header;
        EXPECT_EQ(decode_sync_token(header), c.want) << c.why;
    }
}

TEST(KoboSyncToken, EncodesCompactJsonInKeyOrder) {
    EXPECT_EQ(encode_sync_token({}), "FOLIOARK." + crypto::base64_encode("{}"));
    const FolioarkSyncToken full{std::string("o"), std::string("l"), std::string("r")};
    EXPECT_EQ(encode_sync_token(full),
              ours(R"({"ongoingSyncPointId":"o","lastSuccessfulSyncPointId":"l","rawKoboSyncToken":"r"})"));
    // An absent field leaves its key out instead of writing null.
    const FolioarkSyncToken last_only{{}, std::string("l"), {}};
    EXPECT_EQ(encode_sync_token(last_only), ours(R"({"lastSuccessfulSyncPointId":"l"})"));
}

TEST(KoboSyncToken, RoundTrips) {
    // The empty string in the last token has to come back as present and empty, not as absent; the
    // quotes in the third survive only if the JSON escapes them.
    const FolioarkSyncToken tokens[] = {
        {},
        {std::string("6f1c2a9e-0000-4000-8000-000000000001"), {}, {}},
        {{}, std::string("x"), std::string("store \"token\" with quotes")},
        {std::string("a"), std::string("b"), std::string("")},
    };
    for (const auto& token : tokens) {
        const std::string header = encode_sync_token(token);
        EXPECT_EQ(decode_sync_token(header), token) << header;
    }
}

TEST(KoboSyncToken, CanonicalBase64) {
    // Empty input succeeds with no bytes, which is not the nullopt of a refusal.
    EXPECT_EQ(decode_canonical_base64(""), std::string());
    EXPECT_EQ(decode_canonical_base64("Zm9v"), std::string("foo"));
    EXPECT_EQ(decode_canonical_base64("Zm8="), std::string("fo"));
    EXPECT_EQ(decode_canonical_base64("Zg=="), std::string("f"));
    EXPECT_FALSE(decode_canonical_base64("Zg="));
    EXPECT_FALSE(decode_canonical_base64("Zh=="));  // nonzero leftover bits
    EXPECT_FALSE(decode_canonical_base64("Zm9=Zm9v"));
    // A lone symbol carries six bits, too few for one byte.
    EXPECT_FALSE(decode_canonical_base64("Z==="));
}

}  // namespace
}  // namespace folioark::service::kobo
