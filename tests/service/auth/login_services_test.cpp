// The login services against a real migrated SQLite file: password login, refresh rotation,
// registration as one unit, the remote-header login, and the group sync.

#include "core/auth/password.hpp"
#include "core/auth/refresh_token.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/oidc_group_mapping.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/user_library.hpp"
#include "core/repository/session_end.hpp"
#include "service/auth/credential_end.hpp"
#include "service/auth/group_sync.hpp"
#include "service/auth/password_login.hpp"
#include "service/auth/permission_names.hpp"
#include "service/auth/registration.hpp"
#include "service/auth/remote_login.hpp"
#include "service/auth/token_refresh.hpp"

#include "core/repository/store_fixture.hpp"
#include "../../core/auth/held_place.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;
using models::enums::ProvisioningMethod;

// The place a refresh token's lookup asks for, as the limiter would hand it out.
const core::auth::testing::HeldPlace held;

// Fixture for the sign-in tests. The services under test are coroutine tasks, so run and error_of
// drive them to their end on the inherited runtime, while the inherited read and write look at or
// prepare the same database directly. GoogleTest builds a new fixture object for each test, so
// failure counts held in the limiter and rows made by one test are not seen by the next.
class LoginServices : public repository::testing::StoreTest {
protected:
    // One service both issues the tokens and validates them in the assertions, so a test can read
    // back the claims of a token it was handed.
    core::auth::jwt::JwtService jwt = core::auth::jwt::JwtService::from_secret("a-secret-of-at-least-32-bytes-length!");
    // Shared by the calls of one test: failures under a caller key add up across calls, so tests
    // that use the key "k" throughout spend a single allowance.
    LoginLimiter limiter;

    // Takes the task by value and moves it into block_on, which returns the result or rethrows
    // what the task threw. Use it where success is expected: an exception then fails the test.
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }
    // Runs a task that is expected to fail and returns its error for comparison. A DatabaseError
    // is turned into an ApiError, so a refusal by the store can be compared by kind and payload
    // like the others. Any other exception passes through and fails the test.
    template <class T>
    ApiError error_of(runtime::Task<T> task) {
        try {
            rt_.block_on(std::move(task));
        } catch (const ApiError& e) {
            return e;
        } catch (const DatabaseError& e) {
            return ApiError::database(e);
        }
        // ADD_FAILURE records the failure without leaving the function, so a value must still be
        // returned; the placeholder's payload "none" matches none of the expected messages.
        ADD_FAILURE() << "no ApiError";
        return ApiError::internal("none");
    }
    // Stores a local account with a real hash, so that login can check the password. It makes the
    // user row only; tests that need permissions or libraries add them themselves.
    std::int64_t add_password_user(const std::string& name, const std::string& password) {
        const auto hash = core::auth::hash_password(password, 4);
        return write([&](db::Connection& c) {
            return repo::user::create(c, name, hash, name, std::nullopt, ProvisioningMethod::Local).id;
        });
    }
    // Joins action and description into one string per row, in id order, so a comparison checks
    // the wording and the sequence of the audit trail together.
    std::vector<std::string> audit_actions() {
        return read([](db::Connection& c) { return c.fetch_all<std::string>("SELECT action || ':' || description FROM audit_log ORDER BY id"); });
    }
    std::int64_t count(const std::string& sql) {
        return read([&](db::Connection& c) { return c.fetch_one<std::int64_t>(sql); });
    }
};

