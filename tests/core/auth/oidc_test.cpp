/*
 * Exercises, without network or service object, the steps that turn a provider's keys, token and
 * userinfo into a user record, together with the encoding of client credentials and the form of a
 * test result. Keys, a signed token and hash values come from a JSON fixture file, read anew by
 * each test that needs it and shaped into JWKs by `rsa_key` and `ec_key`. `failure` turns an
 * ApiError into text, so a table can state the wanted outcome as a string. One test runs the chain
 * in order: the token's header gives kid and algorithm, these select the key, and the key decodes
 * the claims.
 */
#include "core/auth/oidc.hpp"
#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace folioark::core::auth::oidc {
namespace {

using jwt::Algorithm;

// If the file cannot be opened, the stream stays empty and the parse throws, so a test fails at
// once instead of running without data.
nlohmann::json fixtures() {
    std::ifstream in(std::string(FOLIOARK_SOURCE_DIR) + "/tests/core/auth/fixtures/jwt_fixtures.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
}

// Gives `kind: payload` for an ApiError and `ok` when nothing is thrown. Other exceptions pass
// through and fail the test, so a wrong exception type cannot be taken for an expected refusal.
std::string failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ApiError& e) {
        return std::string(to_string(e.kind())) + ": " + e.payload();
    }
    return "ok";
}

// The names looked up must exist in the fixture file, because `[]` on a const json does not throw
// for a missing one. Without the last argument the key states no `use`, which selection accepts.
JwkKey rsa_key(const nlohmann::json& f, std::optional<std::string> kid, std::optional<std::string> use = {}) {
    JwkKey k;
    k.kty = "RSA";
    k.kid = std::move(kid);
    k.use = std::move(use);
    k.n = f["rsa"]["n"].get<std::string>();
    k.e = f["rsa"]["e"].get<std::string>();
    return k;
}

// Leaves `n`, `e` and `use` unset. The selection table relies on that to show what an RSA
// algorithm reports when it lands on an EC key.
JwkKey ec_key(const nlohmann::json& f, std::optional<std::string> kid) {
    JwkKey k;
    k.kty = "EC";
    k.kid = std::move(kid);
    k.x = f["p256"]["x"].get<std::string>();
    k.y = f["p256"]["y"].get<std::string>();
    return k;
}

TEST(OidcKeys, KeySelectionTakesTheFirstUsableCandidate) {
    const auto f = fixtures();
    JwkKey enc = rsa_key(f, "rsa-1", "enc");
    JwkKey upper = rsa_key(f, "rsa-1", "SIG");
    // One added `=` leaves kid and use fitting, so this key is still selected and the error comes
    // from building it.
    JwkKey padded = rsa_key(f, "rsa-1");
    *padded.n += "=";
    JwkKey no_e = rsa_key(f, "rsa-1");
    no_e.e.reset();

    // A kid rules a key out only when both token and key carry one and they differ. The key type
    // plays no part in the choice: for kid `k` with RS256 the EC key stands first, is taken and
    // fails for want of `n`, although an RSA key follows. The order of `keys` in a case therefore
    // matters.
    const struct {
        const char* why;
        std::vector<JwkKey> keys;
        std::optional<std::string> kid;
        Algorithm alg;
        std::string expected;
    } cases[] = {
        {"key without use and kid serves a token with kid", {rsa_key(f, {})}, "rsa-1", Algorithm::RS256, "ok"},
        {"token without kid takes the first key", {rsa_key(f, "any")}, std::nullopt, Algorithm::RS512, "ok"},
        {"an enc key is never chosen", {enc}, "rsa-1", Algorithm::RS256,
         "Internal: No matching JWK found for kid=rsa-1, alg=RS256"},
        {"use compared exactly", {upper}, "rsa-1", Algorithm::RS256, "Internal: No matching JWK found..."},
        {"other kid", {rsa_key(f, "rsa-2")}, "rsa-1", Algorithm::RS256, "Internal: No matching JWK found..."},
        {"empty key set", {}, std::nullopt, Algorithm::ES256, "Internal: No matching JWK found..."},
        {"only the first candidate is tried", {ec_key(f, "k"), rsa_key(f, "k")}, "k", Algorithm::RS256,
         "Internal: RSA JWK missing 'n' parameter"},
        {"RSA key without e", {no_e}, std::nullopt, Algorithm::RS256, "Internal: RSA JWK missing 'e' parameter"},
        {"EC wanted, RSA first", {rsa_key(f, {})}, std::nullopt, Algorithm::ES256, "Internal: EC JWK missing 'x' parameter"},
        {"padded modulus", {padded}, std::nullopt, Algorithm::RS256, "Internal: Failed to construct RSA key: ..."},
        {"PS256 is not accepted", {rsa_key(f, "rsa-1")}, "rsa-1", Algorithm::PS256,
         "Internal: Unsupported JWK algorithm: PS256"},
        {"HS256 is not accepted", {rsa_key(f, {})}, std::nullopt, Algorithm::HS256,
         "Internal: Unsupported JWK algorithm: HS256"},
        {"EC key for ES256", {ec_key(f, "ec-256")}, "ec-256", Algorithm::ES256, "ok"},
    };
    for (const auto& c : cases) {
        const std::string got = failure([&] { decoding_key_from_jwks(c.keys, c.kid, c.alg); });
        const std::string_view expected = c.expected;
        // Three dots at the end stand for any remainder and are cut off before comparing: `No
        // matching JWK found...` matches whatever kid and algorithm the message goes on to name.
        // Without them the text must match to its last character.
        if (expected.ends_with("...")) {
            EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 3))) << c.why << ": " << got;
        } else {
            EXPECT_EQ(got, expected) << c.why;
        }
    }
}

