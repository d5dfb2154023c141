/*
 * Checks digests, HMAC, base64, hex and UUIDs, mostly against fixed expected values. Decoders
 * report bad input with an empty result, and binary inputs are built with an explicit length so
 * that zero bytes survive.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace folioark::crypto {
namespace {

struct DigestCase {
    DigestKind kind;
    std::string input;
    std::string hex;
};

// Published test vectors (FIPS 180, RFC 1321).
TEST(Crypto, DigestsMatchPublishedVectors) {
    const DigestCase cases[] = {
        {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::Sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {DigestKind::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(digest(c.kind, c.input)), c.hex) << c.input;
}

TEST(Crypto, IncrementalDigestEqualsOneShot) {
    std::string data(100000, 'x');
    Hasher h(DigestKind::Sha256);
    // The cut at 65537 falls one byte past 1024 blocks of 64, so the hasher must carry a partial
    // block into the second update.
    h.update(std::string_view(data).substr(0, 65537));
    h.update(std::string_view(data).substr(65537));
    EXPECT_EQ(h.finish(), sha256(data));
}

TEST(Crypto, HmacSha256MatchesRfc4231Case2) {
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64RoundTripsBothAlphabets) {
    // Lengths 0 to 6 cover each remainder modulo 3, hence each padding case.
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)};
    for (const auto& in : inputs) {
        EXPECT_EQ(base64_decode(base64_encode(in)), in);
        EXPECT_EQ(base64_decode(base64url_encode(in)), in);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // The bits of fb ff split into 62, 63 and 60, which gives '-', '_' and '8', with no padding.
    EXPECT_EQ(base64url_encode(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_FALSE(base64_decode("ab$c"));
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(base64_decode("a"));
}

TEST(Crypto, HexRejectsOddOrForeignDigits) {
    EXPECT_EQ(from_hex("00ff7A"), std::string("\x00\xff\x7a", 3));
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
}

TEST(Crypto, UuidV4HasVersionAndVariantBits) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // The variant fixes the top two bits of this digit to 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_NE(uuid_v4(), u);
}

}  // namespace
}  // namespace folioark::crypto
