/*
 * Checks signing, validation and refusal of JWTs against fixed times, so no result depends on the
 * clock. The first group drives create_access_token and validate_token through a JwtService; forge
 * builds correctly signed tokens with arbitrary contents, and unauthorized_text turns a refusal
 * into comparable text. The second group loads keys and tokens from a JSON fixture before each
 * test and calls decode directly with a Validation, where errors carry the bare reason without the
 * "Invalid token: " prefix. Both groups compare error texts, so a change to the wording or to the
 * order of checks shows up here. The last test feeds malformed key material to the DecodingKey
 * factories.
 */
#include "core/auth/access_token.hpp"
#include "core/auth/jwt.hpp"
#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace folioark::core::auth::jwt {
namespace {

// Must stay at 32 bytes or more, because from_secret refuses anything shorter and nearly every
// AccessToken test would then stop at its first line.
const std::string kSecret = "0123456789abcdef0123456789abcdef-test-secret";
// The "now" of these tests. The literal claims depend on it: exp 1700007200 is kT + 7200, so
// changing one without the other turns valid tokens into expired ones.
constexpr std::uint64_t kT = 1'700'000'000;

std::string b64(std::string_view s) { return crypto::base64url_encode(s); }

// A token with any header and payload text, signed HS256 with `secret`.
std::string forge(std::string_view header, std::string_view payload, const std::string& secret = kSecret) {
    // The signature covers the encoded header, the dot and the encoded payload, not the raw JSON.
    // Neither text is checked, so a broken header or payload still gets a correct signature and
    // reaches the check under test.
    std::string input = b64(header) + "." + b64(payload);
    return input + "." + b64(crypto::hmac_sha256(secret, input));
}

// The member order matters: the round-trip test compares the decoded header of a real token with
// this text byte for byte.
const std::string kHs256 = R"({"typ":"JWT","alg":"HS256"})";

// The default claims pass validation at kT, so a refusal of a token built on them comes from the
// header or the signature.
std::string payload(std::string_view extra_or_replacement = {}) {
    if (!extra_or_replacement.empty()) return std::string(extra_or_replacement);
    return R"({"iss":"folioark","jti":"j-1","sub":"alice","userId":7,"isDefaultPassword":false,"iat":1700000000,"exp":1700007200})";
}

// Returns the refusal's payload, or "accepted" when validation passes, so one string comparison
// covers both outcomes. An exception other than ApiError is not caught and fails the calling test.
std::string unauthorized_text(const JwtService& service, const std::string& token, std::uint64_t now) {
    try {
        validate_token(service, token, now);
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Unauthorized);
        return e.payload();
    }
    return "accepted";
}

TEST(AccessToken, RoundTripCarriesTheClaimsInOrder) {
    const auto service = JwtService::from_secret(kSecret);
    // The expected exp of kT + 7200 below also fixes the value of ACCESS_TOKEN_LIFETIME at two
    // hours.
    const std::string token = create_access_token(service, 42, "alice", true, ACCESS_TOKEN_LIFETIME, kT);
    const Claims claims = validate_token(service, token, kT + 10);
    EXPECT_EQ(claims.iss, "folioark");
    EXPECT_EQ(claims.sub, "alice");
    EXPECT_EQ(claims.user_id, 42);
    EXPECT_TRUE(claims.is_default_password);
    EXPECT_EQ(claims.iat, kT);
    EXPECT_EQ(claims.exp, kT + 7200);
    // A random UUID in text form has 36 characters, and index 14, just after the second hyphen,
    // holds its version digit, 4.
    EXPECT_EQ(claims.jti.size(), 36u);
    EXPECT_EQ(claims.jti[14], '4');

    const Parts parts = split(token);
    // Comparing whole texts rather than parsed JSON pins the member order and the absence of
    // spaces. The jti is spliced in from the decoded claims because it differs from token to
    // token.
    EXPECT_EQ(*crypto::base64_decode(parts.header), kHs256);
    EXPECT_EQ(*crypto::base64_decode(parts.payload),
              R"({"iss":"folioark","jti":")" + claims.jti +
                  R"(","sub":"alice","userId":42,"isDefaultPassword":true,"iat":1700000000,"exp":1700007200})");
}