// The two refusals must be the same to the caller, or the answer would tell which names exist. The
// difference is kept in the audit log alone, which names the unknown user and the known one
// differently.
TEST_F(LoginServices, UnknownNameAndWrongPasswordAnswerAlikeAndAreCounted) {
    add_password_user("alice", "correct horse");
    const auto unknown = error_of(login(*db_, jwt, limiter, "k", {"bob", "x"}));
    const auto wrong = error_of(login(*db_, jwt, limiter, "k", {"alice", "x"}));
    EXPECT_EQ(unknown.kind(), ApiErrorKind::Unauthorized);
    EXPECT_EQ(unknown.payload(), "Invalid credentials");
    EXPECT_EQ(wrong.payload(), unknown.payload());
    // The password is right here and only the letter case of the name is wrong, so the refusal,
    // and the "unknown user" row below, can come only from the name lookup.
    EXPECT_EQ(error_of(login(*db_, jwt, limiter, "k", {"Alice", "correct horse"})).payload(), "Invalid credentials")
        << "names match exactly";
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{
                                   "LOGIN_FAILED:Failed login attempt for unknown user: bob",
                                   "LOGIN_FAILED:Failed login attempt for user: alice",
                                   "LOGIN_FAILED:Failed login attempt for unknown user: Alice",
                               }));
    // Three failures have gone before (bob, alice, Alice), so seven more make ten under the key
    // "k". Only eight of them name alice exactly, which shows that the bound is reached by the
    // caller's key and not by the name. The next attempt is the eleventh and is refused before its
    // correct password can help.
    for (int i = 0; i < 7; ++i) error_of(login(*db_, jwt, limiter, "k", {"alice", "x"}));
    EXPECT_EQ(error_of(login(*db_, jwt, limiter, "k", {"alice", "correct horse"})).kind(),
              ApiErrorKind::TooManyRequests)
        << "the right password after ten failures is refused";
    // Ten rows for eleven attempts: the three checked above and the seven of the loop.
    EXPECT_EQ(audit_actions().size(), 10u) << "a throttled attempt is not audited";
}

// A failed sign-in under a user's name is the caller's doing: its row names the account, but
// counts toward the caller's network, so strangers' guesses leave the account's own hour to it.
TEST_F(LoginServices, StrangersFailuresAreCountedToTheirNetworksAndTheOwnersSignInIsRecorded) {
    // The first sign-in gives the account a network it is known from, 192.0.2.1. The last login of
    // this test depends on it.
    const auto alice = add_password_user("alice", "correct horse");
    run(login(*db_, jwt, limiter, "192.0.2.1", {"alice", "correct horse"}));
    for (int g = 0; g < 10; ++g)
        for (int i = 0; i < 10; ++i) error_of(login(*db_, jwt, limiter, "10." + std::to_string(g) + ".0.1", {"alice", "x"}));
    // An IPv6 caller is counted by its /64 prefix, not by its full address: 2001:db8:7:7::1
    // becomes net:2001:db8:7:7::/64, so moving to another address inside the prefix gains nothing.
    // An IPv4 caller is counted by the whole address.
    error_of(login(*db_, jwt, limiter, "2001:db8:7:7::1", {"nobody", "x"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'LOGIN_FAILED' AND user_id = " + std::to_string(alice)),
              100);
    // COUNT(DISTINCT ...) skips NULL, so the owner's successful sign-in, whose counted_to is NULL,
    // does not add an eleventh value.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT counted_to) FROM audit_log WHERE user_id = " + std::to_string(alice)), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE counted_to = 'net:10.3.0.1'"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_id IS NULL AND counted_to = 'net:2001:db8:7:7::/64'"), 1)
        << "an unknown name's failure is its network's too";
    // Past the account's bound, from the network it signed in from before.
    run(login(*db_, jwt, limiter, "192.0.2.1", {"alice", "correct horse"}));
    // Two successes: the sign-in before the guesses and the one after them. Neither is charged to
    // a network.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'LOGIN_SUCCESS' AND counted_to IS NULL AND user_id = " +
                    std::to_string(alice)),
              2);
}

