#include "core/auth/password.hpp"
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

namespace folioark::core::auth {
namespace {

TEST(Password, HashIsBcrypt2bAtTheRequestedCostAndVerifies) {
    const std::string hash = hash_password("correct horse", 4);
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(hash.starts_with("$2b$04$")) << hash;
    EXPECT_TRUE(verify_password("correct horse", hash));
    EXPECT_FALSE(verify_password("correct horsE", hash));
    EXPECT_FALSE(verify_password("", hash));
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
    EXPECT_TRUE(verify_password("secret", a));
    EXPECT_TRUE(verify_password("secret", y));
}

TEST(Password, MalformedHashesAndNulBytesNeverVerify) {
    const std::string hash = hash_password("pass", 4);
    const std::string cases[] = {"", "plain-text", hash.substr(0, 59), "$1$abc$def", "*0"};
    for (const auto& c : cases) EXPECT_FALSE(verify_password("pass", c)) << c;
    // libcrypt reads C strings: "pass\0anything" must not pass as "pass".
    EXPECT_FALSE(verify_password(std::string("pass\0anything", 13), hash));
    EXPECT_THROW(hash_password(std::string("a\0b", 3), 4), ApiError);
}

}  // namespace
}  // namespace folioark::core::auth