// Every argument is the same in both calls, so the difference has to come from the jti, which the
// signature covers too.
TEST(AccessToken, TwoTokensOfTheSameSecondDiffer) {
    const auto service = JwtService::from_secret(kSecret);
    const auto a = create_access_token(service, 1, "u", false, 60, kT);
    const auto b = create_access_token(service, 1, "u", false, 60, kT);
    EXPECT_NE(a, b);
    EXPECT_NE(split(a).signature, split(b).signature);
}

TEST(AccessToken, ExpiryHasSixtySecondsOfLeeway) {
    const auto service = JwtService::from_secret(kSecret);
    const auto token = create_access_token(service, 1, "u", false, 7200, kT);
    // exp is kT + 7200 and the leeway 60, so kT + 7260 is the last accepted second and kT + 7261
    // the first refused one.
    EXPECT_NO_THROW(validate_token(service, token, kT + 7260));
    EXPECT_EQ(unauthorized_text(service, token, kT + 7261), "Invalid token: ExpiredSignature");
}

TEST(AccessToken, ShortSecretRefusesToStart) {
    try {
        JwtService::from_secret(std::string(31, 'x'));
        FAIL() << "accepted a 31-byte secret";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Internal);
        EXPECT_EQ(e.payload(), "JWT secret must be at least 32 bytes for HS256 (got 31)");
    }
    // The other side of the boundary: exactly 32 bytes is enough.
    EXPECT_NO_THROW(JwtService::from_secret(std::string(32, 'x')));
}

TEST(AccessToken, ChangedSecretInvalidatesEveryToken) {
    const auto old_service = JwtService::from_secret(kSecret);
    const auto new_service = JwtService::from_secret(kSecret + "-rotated");
    const auto token = create_access_token(old_service, 1, "u", false, 60, kT);
    // Checked at kT, well inside the token's 60 seconds, so that expiry cannot be the reason for
    // the refusal.
    EXPECT_EQ(unauthorized_text(new_service, token, kT), "Invalid token: InvalidSignature");
}

struct RefusalCase {
    // Printed when the case fails, since the loop gives no other hint which row it was.
    const char* why;
    std::string token;
    std::uint64_t now;
    std::string expected;  // exact text, or a prefix when it ends in "..."
};

