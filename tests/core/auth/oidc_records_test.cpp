/*
 * Feeds literal JSON texts to the readers of the OpenID Connect records and pins down which texts
 * are accepted, what the fields then hold and how a refusal is worded. Most tests hand a table to
 * `check`, which sends each text through `outcome` and compares the result; the lines after a
 * table read a text again to look at single fields. The two settings readers answer an unreadable
 * text with an empty optional instead of an exception, so their tests look for a missing value,
 * and for the provider settings `outcome` shows the reason underneath. Tests share nothing but one
 * constant text, so their order does not matter.
 */
#include "core/auth/oidc_records.hpp"

#include <gtest/gtest.h>

namespace folioark::core::auth::oidc {
namespace {

// The error text of a failed read, or "ok".
template <class T>
std::string outcome(std::string_view text) {
    // The record read is dropped, since only acceptance counts here. ReadError is the one type
    // turned into text: another exception leaves this function and fails the running test.
    try {
        json::read_json<T>(text);
        return "ok";
    } catch (const json::ReadError& e) {
        return e.located_message();
    }
}

struct Case {
    const char* why;
    std::string text;
    // Never leave this empty: each error text starts with the empty string, so a refusal of
    // whatever kind would pass.
    std::string expected;  // "ok", or the start of the error text
};

template <class T>
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const std::string got = outcome<T>(c.text);
        // Success is compared whole and an error by its start, so a case can leave out position
        // and wording it does not care about.
        if (c.expected == "ok") {
            EXPECT_EQ(got, "ok") << c.why;
        } else {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.why << ": " << got;
        }
    }
}

// Four members without the braces around them, enough for a valid document. A case adds the braces
// itself and can append more members before closing, even a second `issuer` to provoke the
// duplicate error.
const std::string kEndpoints =
    R"("issuer":"https://idp","authorization_endpoint":"https://idp/a","token_endpoint":"https://idp/t","jwks_uri":"https://idp/k")";

TEST(OidcRecords, DiscoveryDocumentAcceptanceRules) {
    // Null is judged member by member: `scopes_supported` refuses it, while
    // `backchannel_logout_supported` takes it as absent. A text lacking both `issuer` and
    // `token_endpoint` reports `issuer`, because the record's own order decides which gap is
    // named. An array is read by position: four values suffice, yet with three the message speaks
    // of 10 elements, the full size of the record.
    check<DiscoveryDocument>({
        {"minimal document", "{" + kEndpoints + "}", "ok"},
        {"no jwks_uri", R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})",
         "missing field `jwks_uri`"},
        {"first missing in table order", R"({"authorization_endpoint":"a","jwks_uri":"k"})", "missing field `issuer`"},
        {"scopes null refused", "{" + kEndpoints + R"(,"scopes_supported":null})", "invalid type: null, expected a sequence"},
        {"backchannel as text refused", "{" + kEndpoints + R"(,"backchannel_logout_supported":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"backchannel null is absent", "{" + kEndpoints + R"(,"backchannel_logout_supported":null})", "ok"},
        {"unknown members skipped, even twice", "{" + kEndpoints + R"(,"acr":1,"acr":{"x":[1]}})", "ok"},
        {"known member twice", "{" + kEndpoints + R"(,"issuer":"j"})", "duplicate field `issuer`"},
        {"positional with the first four", R"(["i","a","t","k"])", "ok"},
        {"positional too short", R"(["i","a","t"])", "invalid length 3, expected struct DiscoveryDocument with 10 elements"},
        {"a string", R"("x")", "invalid type: string \"x\", expected struct DiscoveryDocument"},
        {"null", "null", "invalid type: null, expected struct DiscoveryDocument"},
        {"trailing value", "{" + kEndpoints + "} {}", "trailing characters"},
        {"surrounding white space", "\n\t {" + kEndpoints + "}\r\n ", "ok"},
    });
    // An empty text that is present stays an empty text, whereas an absent list reads as empty and
    // an absent flag as no value.
    const auto doc = json::read_json<DiscoveryDocument>("{" + kEndpoints + R"(,"end_session_endpoint":""})");
    EXPECT_TRUE(doc.scopes_supported.empty());
    EXPECT_EQ(doc.end_session_endpoint, "");
    EXPECT_FALSE(doc.backchannel_logout_supported.has_value());
}

