// KOReader keys: the stored salted form accepts the MD5 key of its password in either letter
// case and nothing else; rows holding the plain 32 hex digits still work.

#include "core/auth/koreader_key.hpp"
#include "platform/crypto/crypto.hpp"

#include "held_place.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace folioark::core::auth {
namespace {

// Const, so held stays true and every comparison below runs with a place; a false result is then
// about the key, not about a missing place.
const testing::HeldPlace key_place;

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char. Digits pass unchanged.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(KoreaderKey, StoredFormMatchesOnlyItsKey) {
    const std::string key = crypto::to_hex(crypto::md5("pass"));
    const std::string stored = koreader_key_for_storage("pass");
    EXPECT_TRUE(stored.starts_with("sha256:"));
    EXPECT_EQ(stored.find(key), std::string::npos) << "the key itself is not stored";
    EXPECT_NE(stored, koreader_key_for_storage("pass")) << "each store takes a fresh salt";

    // The near misses differ from the key in one respect each: 31 or 33 digits catch a comparison
    // of prefixes, and the "g" keeps the length but is no hex digit.
    const struct {
        const char* why;
        std::string presented;
        bool matches;
    } cases[] = {
        {"lower-case key", key, true},
        {"upper-case key", upper(key), true},
        {"other password", crypto::to_hex(crypto::md5("Pass")), false},
        {"31 digits", key.substr(0, 31), false},
        {"33 digits", key + "0", false},
        {"non-hex digit", key.substr(0, 31) + "g", false},
        {"empty", "", false},
    };
    // Each presented key meets three stored forms, salted, plain lower case and plain upper case,
    // and the answer must be the same for all.
    for (const auto& c : cases) {
        EXPECT_EQ(koreader_key_matches(key_place, stored, c.presented), c.matches) << c.why;
        EXPECT_EQ(koreader_key_matches(key_place, key, c.presented), c.matches) << "legacy row: " << c.why;
        EXPECT_EQ(koreader_key_matches(key_place, upper(key), c.presented), c.matches) << "legacy upper-case row: " << c.why;
    }
    // The presented key is the right one, so these refusals rest on the stored text alone. A
    // damaged row must give false, not an exception.
    for (const char* broken : {"", "sha256:", "sha256:zz:00", "sha256:00:00", "not hex at all, 32 chars long!!"})
        EXPECT_FALSE(koreader_key_matches(key_place, broken, key)) << broken;
}

}  // namespace
}  // namespace folioark::core::auth