// An end of the user's sessions counts from the next second: a token of its very second made
// before it is refused, and one issued after it, in the same second, is dated so as to be
// accepted.
TEST_F(LoginServices, TokensIssuedAfterAnEndInItsSecondAreAcceptedAndThoseBeforeItAreNot) {
    const auto alice = add_password_user("alice", "correct horse");
    // The three steps normally fall within one second, which is the case of interest. Should the
    // clock tick between them, the comparisons below still hold.
    const auto before = run(login(*db_, jwt, limiter, "k", {"alice", "correct horse"}));
    write([&](db::Connection& c) { end_stored_grants(c, CredentialEvent::SignedOut, alice); });
    const auto after = run(login(*db_, jwt, limiter, "k", {"alice", "correct horse"}));
    const auto ended = read([&](db::Connection& c) { return repo::session_end::ended_at(c, alice); });
    ASSERT_TRUE(ended);
    // Whole seconds cannot order events inside one second, so the dates must. If all happens in
    // second 100, the first token has iat 100, the end is recorded as 101 and the second token is
    // dated 101: 100 < 101 is refused and 101 >= 101 is accepted. The strict and the non-strict
    // comparison have to stay this way round.
    EXPECT_LT(core::auth::jwt::validate_token(jwt, before.access_token).iat, *ended);
    EXPECT_GE(core::auth::jwt::validate_token(jwt, after.access_token).iat, *ended);
}

// An end is after every token issued before it, and a token lives its lifetime from when it is
// issued, even where the recorded end lies ahead of the clock: two ends in one second (a token
// dated from the first, issued before the second), or an end recorded while the clock ran ahead
// and was then set back. Here the end lies a day ahead, as after such a step.
TEST_F(LoginServices, AnEndAheadOfTheClockNeitherSparesALaterTokenNorLengthensItsLife) {
    const auto alice = add_password_user("alice", "correct horse");
    // 86400 seconds is one day. The mark is written straight through the repository because an end
    // recorded by the service would be dated from the present clock.
    const std::uint64_t ahead = core::auth::unix_now() + 86400;
    write([&](db::Connection& c) { repo::session_end::mark(c, alice, ahead); });
    const auto dated = run(login(*db_, jwt, limiter, "k", {"alice", "correct horse"}));
    const auto claims = core::auth::jwt::validate_token(jwt, dated.access_token);
    // The two claims follow different times. iat is pushed up to the recorded end, or the token
    // would be refused at once; exp stays tied to the real clock, or the token would live a day
    // longer than its lifetime.
    EXPECT_GE(claims.iat, ahead) << "accepted after the end it follows";
    // The clock is read again after the login, so a second that passes in between only loosens
    // this bound and cannot fail the test.
    EXPECT_LE(claims.exp, core::auth::unix_now() + core::auth::jwt::ACCESS_TOKEN_LIFETIME)
        << "a token's life counts from when it was issued";
    // The second end cannot be taken from the clock alone: the token just issued carries an iat
    // about a day ahead and would outlive it. The new end must lie beyond the stored one, by at
    // least a second past that iat.
    write([&](db::Connection& c) { end_stored_grants(c, CredentialEvent::PasswordChanged, alice); });
    const auto ended = read([&](db::Connection& c) { return repo::session_end::ended_at(c, alice); });
    ASSERT_TRUE(ended);
    EXPECT_LT(claims.iat, *ended) << "the token issued before the second end is refused by it";
    const auto after = run(login(*db_, jwt, limiter, "k", {"alice", "correct horse"}));
    EXPECT_GE(core::auth::jwt::validate_token(jwt, after.access_token).iat, *ended);
}

// Follows one chain of refresh tokens: the login's pair, its successor and the one after. Each
// refresh consumes the token it is given and hands out a new one.
TEST_F(LoginServices, LoginIssuesAPairStoredByDigestAndRefreshRotatesIt) {
    const auto id = add_password_user("alice", "correct horse");
    const auto pair = run(login(*db_, jwt, limiter, "k", {"alice", "correct horse"}));
    // The flag travels as text, so it is compared with "true" and not with a boolean.
    EXPECT_EQ(pair.is_default_password, "true");
    EXPECT_EQ(pair.refresh_token.size(), 36u);
    EXPECT_EQ(core::auth::jwt::validate_token(jwt, pair.access_token).user_id, id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_token WHERE token = '" + pair.refresh_token + "'"), 0)
        << "the clear token is never stored";
    EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_token WHERE token = '" +
                    core::auth::refresh_token_digest(pair.refresh_token) + "'"),
              1);

    const auto next = run(refresh(*db_, jwt, limiter, "k", pair.refresh_token));
    EXPECT_NE(next.refresh_token, pair.refresh_token);
    // A spent token keeps its row marked as revoked, which is how it can be told from one that was
    // never issued. Presenting it again does not end the chain: its successor is still accepted
    // two lines on.
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", pair.refresh_token)).payload(), "Refresh token has been revoked");
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", "no-such-token")).payload(), "Invalid refresh token");
    const auto third = run(refresh(*db_, jwt, limiter, "k", next.refresh_token));
    EXPECT_EQ(core::auth::jwt::validate_token(jwt, third.access_token).user_id, id);
}

