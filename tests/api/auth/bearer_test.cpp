// Finding and verifying the access token of a request, the account's verdict on it, and the
// STOMP CONNECT variant, on requests built without a socket.

#include "api/auth/extractors.hpp"

#include "core/auth/jwt.hpp"
#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace folioark::api::auth {
namespace {

using core::ApiError;
using core::ApiErrorKind;
namespace jwt = core::auth::jwt;

constexpr std::string_view secret = "an-access-token-secret-of-32-bytes-or-more";
// The refusal texts are compared whole, so a change of wording in the extractor shows up in these
// tests.
constexpr std::string_view missing = "Missing Authorization header";
constexpr std::string_view bad_format = "Invalid Authorization header format";

// The target may carry a query string. Headers are added in the given order and repeats are kept,
// which the case of two Authorization headers needs.
http::Request request(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Headers h;
    for (const auto& [name, value] : headers) h.add(name, value);
    return http::Request("GET", std::move(target), std::move(h));
}

// The token bearer_token finds, or "!" followed by its refusal text.
std::string found(const http::Request& req) {
    // Putting "!" before a refusal lets one string column in the table hold both outcomes, and
    // keeps an empty token, "", apart from a refusal.
    try {
        return bearer_token(req);
    } catch (const ApiError& e) {
        // Checked here once, so that every refused case in the table also proves its kind.
        EXPECT_EQ(e.kind(), ApiErrorKind::Unauthorized);
        return "!" + e.payload();
    }
}

// One row of the table: what is sent, and the text that found() should give for it.
struct FindCase {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
};
// GoogleTest finds this by argument lookup and prints the case name in a failure instead of the
// bytes of the struct.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindToken : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindToken, HeaderDecidesWhenUsableElseFirstTokenPiece) {
    EXPECT_EQ(found(request(GetParam().target, GetParam().headers)), GetParam().expected);
}

// Built the way found() writes a refusal, so that table rows can be compared with it directly.
const std::string refused_missing = "!" + std::string(missing);
const std::string refused_format = "!" + std::string(bad_format);