// The rows fix an order: the shape of three parts, then the header and its algorithm, then the
// signature, then the parsing of the claims, and only then expiry. A token with two defects must
// report the earlier one, so nothing is said about the claims of a token whose signature does not
// match.
TEST(AccessToken, RefusalsNameTheFirstFailingCheck) {
    const auto service = JwtService::from_secret(kSecret);
    const std::string good = forge(kHs256, payload());
    const Parts parts = split(good);
    // With exp 2 this is long expired at kT but otherwise valid. It is used twice: signed with
    // kSecret it gives ExpiredSignature, signed with another secret InvalidSignature.
    const std::string expired_payload =
        R"({"iss":"folioark","sub":"a","userId":1,"isDefaultPassword":false,"iat":1,"exp":2})";
    // Apart from the rows about shape, encoding or signature, tokens are signed with kSecret, so
    // the named defect alone explains the refusal. Rows ending in "..." leave out the parser's
    // position details.
    const RefusalCase cases[] = {
        {"no dot at all", "abc", kT, "Invalid token: InvalidToken"},
        {"only one dot", "abc.def", kT, "Invalid token: InvalidToken"},
        {"known algorithm other than HS256", forge(R"({"alg":"HS512"})", payload()), kT,
         "Invalid token: InvalidAlgorithm"},
        {"an RSA algorithm on an HMAC key", forge(R"({"alg":"RS256"})", payload()), kT,
         "Invalid token: InvalidAlgorithm"},
        {"alg none is not a known algorithm name", b64(R"({"alg":"none"})") + "." + b64(payload()) + ".", kT,
         "Invalid token: JSON error: unknown variant `none`..."},
        {"header without alg", forge(R"({"typ":"JWT"})", payload()), kT,
         "Invalid token: JSON error: missing field `alg`..."},
        {"signed with another secret", forge(kHs256, payload(), kSecret + "x"), kT, "Invalid token: InvalidSignature"},
        {"payload swapped after signing",
         std::string(parts.header) + "." + b64(R"({"iss":"folioark","sub":"root","userId":1,"isDefaultPassword":false,"iat":1700000000,"exp":1700007200})") +
             "." + std::string(parts.signature),
         kT, "Invalid token: InvalidSignature"},
        {"signature part not base64url", std::string(parts.signing_input) + ".%%%", kT,
         "Invalid token: InvalidSignature"},
        {"expired and wrongly signed: signature first", forge(kHs256, expired_payload, kSecret + "x"), kT,
         "Invalid token: InvalidSignature"},
        {"header part not base64url", "e30=." + std::string(parts.payload) + ".x", kT, "Invalid token: Base64 error: ..."},
        {"payload not JSON", forge(kHs256, "not json"), kT, "Invalid token: JSON error: ..."},
        {"claims read before expiry", forge(kHs256, R"({"iss":"folioark","sub":"a","isDefaultPassword":false,"iat":1,"exp":2})"),
         kT, "Invalid token: JSON error: missing field `userId`..."},
        {"userId with a fraction",
         forge(kHs256, R"({"iss":"folioark","sub":"a","userId":1.5,"isDefaultPassword":false,"iat":1,"exp":1700007200})"),
         kT, "Invalid token: JSON error: ..."},
        {"negative exp", forge(kHs256, R"({"iss":"folioark","sub":"a","userId":1,"isDefaultPassword":false,"iat":1,"exp":-1})"),
         kT, "Invalid token: JSON error: ..."},
        {"duplicate sub",
         forge(kHs256, R"({"iss":"folioark","sub":"a","sub":"b","userId":1,"isDefaultPassword":false,"iat":1,"exp":1700007200})"),
         kT, "Invalid token: JSON error: duplicate field `sub`..."},
        {"expired", forge(kHs256, expired_payload), kT, "Invalid token: ExpiredSignature"},
        {"another issuer",
         forge(kHs256, R"({"iss":"someone","sub":"a","userId":1,"isDefaultPassword":false,"iat":1,"exp":1700007200})"), kT,
         "Invalid token: InvalidIssuer"},
        {"an audience text",
         forge(kHs256, R"({"iss":"folioark","sub":"a","userId":1,"isDefaultPassword":false,"iat":1,"exp":1700007200,"aud":"x"})"),
         kT, "Invalid token: InvalidAudience"},
        {"an audience list",
         forge(kHs256, R"({"iss":"folioark","sub":"a","userId":1,"isDefaultPassword":false,"iat":1,"exp":1700007200,"aud":["x"]})"),
         kT, "Invalid token: InvalidAudience"},
    };
    for (const auto& c : cases) {
        const std::string text = unauthorized_text(service, c.token, c.now);
        const std::string_view expected = c.expected;
        if (expected.ends_with("...")) {
            // Cuts the three dots off and compares the rest as a prefix: "Invalid token: JSON
            // error: ..." accepts any text that starts with "Invalid token: JSON error: ".
            EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << c.why << ": " << text;
        } else {
            EXPECT_EQ(text, expected) << c.why;
        }
    }
}

TEST(AccessToken, MissingJtiAndExtraMembersAreAccepted) {
    const auto service = JwtService::from_secret(kSecret);
    // The nbf here lies far after kT and the token is still accepted, so nbf plays no part in
    // validation. The unknown kid and role are ignored as well.
    const auto token = forge(
        R"({"alg":"HS256","kid":"ignored"})",
        R"({"iss":"folioark","sub":"a","userId":-3,"isDefaultPassword":true,"iat":1,"exp":1700007200,"role":"x","nbf":9999999999})");
    const Claims claims = validate_token(service, token, kT);
    // A missing jti reads as an empty string rather than as an error, unlike a missing userId,
    // which is refused.
    EXPECT_EQ(claims.jti, "");
    EXPECT_EQ(claims.user_id, -3);
}