TEST(OidcRecords, KeySetReadsWholeOrNotAtAll) {
    // One bad key spoils the set: the first key here is complete, but the second lacks `kty` and
    // the whole read fails. In `[[]]` the outer array is the record by position and the inner one
    // its `keys`, so it is an empty key set.
    check<JwksDocument>({
        {"empty key list", R"({"keys":[]})", "ok"},
        {"keys null", R"({"keys":null})", "invalid type: null, expected a sequence"},
        {"no keys", R"({})", "missing field `keys`"},
        {"second key without kty", R"({"keys":[{"kty":"RSA"},{"kid":"b"}]})", "missing field `kty`"},
        {"a member holding a number", R"({"keys":[{"kty":"RSA","n":5}]})", "invalid type: integer `5`, expected a string"},
        {"extra key members dropped", R"({"keys":[{"kty":"RSA","x5c":["a"],"x5t":"b","key_ops":["verify"]}]})", "ok"},
        {"positional key set", R"([[]])", "ok"},
    });
}

TEST(OidcRecords, TokenResponseNumbersAreStrictU64) {
    // No conversion takes place: 3600.0 is refused although it is a whole number. -1 has the right
    // type but lies out of range, hence `invalid value` where the others say `invalid type`.
    check<TokenResponse>({
        {"empty object", "{}", "ok"},
        {"expires_in integer", R"({"expires_in":3600})", "ok"},
        {"expires_in null", R"({"expires_in":null})", "ok"},
        {"expires_in text", R"({"expires_in":"3600"})", "invalid type: string \"3600\", expected u64"},
        {"expires_in with fraction", R"({"expires_in":3600.0})", "invalid type: floating point `3600.0`, expected u64"},
        {"expires_in negative", R"({"expires_in":-1})", "invalid value: integer `-1`, expected u64"},
        {"positional too short", R"(["a","b"])", "invalid length 2, expected struct TokenResponse with 5 elements"},
    });
    EXPECT_EQ(json::read_json<TokenResponse>(R"({"expires_in":3600})").expires_in, 3600u);
}

TEST(OidcRecords, IdTokenClaimsKeepAudienceShapeAndCheckGroups) {
    // Strictness differs by claim: `email_verified` is taken as text too, while `groups` must be a
    // list of texts and `exp` a whole number. A repeated `sub` is refused even when both values
    // agree.
    check<IdTokenClaims>({
        {"groups list", R"({"groups":["a","b"]})", "ok"},
        {"groups single text", R"({"groups":"a"})", "invalid type: string \"a\", expected a sequence"},
        {"groups with a number", R"({"groups":["a",1]})", "invalid type: integer `1`, expected a string"},
        {"groups null", R"({"groups":null})", "ok"},
        {"email_verified as a text, as some providers send it", R"({"email_verified":"true"})", "ok"},
        {"exp with fraction", R"({"exp":1.5})", "invalid type: floating point"},
        {"sub twice", R"({"sub":"a","sub":"a"})", "duplicate field `sub`"},
        {"unknown object member", R"({"address":{"street":"x"},"amr":["pwd"]})", "ok"},
        {"positional too short", "[]", "invalid length 0, expected struct IdTokenClaims with 15 elements"},
    });
    // `aud` may be one text or a list, and the reader keeps whichever came instead of turning one
    // into the other. `aud2` is an unknown member and must not be mistaken for `aud`.
    const auto one = json::read_json<IdTokenClaims>(R"({"aud":"web","groups":["a","b"]})");
    const auto two = json::read_json<IdTokenClaims>(R"({"aud":["web","api"],"aud2":null})");
    EXPECT_TRUE(one.aud->is_string());
    EXPECT_EQ(one.groups->size(), 2u);
    ASSERT_TRUE(two.aud->is_array());
    EXPECT_EQ(two.aud->size(), 2u);
    // The field could hold a JSON null, but a null `aud` reads as no value, so code has one absent
    // state to test for.
    EXPECT_FALSE(json::read_json<IdTokenClaims>(R"({"aud":null})").aud.has_value());
}