// The scheme is the exact seven characters "Bearer ", and all that follows is the token, so
// "Bearer  abc " yields " abc " with both spaces. A readable header that is malformed is refused
// even when the query has a token, but one with non-ASCII bytes counts as absent and lets the
// query decide. The query is split at "&" and its value is taken undecoded. GoogleTest needs case
// names that are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindToken,
    ::testing::Values(
        FindCase{"bearer_header", "/x", {{"Authorization", "Bearer abc.def"}}, "abc.def"},
        FindCase{"header_name_any_case", "/x", {{"AUTHORIZATION", "Bearer abc"}}, "abc"},
        FindCase{"token_not_trimmed", "/x", {{"Authorization", "Bearer  abc "}}, " abc "},
        FindCase{"bearer_and_nothing_is_empty_token", "/x", {{"Authorization", "Bearer "}}, ""},
        FindCase{"first_of_repeated_headers", "/x", {{"Authorization", "Bearer one"}, {"Authorization", "Bearer two"}}, "one"},
        FindCase{"lower_case_scheme", "/x", {{"Authorization", "bearer abc"}}, refused_format},
        FindCase{"scheme_without_space", "/x", {{"Authorization", "Bearer"}}, refused_format},
        FindCase{"empty_header", "/x", {{"Authorization", ""}}, refused_format},
        FindCase{"tab_after_scheme", "/x", {{"Authorization", "Bearer\tabc"}}, refused_format},
        FindCase{"other_scheme", "/x", {{"Authorization", "Basic dXNlcjpwdw=="}}, refused_format},
        FindCase{"header_wins_over_query", "/x?token=fromquery", {{"Authorization", "Bearer fromheader"}}, "fromheader"},
        FindCase{"bad_header_wins_over_query", "/x?token=fromquery", {{"Authorization", "Token abc"}}, refused_format},
        FindCase{"non_ascii_header_falls_back", "/x?token=fromquery", {{"Authorization", "Bearer \xC3\xA9"}}, "fromquery"},
        FindCase{"non_ascii_header_no_query", "/x", {{"Authorization", "Bearer \x80"}}, refused_missing},
        FindCase{"nothing_at_all", "/x", {}, refused_missing},
        FindCase{"empty_query", "/x?", {}, refused_missing},
        FindCase{"first_token_piece", "/x?a=1&token=T1&token=T2", {}, "T1"},
        FindCase{"prefixed_name_is_not_token", "/x?xtoken=T", {}, refused_missing},
        FindCase{"name_is_case_sensitive", "/x?TOKEN=T", {}, refused_missing},
        FindCase{"taken_raw_not_decoded", "/x?token=a%2Eb+c", {}, "a%2Eb+c"},
        FindCase{"empty_piece_is_not_skipped", "/x?token=&token=T", {}, ""},
        FindCase{"split_on_ampersand_only", "/x?a=1;token=T", {}, refused_missing},
        FindCase{"after_empty_pieces", "/x?&&token=T&", {}, "T"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes tokens through the whole path of a request: finding the token, verifying it, then asking
// the account for its verdict.
class Verify : public ::testing::Test {
protected:
    jwt::JwtService service = jwt::JwtService::from_secret(secret);

    // Issues a token for user 42 as if age seconds ago. An age of 3630 with the default lifetime
    // gives one that expired 30 seconds ago.
    std::string issued(std::int64_t age, std::uint64_t lifetime = 3600, bool default_password = false) {
        return jwt::create_access_token(service, 42, "reader", default_password, lifetime, core::auth::unix_now() - age);
    }
    static http::Request with_bearer(const std::string& token) {
        return request("/x", {{"Authorization", "Bearer " + token}});
    }
    // The text of the refusal, or "ok".
    std::string refusal(const std::string& token) {
        // The account passed in exists and has no recorded end of sessions, so a refusal can only
        // come from the token itself.
        try {
            (void)VerifiedToken::from_request(with_bearer(token), service).accept({true, std::nullopt});
            return "ok";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Unauthorized);
            return e.payload();
        }
    }
};

TEST_F(Verify, ValidTokenGivesItsUser) {
    // The default-password flag is set to true here, unlike in issued()'s default, so that the
    // check below shows it is carried over from the claims.
    const AuthUser user = VerifiedToken::from_request(with_bearer(issued(0, 3600, true)), service).accept({true, {}});
    EXPECT_EQ(user.user_id, 42);
    EXPECT_EQ(user.username, "reader");
    EXPECT_TRUE(user.is_default_password);
}

// A verified token is a caller only as its account allows: gone, or issued before the user's
// sessions last ended (recorded as the first second that counts again), it is refused.
TEST_F(Verify, TheAccountDecidesWhatAVerifiedTokenIs) {
    // The recorded end is compared with the second of issue. For a token issued at 1000, an end of
    // 990 or 1000 lets it pass and an end of 1001 refuses it.
    const std::uint64_t now = core::auth::unix_now();
    const std::string token = issued(0);
    struct Case {
        const char* name;
        TokenAccount account;
        std::string expected;
    };
    // The last case fails on both counts, which fixes the order: a missing account is reported
    // before ended sessions.
    for (const auto& c : {Case{"no end recorded", {true, std::nullopt}, "ok"},
                          Case{"ended seconds before the token", {true, now - 10}, "ok"},
                          Case{"ended to count from the token's second", {true, now}, "ok"},
                          Case{"ended after the token was issued", {true, now + 1}, std::string(token_revoked)},
                          Case{"the account is gone", {false, std::nullopt}, std::string(account_gone)},
                          Case{"gone weighs before ended", {false, now + 1}, std::string(account_gone)}}) {
        // Stays "ok" unless accept throws, so a refusal that fails to come shows up as a mismatch
        // under the case name.
        std::string got = "ok";
        try {
            (void)VerifiedToken::from_request(with_bearer(token), service).accept(c.account);
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Unauthorized) << c.name;
            got = e.payload();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(Verify, QueryTokenIsVerifiedLikeAHeaderToken) {
    const AuthUser user = VerifiedToken::from_request(request("/x?download=1&token=" + issued(0)), service).accept({true, {}});
    EXPECT_EQ(user.user_id, 42);
    // An empty token after "Bearer " is not treated as a missing header. It goes on to
    // verification and is refused there.
    EXPECT_TRUE(refusal("").starts_with("Invalid token: "));
}

TEST_F(Verify, ExpiryHasSixtySecondsOfLeeway) {
    // Issued 3630 seconds ago with a lifetime of 3600, the token is 30 seconds over and still
    // within the leeway. The next one is 120 seconds over and is refused.
    EXPECT_EQ(refusal(issued(3600 + 30)), "ok");
    EXPECT_TRUE(refusal(issued(3600 + 120)).starts_with("Invalid token: ")) << refusal(issued(3600 + 120));
}

TEST_F(Verify, RefusedTokensSayWhy) {
    // Only the signing key differs here. The claims are the same as those of an accepted token.
    const auto other = jwt::JwtService::from_secret("another-secret-that-is-32-bytes-long!!");
    const std::string foreign = jwt::create_access_token(other, 42, "reader", false, 3600);
    const auto now = core::auth::unix_now();
    // Shared by the two handmade tokens, so that each is wrong in one point only. It starts with a
    // comma because the issuer, and where present the subject, is written before it.
    const std::string claims_tail = ",\"userId\":42,\"isDefaultPassword\":false,\"iat\":" + std::to_string(now) +
                                    ",\"exp\":" + std::to_string(now + 3600) + "}";
    // Signed with the real secret, so the signature holds and the issuer is what gets it refused.
    const std::string wrong_issuer = jwt::encode_hs256("{\"iss\":\"elsewhere\",\"sub\":\"reader\"" + claims_tail, secret);
    const std::string no_subject = jwt::encode_hs256("{\"iss\":\"folioark\"" + claims_tail, secret);
    const std::string good = issued(0);
    // Cuts out what lies between the first and the last dot. In "aa.bbb.cc" these are at 2 and 6,
    // so the part starts at 3, is 6 - 2 - 1 = 3 long and gives "bbb".
    const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
    std::string tampered = good;
    // Flips the lowest bit of the third payload character. The signature was made over the old
    // text and no longer fits.
    tampered[good.find('.') + 3] ^= 1;
    // {"alg":"none","typ":"JWT"} over a genuine payload, without a signature.
    const std::string unsigned_token = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + payload + ".";
    for (const auto& [name, token] : std::vector<std::pair<std::string, std::string>>{
             {"other secret", foreign},
             {"wrong issuer", wrong_issuer},
             {"no subject", no_subject},
             {"tampered payload", tampered},
             {"alg none", unsigned_token},
             {"not a token", "not-a-token"},
             {"three empty parts", ".."},
             {"empty", ""}}) {
        const std::string text = refusal(token);
        // The prefix is 15 characters long, so a longer text means that a reason follows it.
        EXPECT_TRUE(text.starts_with("Invalid token: ") && text.size() > 15) << name << ": " << text;
    }
}

TEST_F(Verify, RequestOutsideTheRouterIsAWiringFaultNotAnAnonymousCaller) {
    // Without an installed state even the optional form fails: silently treating every
    // caller as anonymous would hide the fault.
    const auto req = with_bearer(issued(0));
    // The unary plus turns both lambdas into plain function pointers of one type, without which
    // the braced list could not be deduced.
    for (const auto& extract : {+[](const http::Request& r) { (void)AuthUser::from_request_parts(r); },
                                +[](const http::Request& r) { (void)AuthUser::from_request_parts_optional(r); }}) {
        try {
            extract(req);
            ADD_FAILURE() << "extracted without a state";
        } catch (const ApiError& e) {
            // Internal and not Unauthorized, so the fault is not mistaken for a bad token, which
            // this request does not have.
            EXPECT_EQ(e.kind(), ApiErrorKind::Internal);
        }
    }
}

// The user name, or "!" followed by the failure text.
template <class Map>
std::string stomp_user(const Map& headers, const jwt::JwtService& service) {
    // The STOMP variant returns its failure as a value instead of throwing, so the result is
    // inspected and not caught. As a template, this helper accepts a list of pairs as well as a
    // map.
    auto result = claims_from_stomp_headers(headers, service);
    if (auto* user = std::get_if<StompUser>(&result)) return user->token.claims().sub;
    return "!" + std::get<StompAuthFailure>(result).message;
}

TEST_F(Verify, StompConnectFrameHeaders) {
    using Frame = std::vector<std::pair<std::string, std::string>>;
    const std::string token = issued(0);
    // The same header is found in a list of pairs and in a map, so the function is not tied to one
    // container.
    EXPECT_EQ(stomp_user(Frame{{"accept-version", "1.2"}, {"Authorization", "Bearer " + token}}, service), "reader");
    EXPECT_EQ(stomp_user(std::map<std::string, std::string>{{"Authorization", "Bearer " + token}}, service), "reader");
    EXPECT_EQ(stomp_user(Frame{}, service), "!" + std::string(missing));
    // Header names are matched exactly in a frame. The lower-case name counts as missing here,
    // whereas an HTTP request accepts any case.
    EXPECT_EQ(stomp_user(Frame{{"authorization", "Bearer " + token}}, service), "!" + std::string(missing));
    EXPECT_EQ(stomp_user(Frame{{"Authorization", "Bearer"}}, service), "!" + std::string(bad_format));
    EXPECT_EQ(stomp_user(Frame{{"Authorization", "bearer " + token}}, service), "!" + std::string(bad_format));
    // The "!" comes from stomp_user. The rest is the same prefix that a refused HTTP token has.
    EXPECT_TRUE(stomp_user(Frame{{"Authorization", "Bearer " + issued(3600 + 120)}}, service).starts_with("!Invalid token: "));
    // STOMP has no query string to fall back on, and the first header of a name counts.
    EXPECT_EQ(stomp_user(Frame{{"Authorization", "Bearer " + token}, {"Authorization", "Bearer x"}}, service), "reader");
}

}  // namespace
}  // namespace folioark::api::auth