// Keys and tokens made by python3-cryptography (fixtures/make_jwt_fixtures.py).
class ProviderTokens : public ::testing::Test {
protected:
    // A file that cannot be opened leaves the text empty, and parse throws on empty text, so the
    // test fails in SetUp instead of running on no data.
    static nlohmann::json fixtures() {
        std::ifstream in(std::string(FOLIOARK_SOURCE_DIR) + "/tests/core/auth/fixtures/jwt_fixtures.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return nlohmann::json::parse(ss.str());
    }
    void SetUp() override { f = fixtures(); }

    // The methods are const, so f[...] is the const lookup, which does not insert a missing member
    // but requires it to exist. Renaming a fixture member means changing it here too.
    DecodingKey rsa() const { return DecodingKey::from_rsa_components(f["rsa"]["n"].get<std::string>(), f["rsa"]["e"].get<std::string>()); }
    // The algorithm is given with the point because an EC key is bound to one: the p384 key made
    // for ES384 refuses ES256 tokens below.
    DecodingKey ec(const char* name, Algorithm alg) const {
        return DecodingKey::from_ec_components(f[name]["x"].get<std::string>(), f[name]["y"].get<std::string>(), alg);
    }
    std::string token(const char* alg) const { return f["tokens"][alg].get<std::string>(); }

    // A strict baseline that the fixture tokens pass: one algorithm, 30 seconds of leeway, the
    // issuer with or without a final slash, and one audience. Tests change one rule of it at a
    // time.
    static Validation validation(Algorithm alg) {
        Validation v;
        v.algorithms = {alg};
        v.leeway = 30;
        v.issuers = std::vector<std::string>{"https://idp.example", "https://idp.example/"};
        v.audiences = std::vector<std::string>{"folioark-web"};
        return v;
    }

    // Holds just the claims that the test compares. Both are optional, and an empty optional never
    // equals a text, so a lost claim fails the comparison.
    struct Subject {
        std::optional<std::string> sub;
        std::optional<std::string> nonce;
        static constexpr auto json_record() {
            return json::record("Subject", json::defaulted("sub", &Subject::sub), json::defaulted("nonce", &Subject::nonce));
        }
    };

    // Filled anew by SetUp for each test, so no test sees another's changes.
    nlohmann::json f;
};

TEST_F(ProviderTokens, VerifiesTokensSignedByAnIndependentImplementation) {
    const struct {
        const char* alg_name;
        Algorithm alg;
        DecodingKey key;
    } cases[] = {
        {"RS256", Algorithm::RS256, rsa()},           {"RS384", Algorithm::RS384, rsa()},
        {"RS512", Algorithm::RS512, rsa()},           {"PS256", Algorithm::PS256, rsa()},
        {"ES256", Algorithm::ES256, ec("p256", Algorithm::ES256)},
        {"ES384", Algorithm::ES384, ec("p384", Algorithm::ES384)},
    };
    // One pass per signature scheme: the header must name the expected algorithm, the genuine
    // token must yield its claims, and a damaged copy must fail.
    for (const auto& c : cases) {
        const std::string t = token(c.alg_name);
        EXPECT_EQ(decode_header(t).alg, c.alg) << c.alg_name;
        EXPECT_TRUE(decode_header(t).kid.has_value());
        const auto claims = decode<Subject>(t, c.key, validation(c.alg), kT);
        EXPECT_EQ(claims.sub, "alice") << c.alg_name;
        EXPECT_EQ(claims.nonce, "n-1") << c.alg_name;

        // One flipped bit in the signature is refused.
        std::string tampered = t;
        // Picks the fifth character of the signature, not the final one. The last character of a
        // base64url text can carry bits that decode to nothing, so a change there might leave the
        // signature bytes the same.
        char& last_sig_char = tampered[tampered.rfind('.') + 5];
        // Swaps in a different letter of the same alphabet, so the text still decodes and the
        // failure has to come from the cryptographic check.
        last_sig_char = last_sig_char == 'A' ? 'B' : 'A';
        try {
            decode<Subject>(tampered, c.key, validation(c.alg), kT);
            ADD_FAILURE() << c.alg_name << " accepted a tampered signature";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), "InvalidSignature") << c.alg_name;
        }
    }
}

// The counterpart of unauthorized_text for decode. Decoding into plain JSON demands no particular
// claim, so what is refused is refused by the key, the header or the Validation.
std::string refusal(const std::string& token, const DecodingKey& key, const Validation& v, std::uint64_t now = kT) {
    try {
        decode<nlohmann::json>(token, key, v, now);
    } catch (const Error& e) {
        return e.text();
    }
    return "accepted";
}