TEST(OidcKeys, SelectedKeyVerifiesTheProvidersToken) {
    const auto f = fixtures();
    const std::string token = f["tokens"]["RS256"].get<std::string>();
    // The header is read before a key is known, so its kid and algorithm serve only to find one;
    // the claims are taken from the decode that has the key.
    const auto header = jwt::decode_header(token);
    const auto key = decoding_key_from_jwks({rsa_key(f, "rsa-1")}, header.kid, header.alg);
    jwt::Validation v;
    // The key was selected for this algorithm, so it is the one the decode is told to accept.
    v.algorithms = {header.alg};
    v.audiences = std::vector<std::string>{"folioark-web"};
    const auto claims = jwt::decode<IdTokenClaims>(token, key, v, 1'700'000'000);
    EXPECT_EQ(claims.sub, "alice");
    EXPECT_EQ(claims.nonce, "n-1");
}

TEST(OidcKeys, AtHashMatchesAnIndependentImplementation) {
    const auto f = fixtures()["at_hash"];
    const std::string access = f["access_token"].get<std::string>();
    // at_hash is the left half of the access token's digest in base64url without padding, and the
    // digest follows the size in the algorithm's name. SHA-256 gives 32 bytes, half is 16, hence
    // 22 characters; SHA-384 gives 24 bytes and 32 characters; SHA-512 gives 32 bytes and 43
    // characters.
    const struct {
        Algorithm alg;
        const char* digest;
        std::size_t length;
    } cases[] = {{Algorithm::RS256, "sha256", 22}, {Algorithm::ES256, "sha256", 22}, {Algorithm::RS384, "sha384", 32},
                 {Algorithm::ES384, "sha384", 32}, {Algorithm::RS512, "sha512", 43}};
    for (const auto& c : cases) {
        const std::string expected = f[c.digest].get<std::string>();
        // Checks the fixture itself first, so that a value of the wrong length there is not blamed
        // on the function.
        EXPECT_EQ(expected.size(), c.length);
        EXPECT_EQ(failure([&] { verify_at_hash(expected, access, c.alg); }), "ok") << c.digest;
        // Two ways to differ: here the claim is one character too long, below it has the right
        // length but belongs to another token.
        EXPECT_EQ(failure([&] { verify_at_hash(expected + "A", access, c.alg); }),
                  "BadRequest: ID token at_hash mismatch");
        EXPECT_EQ(failure([&] { verify_at_hash(expected, access + "x", c.alg); }),
                  "BadRequest: ID token at_hash mismatch");
    }
    // Other algorithms never reach here; the check passes without comparing.
    EXPECT_EQ(failure([] { verify_at_hash("anything", "token", Algorithm::PS256); }), "ok");
}

TEST(OidcIdentity, MappedClaimsComeOnlyFromUserinfoTexts) {
    IdTokenClaims claims;
    claims.sub = "s-1";
    claims.preferred_username = "alice";
    ClaimMapping mapping;
    mapping.username = "login";
    // The mapping names `login`. With no userinfo, or with the number 7 there, the token's
    // `preferred_username` stands; only a text in the userinfo replaces it.
    EXPECT_EQ(user_info_from_id_token(claims, std::nullopt, mapping).username, "alice");
    EXPECT_EQ(user_info_from_id_token(claims, nlohmann::json{{"login", 7}}, mapping).username, "alice");
    EXPECT_EQ(user_info_from_id_token(claims, nlohmann::json{{"login", "bob"}}, mapping).username, "bob");
}

TEST(OidcIdentity, AnEmailIsVerifiedOnlyAsItsOwnSourceSays) {
    using nlohmann::json;
    const struct {
        const char* why;
        std::optional<std::string> token_email;
        // Held as JSON because the claim arrives as a boolean or as text, and both true and "true"
        // must count.
        std::optional<json> token_verified;
        std::optional<json> userinfo;
        // Name of the userinfo claim to take the address from. If the userinfo lacks that claim,
        // the token's address is used with the token's flag.
        std::optional<std::string> mapped;
        std::optional<std::string> email;
        bool verified;
    } cases[] = {
        {"the token's e-mail, verified", "a@x.org", json(true), std::nullopt, {}, "a@x.org", true},
        {"the token's e-mail, verified as text", "a@x.org", json("true"), std::nullopt, {}, "a@x.org", true},
        {"the token's e-mail, no claim", "a@x.org", std::nullopt, std::nullopt, {}, "a@x.org", false},
        {"the token's e-mail, false", "a@x.org", json(false), json{{"email_verified", true}}, {}, "a@x.org", false},
        {"the userinfo's e-mail, verified", std::nullopt, std::nullopt,
         json{{"email", "b@x.org"}, {"email_verified", "true"}}, {}, "b@x.org", true},
        {"a mapped userinfo e-mail, not verified there", "a@x.org", json(true),
         json{{"mail", "b@x.org"}, {"email_verified", false}}, "mail", "b@x.org", false},
        // email_verified speaks of `email`: it vouches for no address in another claim.
        {"a mapped claim beside email_verified true and no email", std::nullopt, std::nullopt,
         json{{"mail", "b@x.org"}, {"email_verified", true}}, "mail", "b@x.org", false},
        {"a mapped claim beside another verified email", "a@x.org", json(true),
         json{{"mail", "b@x.org"}, {"email", "c@x.org"}, {"email_verified", true}}, "mail", "b@x.org", false},
        {"a mapped claim holding the userinfo's verified email", std::nullopt, std::nullopt,
         json{{"mail", "B@x.org"}, {"email", "b@X.org"}, {"email_verified", true}}, "mail", "B@x.org", true},
        {"a mapped claim holding the token's verified email", "b@x.org", json(true),
         json{{"mail", "b@x.org"}}, "mail", "b@x.org", true},
        {"a mapped claim holding the userinfo's email, unverified", std::nullopt, std::nullopt,
         json{{"mail", "b@x.org"}, {"email", "b@x.org"}, {"email_verified", false}}, "mail", "b@x.org", false},
        {"a mapped claim the userinfo lacks: the token's own", "a@x.org", json(true), json{{"sub", "s-1"}}, "mail",
         "a@x.org", true},
        {"the mapping naming email itself", "a@x.org", json(false),
         json{{"email", "b@x.org"}, {"email_verified", true}}, "email", "b@x.org", true},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so no address or flag carries over from the one before.
        IdTokenClaims claims;
        // Needed in every case: without a subject the call throws before there is a result to
        // compare.
        claims.sub = "s-1";
        claims.email = c.token_email;
        claims.email_verified = c.token_verified;
        ClaimMapping mapping;
        mapping.email = c.mapped;
        const auto info = user_info_from_id_token(claims, c.userinfo, mapping);
        // Address and flag are checked apart, so a right address with a wrong flag still shows up.
        EXPECT_EQ(info.email, c.email) << c.why;
        EXPECT_EQ(info.email_verified, c.verified) << c.why;
    }
}

TEST(OidcIdentity, FallbacksWithOnlyASubject) {
    IdTokenClaims claims;
    claims.sub = "s-1";
    // With nothing but a subject the call succeeds, and the subject fills in for both username and
    // name.
    const auto info = user_info_from_id_token(claims, std::nullopt, {});
    EXPECT_EQ(info.username, "s-1");
    EXPECT_EQ(info.name, "s-1");
    EXPECT_FALSE(info.email || info.picture);
    EXPECT_TRUE(info.groups.empty());

    // Now no claim is left. The other gaps have a fallback or stay empty, but a missing subject is
    // refused.
    claims.sub.reset();
    EXPECT_EQ(failure([&] { user_info_from_id_token(claims, std::nullopt, {}); }),
              "BadRequest: ID token missing sub claim");
}

TEST(OidcIdentity, UsernameFallsBackToEmailThenUserinfoEmail) {
    IdTokenClaims claims;
    claims.sub = "s";
    claims.name = "Alice A.";
    const nlohmann::json userinfo = {{"email", "ui@example.org"}, {"picture", "https://p/1.png"}, {"name", "Other"}};
    // The token has neither `preferred_username` nor an e-mail, so the userinfo's address comes
    // before the bare subject `s` as username.
    auto info = user_info_from_id_token(claims, userinfo, {});
    EXPECT_EQ(info.username, "ui@example.org");
    EXPECT_EQ(info.email, "ui@example.org");
    EXPECT_EQ(info.name, "Alice A.");  // the token's own value wins over the userinfo standard claim
    EXPECT_EQ(info.picture, "https://p/1.png");
    // The userinfo is unchanged, but the token's own address now goes first for both username and
    // e-mail.
    claims.email = "tok@example.org";
    info = user_info_from_id_token(claims, userinfo, {});
    EXPECT_EQ(info.username, "tok@example.org");
    EXPECT_EQ(info.email, "tok@example.org");
}

TEST(OidcIdentity, GroupsFromTheTokenOrElseTheUserinfoClaim) {
    IdTokenClaims claims;
    claims.sub = "s";
    // The 5 in the list is dropped and its neighbours are kept. That is milder than reading a
    // token's `groups`, where a number makes the whole read fail.
    const nlohmann::json userinfo = {{"groups", {"u1", 5, "u2"}}, {"roles", {"r1"}}};
    ClaimMapping roles;
    roles.groups = "roles";
    EXPECT_EQ(user_info_from_id_token(claims, userinfo, {}).groups, (std::vector<std::string>{"u1", "u2"}));
    // The mapped name replaces `groups` in the lookup, so u1 and u2 do not appear beside r1.
    EXPECT_EQ(user_info_from_id_token(claims, userinfo, roles).groups, (std::vector<std::string>{"r1"}));
    claims.groups = std::vector<std::string>{};
    EXPECT_EQ(user_info_from_id_token(claims, userinfo, {}).groups.size(), 2u);  // empty list is replaced
    // A list with entries in the token is final: the userinfo's groups are not merged into it.
    claims.groups = std::vector<std::string>{"t1"};
    EXPECT_EQ(user_info_from_id_token(claims, userinfo, {}).groups, (std::vector<std::string>{"t1"}));
    // The mapped groups claim is never looked up in the token, and a non-array is ignored.
    claims.groups.reset();
    EXPECT_TRUE(user_info_from_id_token(claims, nlohmann::json{{"groups", "g"}}, {}).groups.empty());
}

TEST(OidcClientAuth, PostMethodDetection) {
    // Surrounding white space, Unicode spaces included, and letter case are ignored, but the rest
    // must match as a whole: `postx` fails. Other methods, an empty text and no setting give
    // false. When adding escaped bytes, mind the next letter: a hex escape swallows following hex
    // digits, and `\xA0post` works because p is not one.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"", false},
        {"  Client_Secret_POST \t", true},
        {"POST", true},
        {"\xC2\xA0post\xE3\x80\x80", true},  // no-break space and ideographic space
        {"client_secret_jwt", false},
        {"client_secret_basic", false},
        {"postx", false},
    };
    for (const auto& [method, expected] : cases) EXPECT_EQ(uses_client_secret_post(method), expected) << method.value_or("<none>");
}