// Rotation leaves a spent row behind each time, so without pruning a client that refreshes in a
// loop would grow the table without end. Pruning must drop the oldest spent rows and spare the
// live token and the recent ones.
TEST_F(LoginServices, RefreshingInALoopKeepsAFewRowsAndStillTellsAUsedUpToken) {
    add_password_user("alice", "correct horse");
    const auto first = run(login(*db_, jwt, limiter, "k", {"alice", "correct horse"}));
    std::string previous = first.refresh_token;
    std::string current = previous;
    // After the loop, current is the live token, previous is the one spent in the last round, and
    // first was spent 299 rounds before that. All 300 refreshes use the key "k", so successful
    // ones must not use up the limiter's allowance.
    for (int i = 0; i < 300; ++i) {
        previous = current;
        current = run(refresh(*db_, jwt, limiter, "k", current)).refresh_token;
    }
    // The bound is the sum of both limits because live and spent rows share the table. Raising the
    // limit on spent rows to around 300 would keep the first token's row and break the "gone"
    // check below.
    EXPECT_LE(count("SELECT COUNT(*) FROM refresh_token"),
              repo::live_refresh_tokens_per_user + repo::spent_refresh_tokens_per_user);
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", previous)).payload(), "Refresh token has been revoked")
        << "a token used up a moment ago is still known as used";
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", first.refresh_token)).payload(), "Invalid refresh token")
        << "one used up hundreds of refreshes ago is gone";
    EXPECT_FALSE(run(refresh(*db_, jwt, limiter, "k", current)).refresh_token.empty());
}

// Rows are planted with chosen expiry texts, which login would not produce. The repository takes
// the clear token both to create and to find, so the names given here are what refresh is called
// with.
TEST_F(LoginServices, RefreshRefusalsInTheirOrder) {
    const auto id = add_user("alice");
    write([&](db::Connection& c) {
        repo::refresh_token::create(c, "expired", id, "2000-01-01 00:00:00");
        repo::refresh_token::create(c, "garbled", id, "yesterday");
        repo::refresh_token::create(c, "expired-revoked", id, "2000-01-01 00:00:00");
        repo::refresh_token::revoke(c, "expired-revoked");
    });
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", "expired")).payload(), "Refresh token has expired");
    // The lookup demands a place from the limiter, and held stands in for it here. The row must
    // stay unrevoked, or a second try with the same token would change its answer from expired to
    // revoked.
    EXPECT_FALSE(read([](db::Connection& c) { return repo::refresh_token::find_by_token(c, held, "expired"); })->revoked)
        << "an expired token is refused, not revoked";
    // Both reasons apply to this token, so the answer shows that revocation is checked before
    // expiry.
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", "expired-revoked")).payload(), "Refresh token has been revoked");
    // An expiry that cannot be read as a time is a fault in the stored data: it is neither taken
    // as expired nor as still valid, but reported as an internal error.
    EXPECT_EQ(error_of(refresh(*db_, jwt, limiter, "k", "garbled")).kind(), ApiErrorKind::Internal);
}

// Builds a request that passes every check unless the caller changes it. The address is derived
// from the name, so two different names do not collide on e-mail, while the same name collides on
// both.
UserCreateRequest new_user(std::string name, std::string password = "password1") {
    UserCreateRequest r;
    r.username = name;
    r.password = std::move(password);
    r.name = name;
    r.email = name + "@example.org";
    return r;
}