TEST_F(ProviderTokens, AlgorithmIsPinnedByTheKey) {
    const std::string n = f["rsa"]["n"].get<std::string>();
    const std::string body = std::string(split(token("RS256")).payload);
    // The classic confusion: an HMAC token keyed with the public modulus text.
    const std::string confused_input = b64(R"({"alg":"HS256"})") + "." + body;
    const std::string confused = confused_input + "." + b64(crypto::hmac_sha256(n, confused_input));

    // Allows HS256 and ES256 as well, which takes the algorithm list out of play: the refusals
    // with lax can only come from the key's own binding.
    Validation lax = validation(Algorithm::RS256);
    lax.algorithms = {Algorithm::RS256, Algorithm::HS256, Algorithm::ES256};
    EXPECT_EQ(refusal(confused, rsa(), validation(Algorithm::RS256)), "InvalidAlgorithm");
    EXPECT_EQ(refusal(confused, rsa(), lax), "InvalidAlgorithm");  // the RSA key serves no HMAC
    EXPECT_EQ(refusal(token("ES256"), rsa(), lax), "InvalidAlgorithm");
    // Right family, wrong curve: ES256 is on the list, but a key made for ES384 does not serve it.
    EXPECT_EQ(refusal(token("ES256"), ec("p384", Algorithm::ES384), lax), "InvalidAlgorithm");
    const std::string none = b64(R"({"alg":"none"})") + "." + body + ".";
    // "none" already fails while the header is parsed, so neither the list nor the key is
    // consulted.
    EXPECT_TRUE(refusal(none, rsa(), lax).starts_with("JSON error: unknown variant `none`"));
}

TEST_F(ProviderTokens, ClaimRulesApplyOnlyToClaimsPresent) {
    const std::string t = token("RS256");
    Validation v = validation(Algorithm::RS256);
    v.audiences = std::vector<std::string>{"other-client"};
    EXPECT_EQ(refusal(t, rsa(), v), "InvalidAudience");
    // Starts from a fresh baseline so that the wrong audience set above does not decide the next
    // result.
    v = validation(Algorithm::RS256);
    // Issuers are compared as exact text: one final slash is on the baseline list, two are not
    // treated as equal to it.
    v.issuers = std::vector<std::string>{"https://idp.example//"};
    EXPECT_EQ(refusal(t, rsa(), v), "InvalidIssuer");
    v = validation(Algorithm::RS256);
    // The fixture token expires at 4102444800. With a leeway of 30 it is accepted at +30 and
    // refused at +31.
    EXPECT_EQ(refusal(t, rsa(), v, 4102444800 + 30), "accepted");
    EXPECT_EQ(refusal(t, rsa(), v, 4102444800 + 31), "ExpiredSignature");
    // Stays off for the rest of the test, so the required-claims check below is not hidden by
    // expiry.
    v.validate_exp = false;
    EXPECT_EQ(refusal(t, rsa(), v, 4102444800 + 86400), "accepted");
    v.required_claims = {"exp", "sid"};
    // An unknown required name can never be present.
    EXPECT_EQ(refusal(t, rsa(), v), "MissingRequiredClaim(sid)");
}

TEST(JwtKeys, MalformedKeyMaterialIsRefused) {
    // Well formed by itself, in the URL alphabet without padding, so each RSA call below is
    // refused for the one thing it changes.
    const std::string n = "oArT_38V2IYnJWVLLavfV--XrKuRKA50";
    EXPECT_THROW(DecodingKey::from_rsa_components(n + "=", "AQAB"), KeyError);   // padding
    EXPECT_THROW(DecodingKey::from_rsa_components(n, "AQ+B"), KeyError);          // standard alphabet
    EXPECT_THROW(DecodingKey::from_rsa_components("", "AQAB"), KeyError);
    // A point that is not on P-256.
    const std::string zeros = b64(std::string(31, '\0') + "\x01");
    // Each coordinate has the full 32 bytes that P-256 expects, 31 zeros and a one, so length is
    // not the problem; the point simply does not satisfy the curve equation.
    EXPECT_THROW(DecodingKey::from_ec_components(zeros, zeros, Algorithm::ES256), KeyError);
    // Here the coordinates are far shorter than 32 bytes.
    EXPECT_THROW(DecodingKey::from_ec_components("AA", "AA", Algorithm::ES256), KeyError);
    EXPECT_THROW(DecodingKey::from_ec_components(zeros, zeros, Algorithm::RS256), KeyError);
}

}  // namespace
}  // namespace folioark::core::auth::jwt
