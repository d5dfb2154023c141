#include "core/auth/koreader_key.hpp"
#include "core/auth/password.hpp"
#include "core/auth/secret_check.hpp"
#include "core/error/api_error.hpp"

#include "held_place.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace folioark::core::auth {
namespace {

const testing::HeldPlace held;

TEST(Password, HashIsBcrypt2bAtTheRequestedCostAndVerifies) {
    const std::string hash = hash_password("correct horse", 4);
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(hash.starts_with("$2b$04$")) << hash;
    EXPECT_TRUE(verify_password(held, "correct horse", hash));
    EXPECT_FALSE(verify_password(held, "correct horsE", hash));
    EXPECT_FALSE(verify_password(held, "", hash));
    // Salted: the same password hashes differently each time.
    EXPECT_NE(hash_password("correct horse", 4), hash);
}

TEST(Password, DefaultCostIsTwelve) { EXPECT_TRUE(hash_password("pw").starts_with("$2b$12$")); }

TEST(Password, HashesOfOtherBcryptPrefixesVerify) {
    // $2a$, $2b$ and $2y$ name one algorithm for ASCII passwords; older stores hold $2a$ and $2y$.
    const std::string b = hash_password("secret", 4);
    std::string a = b;
    a[2] = 'a';
    std::string y = b;
    y[2] = 'y';
    EXPECT_TRUE(verify_password(held, "secret", a));
    EXPECT_TRUE(verify_password(held, "secret", y));
}

TEST(Password, MalformedHashesAndNulBytesNeverVerify) {
    const std::string hash = hash_password("pass", 4);
    const std::string cases[] = {"", "plain-text", hash.substr(0, 59), "$1$abc$def", "*0"};
    for (const auto& c : cases) EXPECT_FALSE(verify_password(held, "pass", c)) << c;
    // libcrypt reads C strings: "pass\0anything" must not pass as "pass".
    EXPECT_FALSE(verify_password(held, std::string("pass\0anything", 13), hash));
    EXPECT_THROW(hash_password(std::string("a\0b", 3), 4), ApiError);
}

// Every comparison of a secret a client sent refuses to run without a held place, and the
// configured-token comparison tells equal from unequal whatever the two share.
TEST(SecretCheck, NoComparisonRunsWithoutAHeldPlace) {
    const std::string hash = hash_password("pass", 4);
    const std::string key = koreader_key_for_storage("pass");
    const std::vector<std::pair<const char*, std::function<bool(const SecretCheckPlace&)>>> checks{
        {"password", [&](const SecretCheckPlace& p) { return verify_password(p, "pass", hash); }},
        {"KOReader key",
         [&](const SecretCheckPlace& p) { return koreader_key_matches(p, key, "1a1dc91c907325c69271ddf0c944bc72"); }},
        {"configured token", [](const SecretCheckPlace& p) { return token_matches(p, "setup-secret", "setup-secret"); }},
    };
    testing::HeldPlace place;
    for (const auto& [what, check] : checks) {
        SCOPED_TRACE(what);
        place.held = true;
        EXPECT_TRUE(check(place)) << "the right secret matches under a held place";
        place.held = false;
        try {
            check(place);
            ADD_FAILURE() << "checked without a place";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Internal);
        }
    }
}

TEST(SecretCheck, ConfiguredTokenMatchesOnlyItself) {
    const struct {
        const char* sent;
        bool matches;
    } cases[] = {
        {"setup-secret", true}, {"setup-secreT", false}, {"setup-secre", false},
        {"setup-secret ", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(token_matches(held, "setup-secret", c.sent), c.matches) << c.sent;
}

}  // namespace
}  // namespace folioark::core::auth