// The account, its permissions and its library mappings are written together or not at all. One
// good registration is checked in each table, then requests that fail at different points must
// leave these tables as they were.
TEST_F(LoginServices, RegistrationIsOneUnit) {
    const auto admin = add_user("admin");
    sql("INSERT INTO library (id, name, icon) VALUES (7, 'Comics', 'book')");
    auto ok = new_user("carol");
    ok.permission_upload = true;
    ok.permission_manipulate_library = true;
    ok.selected_libraries = std::vector<std::int64_t>{7};
    run(register_user(*db_, admin, "admin", ok));
    const auto carol = read([](db::Connection& c) { return repo::user::find_by_username(c, "carol"); });
    ASSERT_TRUE(carol);
    EXPECT_TRUE(carol->is_default_password);
    const auto perms = read([&](db::Connection& c) { return repo::permissions::find_by_user_id(c, carol->id); });
    EXPECT_TRUE(perms->permission_upload && perms->permission_manipulate_library);
    EXPECT_FALSE(perms->permission_admin);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_library_mapping WHERE library_id = 7"), 1);
    EXPECT_EQ(audit_actions().back(), "USER_CREATED:Created user: carol");

    auto bad_library = new_user("dave");
    // Library 7 exists and 999 does not, so a valid entry comes before the failing one. Work done
    // for the user by then has to be rolled back.
    bad_library.selected_libraries = std::vector<std::int64_t>{7, 999};
    const auto unknown = error_of(register_user(*db_, admin, "admin", bad_library));
    EXPECT_EQ(unknown.kind(), ApiErrorKind::NotFound) << "an unknown library is the caller's mistake, not a 500";
    EXPECT_EQ(unknown.payload(), "Library not found: 999");
    auto taken_email = new_user("erin");
    taken_email.email = "carol@example.org";
    const auto taken = error_of(register_user(*db_, admin, "admin", taken_email));
    EXPECT_EQ(taken.kind(), ApiErrorKind::Conflict);
    EXPECT_EQ(taken.payload(), "A user with the e-mail address carol@example.org already exists");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username IN ('dave', 'erin')"), 0) << "nothing half made";
    // The one row is carol's: add_user gives the admin none, and the two refused registrations
    // left none behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_permissions"), 1);

    // This request repeats carol's e-mail as well as her name, so the message also shows that the
    // name is reported first.
    EXPECT_EQ(error_of(register_user(*db_, admin, "admin", new_user("carol"))).payload(), "Username already exists");
    // The lengths 7 and 73 lie just outside each end of the accepted range of 8 to 72.
    EXPECT_EQ(error_of(register_user(*db_, admin, "admin", new_user("f", std::string(7, 'a')))).payload(),
              "Password must be between 8 and 72 bytes");
    EXPECT_EQ(error_of(register_user(*db_, admin, "admin", new_user("g", std::string(73, 'a')))).payload(),
              "Password must be between 8 and 72 bytes");
    // The limit counts bytes, not characters: 40 characters would be within 8 to 72, but their 80
    // bytes in UTF-8 are not.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";  // 40 characters, 80 bytes
    EXPECT_EQ(error_of(register_user(*db_, admin, "admin", new_user("h", wide))).payload(),
              "Password must be between 8 and 72 bytes");
}

// The result is filled by position: peer, user, name, e-mail, groups. A nullopt stands for a
// header that was not sent, which is different from one sent empty.
RemoteHeaders sent(std::string peer, std::optional<std::string> user, std::optional<std::string> name = std::nullopt,
                   std::optional<std::string> email = std::nullopt, std::optional<std::string> groups = std::nullopt) {
    return {std::move(peer), std::move(user), std::move(name), std::move(email), std::move(groups)};
}

