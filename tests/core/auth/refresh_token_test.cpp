/*
 * Checks refresh tokens as text: the layout of their ids, the randomness of new ones, their digest
 * and their expiry.
 */
#include "core/auth/clock.hpp"
#include "core/auth/refresh_token.hpp"

#include <gtest/gtest.h>

#include <set>

namespace folioark::core::auth {
namespace {

TEST(RefreshToken, TokenIdIsTheHyphenatedLowerCaseForm) {
    std::array<std::uint8_t, 16> ab{};
    ab.fill(0xAB);
    EXPECT_EQ(generate_token_id(ab), "abababab-abab-abab-abab-abababababab");
    std::array<std::uint8_t, 16> counting{};
    // Distinct bytes expose order and grouping, and the 06 opening the third group shows that no
    // version bits are forced here.
    for (std::uint8_t i = 0; i < 16; ++i) counting[i] = i;
    EXPECT_EQ(generate_token_id(counting), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(RefreshToken, NewTokensAreRandomVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string t = new_refresh_token();
        ASSERT_EQ(t.size(), 36u);
        // Index 14 (8 + 1 + 4 + 1) is the version digit; index 19 starts the fourth group, whose
        // leading bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(t[14], '4') << t;
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RefreshToken, DigestIsHexSha256OfTheText) {
    EXPECT_EQ(refresh_token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(refresh_token_digest("abababab-abab-abab-abab-abababababab"), "abababab-abab-abab-abab-abababababab");
}

TEST(RefreshToken, ExpiryIsThirtyDaysLaterInSqliteForm) {
    // 2025-01-01 13:05:09 UTC
    EXPECT_EQ(format_utc_datetime(1735736709), "2025-01-01 13:05:09");
    // Thirty days are 2592000 seconds, so 1 January becomes 31 January at the same time.
    EXPECT_EQ(refresh_token_expiry(1735736709), "2025-01-31 13:05:09");
}

}  // namespace
}  // namespace folioark::core::auth