TEST(OidcClientAuth, BasicCredentialsFormEncodeEachPart) {
    // Each part is encoded before the two are joined by a colon, so a colon within the secret
    // becomes %3A and cannot pass for the separator. A space turns into a plus sign and the tilde
    // into %7E, while `*`, `-`, `.` and `_` stay as they are.
    EXPECT_EQ(*crypto::base64_decode(client_basic_credentials("my client", "s:e/c*r-e.t_~")),
              "my+client:s%3Ae%2Fc*r-e.t_%7E");
    // Plain letters need no encoding, so this is the base64 form of `a:b`: three bytes, four
    // characters, no padding.
    EXPECT_EQ(client_basic_credentials("a", "b"), "YTpi");
}

TEST(OidcTestCheck, FactoriesAndJsonForm) {
    // Compared as a whole text, so the order of the members and the upper-case status are part of
    // what is fixed here.
    EXPECT_EQ(json::write_json(OidcTestCheck::warn("Discovery", "slow")),
              R"({"name":"Discovery","status":"WARN","message":"slow"})");
    EXPECT_EQ(OidcTestCheck::pass("a", "b").status, "PASS");
    EXPECT_EQ(OidcTestCheck::fail("a", "b").status, "FAIL");
}

}  // namespace
}  // namespace folioark::core::auth::oidc