TEST(OidcRecords, LogoutTokenKeepsEventsWhole) {
    const auto claims = json::read_json<LogoutTokenClaims>(
        R"({"iss":"i","jti":"j","events":{"http://schemas.openid.net/event/backchannel-logout":{}}})");
    ASSERT_TRUE(claims.events);
    EXPECT_TRUE(claims.events->contains("http://schemas.openid.net/event/backchannel-logout"));
    // The type of the first value fails before the length is looked at. The next text has fitting
    // types throughout, so its eight values reach the length error.
    EXPECT_EQ(outcome<LogoutTokenClaims>(R"([1])"),
              "invalid type: integer `1`, expected a string at line 1 column 2");
    EXPECT_TRUE(outcome<LogoutTokenClaims>(R"(["i","s",null,1,2,"j","s","n"])")
                    .starts_with("invalid length 8, expected struct LogoutTokenClaims with 9 elements"));
}

TEST(OidcRecords, ProviderSettingsUnreadableMeansNotConfigured) {
    // A setting that is missing and one that cannot be read give the same empty result, so a
    // caller cannot tell them apart.
    const std::pair<const char*, std::optional<std::string>> absent[] = {
        {"missing setting", std::nullopt},
        {"empty text", ""},
        {"no clientId", R"({"issuerUri":"https://idp"})"},
        {"clientSecret a number", R"({"clientId":"c","issuerUri":"i","clientSecret":5})"},
        {"claimMapping a string", R"({"clientId":"c","issuerUri":"i","claimMapping":"x"})"},
        {"repeated known key", R"({"clientId":"c","issuerUri":"i","clientId":"c"})"},
    };
    for (const auto& [why, setting] : absent) EXPECT_FALSE(read_provider_config(setting)) << why;

    // Reading the record directly brings out the reasons that the settings reader swallows.
    EXPECT_TRUE(outcome<OidcProviderConfig>("{}").starts_with("missing field `clientId`"));
    EXPECT_TRUE(outcome<OidcProviderConfig>(R"({"clientId":"c","issuerUri":"i","claimMapping":"x"})")
                    .starts_with("invalid type: string \"x\", expected struct ClaimMapping"));

    // Empty texts count as present, so this is a configured provider; the unknown `newerKey` is
    // skipped.
    const auto minimal = read_provider_config(R"({"clientId":"","issuerUri":"","newerKey":{"a":[1]}})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->client_id, "");
    EXPECT_FALSE(minimal->claim_mapping || minimal->client_secret || minimal->provider_name || minimal->token_auth_method);
    const auto mapped = read_provider_config(R"({"clientId":"c","issuerUri":"i","claimMapping":{"groups":"roles"}})");
    EXPECT_EQ(mapped->claim_mapping->groups, "roles");
    // Null means no mapping here, while a text in the same place makes the whole setting
    // unreadable.
    EXPECT_FALSE(read_provider_config(R"({"clientId":"c","issuerUri":"i","claimMapping":null})")->claim_mapping);
}

TEST(OidcRecords, AutoProvisionKeepsThreeStatesAndListOrder) {
    const auto empty = read_auto_provision_config("{}");
    ASSERT_TRUE(empty);
    // Unset must stay distinct from false, so this asks for a value instead of comparing with
    // false.
    EXPECT_FALSE(empty->enable_auto_provisioning.has_value());
    const auto full = read_auto_provision_config(
        R"({"enableAutoProvisioning":false,"defaultLibraryIds":[3,3,1],"defaultPermissions":["UPLOAD"]})");
    EXPECT_EQ(full->enable_auto_provisioning, false);
    // The ids come back as listed: the repeated 3 is kept and nothing is sorted.
    EXPECT_EQ(full->default_library_ids, (std::vector<std::int64_t>{3, 3, 1}));
    EXPECT_FALSE(read_auto_provision_config(R"({"enableAutoProvisioning":null})")->enable_auto_provisioning);
    // One wrong element voids the whole setting: it is not dropped from the list with the rest
    // kept.
    const char* unreadable[] = {R"({"enableAutoProvisioning":"true"})", R"({"defaultLibraryIds":["1"]})",
                                R"({"defaultLibraryIds":[1.5]})", "[]"};
    for (const char* text : unreadable) EXPECT_FALSE(read_auto_provision_config(std::string(text))) << text;
}

TEST(OidcRecords, UserinfoIsAnyJsonValue) {
    // The shape is free, but the text must be JSON: a page of HTML throws, unlike the settings
    // readers above, which return nothing.
    EXPECT_TRUE(read_userinfo(R"([1,2])").is_array());
    EXPECT_TRUE(read_userinfo(R"("x")").is_string());
    EXPECT_THROW(read_userinfo("<html>"), json::ReadError);
}

}  // namespace
}  // namespace folioark::core::auth::oidc