// Covers the header sign-in from refusal to account. An untrusted peer, an absent user header and
// an unusable one all get the same message, so the answer does not say whether the peer was the
// obstacle.
TEST_F(LoginServices, RemoteLoginCreatesOnceAndHonoursTheProxyList) {
    RemoteAuthConfig config;
    config.enabled = true;
    config.admin_group = "admins";
    // A default list holds no proxy. It must mean that nobody is believed, not that the check is
    // off.
    const TrustedProxies none;
    const auto proxy = TrustedProxies::parse("10.0.0.1");

    // Peer and user would both be acceptable, so the default configuration, which is disabled, is
    // the only ground for refusal.
    EXPECT_EQ(error_of(remote_login(*db_, jwt, RemoteAuthConfig{}, proxy, sent("10.0.0.1", "x"))).payload(),
              "Remote authentication is disabled");
    EXPECT_EQ(error_of(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", std::nullopt))).payload(),
              "Missing remote user header");
    EXPECT_EQ(error_of(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", std::string("bad\x7f")))).payload(),
              "Missing remote user header");
    EXPECT_EQ(error_of(remote_login(*db_, jwt, config, proxy, sent("1.2.3.4", "mallory"))).payload(),
              "Missing remote user header")
        << "user headers from a peer that is not the proxy are not believed";
    // Each request claims the name admin and the configured admin group, the costliest claim to
    // believe by mistake. Loopback and an empty peer get no exception, and the count after the
    // loop proves that no account was made.
    for (const auto* peer : {"1.2.3.4", "10.0.0.1", "127.0.0.1", ""}) {
        EXPECT_EQ(error_of(remote_login(*db_, jwt, config, none, sent(peer, "admin", std::nullopt, std::nullopt, "admins")))
                      .payload(),
                  "Missing remote user header")
            << "with no proxy trusted no peer is believed: " << peer;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'admin'"), 0);

    // The two blanks between the groups are deliberate: splitting the header must still yield
    // "admins". No name or e-mail is sent, so the name falls back to the user name and the address
    // stays unset.
    const auto pair =
        run(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", "rita", std::nullopt, std::nullopt, "users  admins")));
    EXPECT_EQ(pair.is_default_password, "false");
    const auto rita = read([](db::Connection& c) { return repo::user::find_by_username(c, "rita"); });
    EXPECT_EQ(rita->provisioning_method, ProvisioningMethod::Remote);
    EXPECT_EQ(rita->name, "rita");
    EXPECT_FALSE(rita->email);
    EXPECT_TRUE(read([&](db::Connection& c) { return repo::permissions::find_by_user_id(c, rita->id); })->permission_admin);

    run(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", "sam", "Sam S", "sam@x", "Admins")));
    const auto sam = read([](db::Connection& c) { return repo::user::find_by_username(c, "sam"); });
    EXPECT_FALSE(read([&](db::Connection& c) { return repo::permissions::find_by_user_id(c, sam->id); })->permission_admin)
        << "group names match with their letter case";

    // Only creation is switched off: tom is unknown and refused, while sam, who already has an
    // account, still signs in.
    config.create_new_users = false;
    EXPECT_EQ(error_of(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", "tom"))).payload(),
              "User does not exist and auto-creation is disabled");
    EXPECT_NO_THROW(run(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", "sam"))));
}

// One rule for a new user's name and e-mail on every road that makes users: the header sign-in
// and the administrator's registration here, the repository's own create beneath them both.
TEST_F(LoginServices, EveryRoadThatMakesAUserHoldsToOneNameAndAddressRule) {
    RemoteAuthConfig config;
    config.enabled = true;
    const auto proxy = TrustedProxies::parse("10.0.0.1");
    const auto admin = add_user("admin");
    run(register_user(*db_, admin, "admin", new_user("owner")));  // owner@example.org

    int n = 0;
    // Both lambdas take a name and an optional e-mail and throw on refusal, so one table of cases
    // can be run through either road.
    const auto remote = [&](const std::string& name, const std::optional<std::string>& email) {
        run(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", name, std::nullopt, email)));
    };
    const auto registration = [&](const std::string& name, const std::optional<std::string>& email) {
        auto request = new_user(name);
        request.email = email.value_or("road" + std::to_string(++n) + "@example.org");
        run(register_user(*db_, admin, "admin", request));
    };
    const std::vector<std::pair<const char*, std::function<void(const std::string&, const std::optional<std::string>&)>>>
        roads = {{"remote", remote}, {"registration", registration}};

    // The first four cases fail on the name and the last on the address, which differs from the
    // owner's in letter case only. The long name has 256 bytes, one more than is allowed.
    const struct {
        std::string name;
        std::optional<std::string> email;
        std::string refusal;
    } refused[] = {
        {"tab\there", std::nullopt, "User name is not usable: it holds a control character"},
        {" lead", std::nullopt, "User name is not usable: it begins or ends with a blank"},
        {"trail ", std::nullopt, "User name is not usable: it begins or ends with a blank"},
        {std::string(256, 'n'), std::nullopt, "User name is not usable: it is longer than 255 bytes"},
        {"mallory", "OWNER@example.ORG", "A user with the e-mail address OWNER@example.ORG already exists"},
    };
    for (const auto& [road, make] : roads) {
        // Each case goes through both roads and must give the same text. A case that is wrongly
        // accepted is recorded and the loop goes on, so one run shows every difference.
        for (const auto& c : refused) {
            try {
                make(c.name, c.email);
                ADD_FAILURE() << road << " made " << c.name;
            } catch (const ApiError& e) {
                EXPECT_EQ(e.payload(), c.refusal) << road << ": " << c.name;
            }
        }
        // The accepted names, "fine remote" and "fine registration", hold a blank inside: only
        // blanks at the ends are refused.
        EXPECT_NO_THROW(make(std::string("fine ") + road, std::nullopt)) << road;
    }
    // An empty header names no one: it is answered as a missing one, and the registration's
    // empty name is refused by the same rule as the others.
    EXPECT_EQ(error_of(remote_login(*db_, jwt, config, proxy, sent("10.0.0.1", ""))).payload(),
              "Missing remote user header");
    EXPECT_EQ(error_of(register_user(*db_, admin, "admin", new_user(""))).payload(), "User name is not usable: it is empty");
    // The four are admin, owner and the two "fine" accounts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 4) << "no refused road left a user behind";

    // An account's address in other letters is refused on an edit too.
    const auto fine = read([](db::Connection& c) { return repo::user::find_by_username(c, "fine remote"); });
    ASSERT_TRUE(fine);
    // The address belongs to owner, so the edit must be refused although the spelling differs. The
    // edit after it shows that capitals alone are no obstacle when the address is free.
    EXPECT_THROW(write([&](db::Connection& c) { repo::user::update_name_email(c, fine->id, "Fine", "Owner@Example.Org"); }),
                 ApiError);
    EXPECT_NO_THROW(write([&](db::Connection& c) { repo::user::update_name_email(c, fine->id, "Fine", "FINE@x.org"); }));
}

// The row starts with every flag set, so a flag that ends up false was cleared by the call. Rights
// that are not named are taken away, not just left ungranted.
TEST(PermissionNames, ApplyGrantsExactlyTheNamedRights) {
    repo::UserPermissionsRow row;
    for (const auto& [column, flag] : repo::permission_flags) row.*flag = true;
    apply_permission_names(row, {"permissionUpload", "permissionManageLibrary", "permissionupload", " permissionDownload"});
    std::vector<std::string> set;
    for (const auto& [column, flag] : repo::permission_flags)
        if (row.*flag) set.emplace_back(column);
    // Upload and library management were named exactly; the latter maps to a column with a
    // different wording. The variant in lower case and the one with a leading blank match nothing,
    // so download is cleared. The admin and demo flags stay set without being named: this call
    // does not touch them.
    EXPECT_EQ(set, (std::vector<std::string>{"permission_admin", "permission_upload", "permission_manipulate_library",
                                             "permission_demo_user"}));
}

// One user is synced again and again, and each step starts from what the last one left, so the
// order of the calls matters. ON_LOGIN replaces rights and libraries with the mapping's, and
// ON_LOGIN_ADDITIVE only adds to them.
TEST_F(LoginServices, GroupSyncReplacesOrAddsByMode) {
    const auto id = add_user("gina");
    sql("INSERT INTO library (id, name, icon) VALUES (1, 'a', 'b'), (2, 'b', 'b'), (3, 'c', 'b'), (5, 'd', 'b');"
        "INSERT INTO oidc_group_mapping (oidc_group_claim, is_admin, permissions, library_ids) VALUES "
        "('readers', 0, '[\"permissionDownload\"]', '[5, 3]'), ('unreadable', 1, 'not json', '[1]');");
    write([&](db::Connection& c) {
        repo::permissions::create(c, id);
        const std::int64_t libs[] = {2, 5};
        repo::user_library::set_user_libraries(c, id, libs);
    });
    // Reads the table anew on each call. Ordering by rowid gives the order of insertion, so the
    // expected lists also show what was added after what.
    auto libraries = [&] {
        return read([&](db::Connection& c) {
            return c.fetch_all<std::int64_t>("SELECT library_id FROM user_library_mapping WHERE user_id = ? ORDER BY rowid", id);
        });
    };
    auto perms = [&] { return *read([&](db::Connection& c) { return repo::permissions::find_by_user_id(c, id); }); };

    // No mapping exists for "nobody". Replacing with an empty result would strip the user of
    // everything, so a sync without a match has to stop before it writes.
    write([&](db::Connection& c) { sync_oidc_groups(c, id, {"nobody"}, "ON_LOGIN", false); });
    write([&](db::Connection& c) { sync_oidc_groups(c, id, {"readers"}, "on_login", false); });
    EXPECT_TRUE(perms().permission_upload) << "no match, or an unknown mode, changes nothing";

    write([&](db::Connection& c) { sync_oidc_groups(c, id, {"readers", "unreadable"}, "ON_LOGIN_ADDITIVE", false); });
    // Starting from 2 and 5, readers brings 5, already there and not doubled, and 3; the other
    // mapping brings 1. Its permissions text cannot be parsed, yet its libraries still count.
    EXPECT_EQ(libraries(), (std::vector<std::int64_t>{2, 5, 3, 1}));
    EXPECT_TRUE(perms().permission_upload) << "additive never clears";

    // Gina is the only administrator: no mapping leaves the server without one.
    write([&](db::Connection& c) { sync_oidc_groups(c, id, {"readers"}, "ON_LOGIN", false); });
    EXPECT_TRUE(perms().permission_admin) << "the last administrator keeps the flag";
    EXPECT_FALSE(perms().permission_upload) << "the other rights follow the mapping";

    // With another administrator beside her, the configuration's own administrator keeps the
    // flag and anyone else loses it.
    const auto other = add_user("hal");
    // The new permissions row makes hal an administrator too, which lifts the protection of the
    // last one. Without it the final sync could not take the flag from gina.
    write([&](db::Connection& c) { repo::permissions::create(c, other); });
    // The last argument marks the user as the configuration's own administrator. It is the only
    // difference from the next sync, so the flag's fate there hangs on it alone.
    write([&](db::Connection& c) { sync_oidc_groups(c, id, {"readers"}, "ON_LOGIN", true); });
    EXPECT_TRUE(perms().permission_admin) << "a bootstrap administrator keeps the flag";
    write([&](db::Connection& c) { sync_oidc_groups(c, id, {"readers"}, "ON_LOGIN", false); });
    const auto after = perms();
    EXPECT_TRUE(after.permission_download);
    EXPECT_FALSE(after.permission_upload);
    EXPECT_FALSE(after.permission_admin) << "ON_LOGIN can revoke administrator rights";
    // Libraries 2 and 1 are gone, as the readers mapping lists only 5 and 3.
    EXPECT_EQ(libraries(), (std::vector<std::int64_t>{5, 3}));
}

}  // namespace
}  // namespace folioark::service::auth
