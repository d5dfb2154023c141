#include "service/auth/login_limiter.hpp"

#include "core/error/api_error.hpp"
#include "../../platform/runtime/test_support.hpp"
#include "support/source_tree.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <tuple>

namespace folioark::service::auth {
namespace {

using namespace std::chrono_literals;

// The rules over the headers as the request layer hands them on (every X-Forwarded-For entry
// of every line, every X-Real-IP line); the header forms themselves are tried on a served
// application in the device login tests.
TEST(ClientKey, HeadersCountOnlyFromATrustedProxy) {
    const auto trusted = TrustedProxies::parse(" 10.0.0.0/8, ::1 ");
    const TrustedProxies nobody;
    using Entries = std::vector<std::string>;
    const auto none = std::nullopt;
    struct Case {
        const char* why;
        ClientAddress client;
        const TrustedProxies& proxies;
        std::string key;
    };
    const Case cases[] = {
        {"untrusted peer: rotating the header does not change the key", {"203.0.113.9", Entries{"1.1.1.1"}, {}},
         trusted, "203.0.113.9"},
        {"no proxies configured: the peer address alone", {"10.1.2.3", Entries{"1.1.1.1"}, {"2.2.2.2"}}, nobody,
         "10.1.2.3"},
        {"trusted proxy: the entry the proxy appended", {"10.1.2.3", Entries{"203.0.113.5", "10.0.0.1"}, {}}, trusted,
         "203.0.113.5"},
        {"trusted proxy over IPv6 loopback", {"::1", Entries{"198.51.100.7"}, {}}, trusted, "198.51.100.7"},
        {"IPv4-mapped peer counts as its IPv4 address", {"::ffff:10.0.0.2", Entries{"4.4.4.4"}, {}}, trusted,
         "4.4.4.4"},
        {"no peer known", {"", Entries{"4.4.4.4"}, {}}, trusted, "unknown"},
        {"what the client wrote before the proxies' entries is passed over",
         {"10.1.2.3", Entries{"6.6.6.6", "7.7.7.7", "198.51.100.7", "10.0.0.1"}, {}}, trusted, "198.51.100.7"},
        {"every entry a trusted proxy: the farthest of them", {"10.1.2.3", Entries{"10.0.0.5", "::1"}, {}}, trusted,
         "10.0.0.5"},
        {"an entry that is no address ends the walk at the trusted entry after it",
         {"10.1.2.3", Entries{"198.51.100.7", "not-an-address", "10.0.0.5"}, {}}, trusted, "10.0.0.5"},
        {"a right-most entry that is no address leaves the peer", {"10.1.2.3", Entries{"198.51.100.7", "é"}, {}},
         trusted, "10.1.2.3"},
        {"a byte outside visible ASCII spoils its entry only", {"10.1.2.3", Entries{"é", "8.8.4.4"}, {"1.2.3.4"}},
         trusted, "8.8.4.4"},
        {"a NUL byte does not pass for the end of an address",
         {"10.1.2.3", Entries{std::string("1.2.3.4\0junk", 12)}, {}}, trusted, "10.1.2.3"},
        {"an address with a port is no address", {"10.1.2.3", Entries{"198.51.100.7:4711"}, {}}, trusted,
         "10.1.2.3"},
        {"X-Forwarded-For present, even without entries: X-Real-IP is not asked", {"10.1.2.3", Entries{}, {"5.6.7.8"}},
         trusted, "10.1.2.3"},
        {"no X-Forwarded-For: X-Real-IP, trimmed", {"10.1.2.3", none, {" 5.6.7.8 "}}, trusted, "5.6.7.8"},
        {"X-Real-IP that is no address: the peer", {"10.1.2.3", none, {"5.6.7.8, 1.1.1.1"}}, trusted, "10.1.2.3"},
        {"two X-Real-IP lines: the peer", {"10.1.2.3", none, {"5.6.7.8", "1.1.1.1"}}, trusted, "10.1.2.3"},
        {"trusted proxy without forwarding headers: the proxy itself", {"10.9.9.9", none, {}}, trusted, "10.9.9.9"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_key(c.client, c.proxies), c.key) << c.why;
}

// The caller key: the user where there is one, otherwise the client's network after the trusted
// proxies, whatever the spelling.
TEST(CallerKey, UserOrNetworkAfterTheTrustedProxies) {
    const auto trusted = TrustedProxies::parse("127.0.0.1");
    using Entries = std::vector<std::string>;
    EXPECT_EQ(caller_key(42, {"127.0.0.1", Entries{"2001:db8::1"}, {}}, trusted), runtime::CallerKey::user(42));
    EXPECT_EQ(caller_key(std::nullopt, {"127.0.0.1", Entries{"2001:db8::1"}, {}}, trusted).text(), "net:2001:db8::/64");
    EXPECT_EQ(caller_key(std::nullopt, {"127.0.0.1", Entries{"2001:db8::9:8:7:6"}, {}}, trusted).text(), "net:2001:db8::/64");
    EXPECT_EQ(caller_key(std::nullopt, {"127.0.0.1", Entries{"::ffff:cb00:714d"}, {}}, trusted).text(), "net:203.0.113.77");
    EXPECT_EQ(caller_key(std::nullopt, {"::ffff:203.0.113.77", std::nullopt, {}}, trusted).text(), "net:203.0.113.77");
    EXPECT_EQ(caller_key(std::nullopt, {"203.0.113.77", Entries{"1.1.1.1"}, {}}, trusted).text(), "net:203.0.113.77");
    EXPECT_EQ(caller_key(std::nullopt, {"", std::nullopt, {}}, trusted).text(), "net:unknown");
}

TEST(ClientKey, UnusableProxyEntryIsAConfigurationError) {
    for (const char* bad : {"10.0.0.0/33", "not-an-address", "10.0.0.1/", "::1/129"}) {
        try {
            TrustedProxies::parse(bad);
            ADD_FAILURE() << bad;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Config) << bad;
        }
    }
}

// A client of these tests by name ("a", "b"): an address in a /24 of its own, so that clients
// named apart count apart in their groups too. An address stays itself.
std::string client_named(const std::string& name) {
    if (runtime::CallerKey::network_of(name)) return name;
    static std::mutex mutex;
    static std::map<std::string, std::string> named;
    std::lock_guard lock(mutex);
    auto [it, added] = named.try_emplace(name);
    if (added) it->second = "198.18." + std::to_string(named.size()) + ".1";
    return it->second;
}

// A password check by `client` naming `account`.
LoginLimiter::Attempt attempt_by(std::string client, std::string account = "alice", SecretKind kind = SecretKind::Password) {
    return {kind, client_named(client), std::move(account)};
}

// A reservation's refusal as the tests compare it: "" (none), "locked 901s", "busy 1s".
std::string told(const LoginLimiter::Reservation& place) {
    const auto& refused = place.refused();
    if (!refused) return "";
    return std::string(refused->busy ? "busy " : "locked ") + std::to_string(refused->retry_after.count()) + "s";
}

class Limiter : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // Checks enough at once that one client's ten places are all checked together; the share
    // of the checks is tried in tests/api/router/places_test.cpp.
    LoginLimiter limiter{[this] { return now; }, LOGIN_PLACE_WAIT, LOGIN_WINDOWS_MAX, 64};

    bool allowed(const std::string& key) { return !limiter.try_reserve(attempt_by(key)).refused(); }
    void fail(const std::string& key, int times) {
        for (int i = 0; i < times; ++i) {
            auto place = limiter.try_reserve(attempt_by(key));
            ASSERT_FALSE(place.refused()) << "failure " << i;
            place.failed();
        }
    }
};

TEST_F(Limiter, TenFailuresBlockUntilTheFixedWindowRunsOut) {
    fail("a", 9);
    EXPECT_TRUE(allowed("a")) << "the tenth attempt is still checked against nine";
    fail("a", 1);
    EXPECT_FALSE(allowed("a"));
    EXPECT_TRUE(allowed("b")) << "keys are counted apart";
    now += 900s;
    EXPECT_FALSE(allowed("a")) << "900 whole seconds are still the window";
    now += 1s;
    EXPECT_TRUE(allowed("a")) << "901 seconds: the window is forgotten";
    fail("a", 9);
    EXPECT_TRUE(allowed("a")) << "counting restarted at one";
}

// One client is one window, however its address is spelt, and the addresses of one IPv6 /64
// are one client; another /64 counts apart.
TEST_F(Limiter, TheSpellingsOfOneClientAndTheAddressesOfOneNetworkShareAWindow) {
    fail("203.0.113.77", 4);
    fail("::ffff:203.0.113.77", 3);
    fail("::ffff:cb00:714d", 3);
    EXPECT_FALSE(allowed("203.0.113.77"));
    EXPECT_FALSE(allowed("::ffff:203.0.113.77"));
    EXPECT_FALSE(allowed("::FFFF:CB00:714D"));
    EXPECT_TRUE(allowed("203.0.113.78"));
    for (int i = 0; i < 10; ++i) fail("2001:db8:1:2::" + std::to_string(i + 1), 1);
    EXPECT_FALSE(allowed("2001:db8:1:2:abcd::1")) << "a new address of the same /64";
    EXPECT_TRUE(allowed("2001:db8:1:3::1")) << "another /64";
    EXPECT_EQ(limiter.windows(), 5u) << "a window for each network, one for each group and one for the account";
}

TEST_F(Limiter, TheFailureThatLocksIsToldAndTheLockSaysWhenItEnds) {
    for (int i = 1; i < 10; ++i) EXPECT_EQ(limiter.try_reserve(attempt_by("a")).failed(), std::nullopt) << i;
    EXPECT_EQ(limiter.try_reserve(attempt_by("a")).failed(), 901s) << "the tenth failure locks";
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "locked 901s");
    now += 600s;
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "locked 301s");
    now += 301s;
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "") << "the window has run out";
}

TEST_F(Limiter, AFailureAfterTheWindowStartsANewOneAndSuccessClears) {
    fail("a", 9);
    now += 901s;
    fail("a", 1);
    fail("a", 8);
    EXPECT_TRUE(allowed("a"));
    limiter.try_reserve(attempt_by("a")).passed();
    fail("a", 9);
    EXPECT_TRUE(allowed("a"));
}

// Checks in flight hold their places: however many arrive together, no more than the limit
// are let through to their check, and each place is given back as its check is settled.
TEST_F(Limiter, ChecksInFlightHoldTheirPlaces) {
    std::vector<LoginLimiter::Reservation> held;
    for (std::uint32_t i = 0; i < LOGIN_ATTEMPT_LIMIT; ++i) {
        held.push_back(limiter.try_reserve(attempt_by("a")));
        ASSERT_FALSE(held.back().refused()) << i;
    }
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "busy 1s") << "every place is held: try again shortly";
    EXPECT_TRUE(allowed("b")) << "another key has places of its own";

    held[0].release();
    EXPECT_EQ(limiter.try_reserve(attempt_by("a")).failed(), std::nullopt) << "a released place is free again";
    held[1].passed();
    EXPECT_TRUE(allowed("a")) << "a pass forgets the failures, not the other checks in flight";
    for (std::size_t i = 2; i < held.size(); ++i) EXPECT_EQ(held[i].failed(), std::nullopt) << i;
    EXPECT_TRUE(allowed("a")) << "eight failures after the pass";
    held.clear();

    {
        auto unsettled = limiter.try_reserve(attempt_by("c"));
        ASSERT_FALSE(unsettled.refused());
    }
    fail("c", LOGIN_ATTEMPT_LIMIT - 1);
    EXPECT_TRUE(allowed("c")) << "a place dropped unsettled counted nothing";

    auto twice = limiter.try_reserve(attempt_by("c"));
    twice.release();
    twice.failed();
    fail("c", 1);
    EXPECT_FALSE(allowed("c")) << "settling one place twice counts once";
}

// The places of checks in flight are the same whichever window they end in: a window that
// runs out under them starts afresh with them still held.
TEST_F(Limiter, PlacesHeldOverTheEndOfAWindowCountInTheNext) {
    fail("a", 5);
    std::vector<LoginLimiter::Reservation> held;
    for (int i = 0; i < 5; ++i) held.push_back(limiter.try_reserve(attempt_by("a")));
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "busy 1s");
    now += 901s;
    for (int i = 0; i < 5; ++i) {
        held.push_back(limiter.try_reserve(attempt_by("a")));
        ASSERT_FALSE(held.back().refused()) << "the old failures are gone: " << i;
    }
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "busy 1s") << "the five from before still hold places";
    for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_EQ(held[i].failed(), std::nullopt) << i;
    EXPECT_EQ(held.back().failed(), 901s) << "ten failures of the new window";
}

// An attempt that waits for a place, as a request's coroutine does; what it got is read once
// `done` is set.
struct Waiter {
    std::atomic<bool> done{false};
    std::optional<LoginLimiter::Reservation> place;
};

runtime::Task<void> wait_for_place(LoginLimiter& limiter, std::string key, std::shared_ptr<Waiter> waiter) {
    auto reserving = limiter.reserve(attempt_by(std::move(key)));
    auto place = co_await std::move(reserving);
    waiter->place.emplace(std::move(place));
    waiter->done = true;
}

// The wait for a place, on the runtime: a minute of place wait, far more than any of these
// steps takes, so that only the settling of a place can end a wait, except where the test
// says otherwise.
class PlaceWait : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    LoginLimiter limiter{[this] { return now; }, 60s, LOGIN_WINDOWS_MAX, 64};
    runtime::Runtime rt{2};

    std::vector<LoginLimiter::Reservation> hold(const std::string& key, std::uint32_t n) {
        std::vector<LoginLimiter::Reservation> held;
        for (std::uint32_t i = 0; i < n; ++i) {
            held.push_back(limiter.try_reserve(attempt_by(key)));
            EXPECT_FALSE(held.back().refused()) << i;
        }
        return held;
    }
    // Starts `n` waiters under the key and returns once each is queued for a place.
    runtime::Task<std::vector<std::shared_ptr<Waiter>>> start_waiting(const std::string& key, std::size_t n) {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::vector<std::shared_ptr<Waiter>> waiters;
        for (std::size_t i = 0; i < n; ++i) {
            waiters.push_back(std::make_shared<Waiter>());
            runtime::spawn(ex, wait_for_place(limiter, key, waiters.back()), "waiter");
        }
        co_await runtime::testing::settle([this, n] { return limiter.waiting() == n; });
        co_return waiters;
    }
    void fail_times(const std::string& key, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) limiter.try_reserve(attempt_by(key)).failed();
    }
    static std::size_t done(const std::vector<std::shared_ptr<Waiter>>& waiters) {
        return static_cast<std::size_t>(std::count_if(waiters.begin(), waiters.end(), [](const auto& w) { return w->done.load(); }));
    }
};

TEST_F(PlaceWait, AWaiterTakesThePlaceAHolderGivesBack) {
    const std::vector<std::pair<const char*, std::function<void(LoginLimiter::Reservation&)>>> settles{
        {"passed", [](LoginLimiter::Reservation& r) { r.passed(); }},
        {"released", [](LoginLimiter::Reservation& r) { r.release(); }},
        {"dropped unsettled", [](LoginLimiter::Reservation& r) { auto gone = std::move(r); }},
    };
    for (const auto& [why, settle] : settles) {
        SCOPED_TRACE(why);
        const std::string key = std::string("a-") + why;
        auto held = hold(key, LOGIN_ATTEMPT_LIMIT);
        rt.block_on([&]() -> runtime::Task<void> {
            auto waiters = co_await start_waiting(key, 1);
            EXPECT_EQ(done(waiters), 0u);
            settle(held[0]);
            co_await runtime::testing::settle([&] { return done(waiters) == 1; });
            EXPECT_TRUE(waiters[0]->done && told(*waiters[0]->place).empty()) << "the waiter has the place";
            EXPECT_EQ(told(limiter.try_reserve(attempt_by(key))), "busy 1s") << "and holds it: still ten in flight";
            EXPECT_EQ(limiter.waiting(), 0u);
        }());
    }
}

// A failure keeps its place, and a lock refuses those still waiting at once, with the lock's
// time: of 40 attempts together, 10 are checked and 30 refused.
TEST_F(PlaceWait, NoMoreThanTheLimitAreCheckedAndALockEndsEveryWait) {
    auto held = hold("a", LOGIN_ATTEMPT_LIMIT);
    rt.block_on([&]() -> runtime::Task<void> {
        auto waiters = co_await start_waiting("a", 30);
        held[0].failed();
        for (std::size_t i = 1; i < held.size(); ++i) held[i].release();
        // Nine places came free; the failure holds the tenth.
        co_await runtime::testing::settle([&] { return done(waiters) == 9 && limiter.waiting() == 21; });
        std::vector<LoginLimiter::Reservation*> checking;
        for (const auto& w : waiters)
            if (w->done) {
                EXPECT_EQ(told(*w->place), "");
                checking.push_back(&*w->place);
            }
        for (auto* place : checking) place->failed();
        co_await runtime::testing::settle([&] { return done(waiters) == waiters.size(); });
        std::size_t refused_by_lock = 0;
        for (const auto& w : waiters)
            if (told(*w->place) == "locked 901s") ++refused_by_lock;
        EXPECT_EQ(refused_by_lock, 21u) << "each remaining waiter is refused with the lock's time";
        EXPECT_EQ(limiter.waiting(), 0u);
    }());
}

// A waiter whose own network has room while its group's places are all held by checks in
// flight (twenty /64s of one /48 checking one account at once): it waits, holding nothing, and
// takes the place a check of the group gives back.
TEST_F(PlaceWait, AWaiterOfABusyGroupTakesThePlaceTheGroupGivesBack) {
    std::vector<LoginLimiter::Reservation> held;
    for (std::uint32_t i = 0; i < LOGIN_GROUP_ACCOUNT_LIMIT; ++i) {
        held.push_back(limiter.try_reserve(attempt_by("2001:db8:5:" + std::to_string(i) + "::1")));
        ASSERT_FALSE(held.back().refused()) << i;
    }
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("2001:db8:5:99::1"))), "busy 1s");
    rt.block_on([&]() -> runtime::Task<void> {
        auto waiters = co_await start_waiting("2001:db8:5:99::1", 1);
        held[3].release();
        co_await runtime::testing::settle([&] { return done(waiters) == 1; });
        EXPECT_EQ(told(*waiters[0]->place), "") << "the waiter has the group's place";
        EXPECT_EQ(told(limiter.try_reserve(attempt_by("2001:db8:5:98::1"))), "busy 1s") << "and holds it";
    }());
}

TEST_F(PlaceWait, FailuresRefuseAtOnceWithoutAWait) {
    fail_times("a", LOGIN_ATTEMPT_LIMIT);
    const auto place = rt.block_on(limiter.reserve(attempt_by("a")));
    EXPECT_EQ(told(place), "locked 901s") << "a wait would have ended in 1 s after a minute";
    EXPECT_EQ(limiter.locked(attempt_by("a")), 901s);
    EXPECT_EQ(limiter.locked(attempt_by("b")), std::nullopt);
}

TEST(PlaceWaitBound, AWaitThatRunsOutIsRefusedWithOneSecondAndCountsNothing) {
    LoginLimiter limiter{[] { return std::chrono::steady_clock::now(); }, 20ms, LOGIN_WINDOWS_MAX, 64};
    runtime::Runtime rt{2};
    std::vector<LoginLimiter::Reservation> held;
    for (std::uint32_t i = 0; i < LOGIN_ATTEMPT_LIMIT; ++i) held.push_back(limiter.try_reserve(attempt_by("a")));
    const auto place = rt.block_on(limiter.reserve(attempt_by("a")));
    EXPECT_EQ(told(place), "busy 1s");
    EXPECT_EQ(limiter.waiting(), 0u) << "the waiter left the queue";
    held.clear();
    for (std::uint32_t i = 0; i + 1 < LOGIN_ATTEMPT_LIMIT; ++i) limiter.try_reserve(attempt_by("a")).failed();
    EXPECT_EQ(told(limiter.try_reserve(attempt_by("a"))), "") << "the tenth is still checked: the wait counted nothing";
}

// A credential remembered from a check that passed takes no place: it passes while every place
// is held and is refused only by a lock. As no check ran, it forgets no failure.
TEST_F(PlaceWait, ARememberedPassNeedsNoPlaceForgetsNothingAndNeverPassesALock) {
    const auto tablet = attempt_by("a", "tablet", SecretKind::Opds);
    for (int i = 0; i < 5; ++i) limiter.try_reserve(tablet).failed();
    std::vector<LoginLimiter::Reservation> held;
    for (int i = 0; i < 5; ++i) held.push_back(limiter.try_reserve(tablet));
    EXPECT_EQ(limiter.remembered_pass(tablet), std::nullopt) << "every place is held";
    held.clear();
    for (int i = 0; i < 4; ++i) limiter.try_reserve(tablet).failed();
    EXPECT_EQ(limiter.try_reserve(tablet).failed(), 901s) << "the five failures before it still counted";
    EXPECT_EQ(limiter.remembered_pass(tablet), 901s);
    EXPECT_EQ(limiter.locked(tablet), 901s) << "the lock stands";
}

// What one client does in one window, step by step, and whether a check of `probe` may still run
// after it: a pass forgets the failures of its own account only.
TEST_F(Limiter, APassForgetsOnlyItsOwnAccountsFailures) {
    enum class Step { Fail, Pass, Remembered };
    struct Case {
        const char* why;
        SecretKind kind;
        std::vector<std::tuple<std::string, Step, int>> steps;  // account, step, times
        std::string probe;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"password: nine guesses at admin, eve's login, one more guess locks", SecretKind::Password,
         {{"admin", Step::Fail, 9}, {"eve", Step::Pass, 1}, {"admin", Step::Fail, 1}}, "admin", false},
        {"password: eve's logins between the guesses forget none of them", SecretKind::Password,
         {{"admin", Step::Fail, 5}, {"eve", Step::Pass, 1}, {"admin", Step::Fail, 4}, {"eve", Step::Pass, 1},
          {"admin", Step::Fail, 1}},
         "admin", false},
        {"password: the lock is the client's, for every account", SecretKind::Password,
         {{"admin", Step::Fail, 10}}, "eve", false},
        {"password: eve's own mistakes are forgotten by her login, admin's stay", SecretKind::Password,
         {{"eve", Step::Fail, 5}, {"admin", Step::Fail, 4}, {"eve", Step::Pass, 1}, {"admin", Step::Fail, 5}},
         "admin", true},
        {"password: ... and the tenth failure of admin then locks", SecretKind::Password,
         {{"eve", Step::Fail, 5}, {"admin", Step::Fail, 4}, {"eve", Step::Pass, 1}, {"admin", Step::Fail, 6}},
         "admin", false},
        {"password: a name no account has counts as a name", SecretKind::Password,
         {{"nobody", Step::Fail, 9}, {"eve", Step::Pass, 1}, {"nobody2", Step::Fail, 1}}, "eve", false},
        {"reading app: another account's pass forgets nothing of tablet's", SecretKind::Opds,
         {{"tablet", Step::Fail, 9}, {"phone", Step::Pass, 1}, {"tablet", Step::Fail, 1}}, "tablet", false},
        {"reading app: each name locks alone", SecretKind::Opds, {{"tablet", Step::Fail, 10}}, "phone", true},
        {"reading app: a remembered password forgets nothing", SecretKind::Opds,
         {{"tablet", Step::Fail, 9}, {"tablet", Step::Remembered, 1}, {"tablet", Step::Fail, 1}}, "tablet", false},
        {"reading app: a checked pass forgets its own", SecretKind::Opds,
         {{"tablet", Step::Fail, 9}, {"tablet", Step::Pass, 1}, {"tablet", Step::Fail, 9}}, "tablet", true},
        {"KOReader: failures on ten names refuse an eleventh", SecretKind::Koreader,
         {{"n0", Step::Fail, 1}, {"n1", Step::Fail, 1}, {"n2", Step::Fail, 1}, {"n3", Step::Fail, 1},
          {"n4", Step::Fail, 1}, {"n5", Step::Fail, 1}, {"n6", Step::Fail, 1}, {"n7", Step::Fail, 1},
          {"n8", Step::Fail, 1}, {"n9", Step::Fail, 1}},
         "n10", false},
        {"KOReader: ... but not one of the ten", SecretKind::Koreader,
         {{"n0", Step::Fail, 1}, {"n1", Step::Fail, 1}, {"n2", Step::Fail, 1}, {"n3", Step::Fail, 1},
          {"n4", Step::Fail, 1}, {"n5", Step::Fail, 1}, {"n6", Step::Fail, 1}, {"n7", Step::Fail, 1},
          {"n8", Step::Fail, 1}, {"n9", Step::Fail, 1}},
         "n3", true},
        {"Kobo: a right token forgets nothing", SecretKind::Kobo, {{"", Step::Fail, 9}, {"", Step::Pass, 1},
                                                                  {"", Step::Fail, 1}}, "", false},
        {"setup token: a right one forgets nothing", SecretKind::Setup, {{"", Step::Fail, 9}, {"", Step::Pass, 1},
                                                                        {"", Step::Fail, 1}}, "", false},
        {"metrics token: nine wrong still leave the tenth", SecretKind::Metrics, {{"", Step::Fail, 9}}, "", true},
    };
    int client = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string who = "198.51." + std::to_string(++client) + ".1";
        for (const auto& [account, step, times] : c.steps)
            for (int i = 0; i < times; ++i) {
                if (step == Step::Remembered) {
                    EXPECT_EQ(limiter.remembered_pass(attempt_by(who, account, c.kind)), std::nullopt);
                    continue;
                }
                auto place = limiter.try_reserve(attempt_by(who, account, c.kind));
                ASSERT_FALSE(place.refused()) << account << " step " << i;
                if (step == Step::Fail) place.failed();
                else place.passed();
            }
        EXPECT_EQ(!limiter.try_reserve(attempt_by(who, c.probe, c.kind)).refused(), c.allowed);
    }
}

// Made-up names cost little: whatever names one client sprays at any kind, it keeps one window
// per kind and one of its group's, and one for each name it could fail on (the names' own
// windows across networks), with no more account counts than the limits. Clients that stop
// coming are swept once their windows have run out.
TEST_F(Limiter, WhatTheLimiterKeepsIsBoundedWhateverNamesAreMadeUp) {
    for (const auto& info : secret_kinds) {
        SCOPED_TRACE(info.name);
        for (int i = 0; i < 5000; ++i) {
            auto place = limiter.try_reserve(attempt_by("203.0.113.1", "made-up-" + std::to_string(i), info.kind));
            if (!place.refused()) place.failed();
        }
    }
    const std::size_t naming = static_cast<std::size_t>(
        std::count_if(secret_kinds.begin(), secret_kinds.end(), [](const auto& k) { return k.counted_by != CountedBy::ClientOnly; }));
    EXPECT_EQ(limiter.windows(), 2 * secret_kinds.size() + naming * LOGIN_ACCOUNTS_PER_CLIENT)
        << "a network's window and its group's, a kind, and a window for each name it failed on";
    EXPECT_LE(limiter.counted_accounts(), (2 * secret_kinds.size() + naming) * LOGIN_ACCOUNTS_PER_CLIENT);

    // Clients each of a /24 of its own: two windows each (of a kind that names no account).
    const auto client = [](int prefix, int i) {
        return attempt_by("10." + std::to_string(prefix + i / 250) + "." + std::to_string(i % 250) + ".1", "",
                          SecretKind::Kobo);
    };
    const std::size_t before = limiter.windows();
    for (int i = 0; i < 5000; ++i) limiter.try_reserve(client(0, i)).failed();
    EXPECT_EQ(limiter.windows(), before + 10000) << "each client network is its own window";
    now += 901s;
    for (int i = 0; i < 5000; ++i) limiter.try_reserve(client(100, i)).failed();
    EXPECT_EQ(limiter.windows(), 10000u) << "the run-out windows were swept as new ones came";
}

// The /64s of one /48 in turn, ten wrong secrets each at one account: the group locks that
// account after LOGIN_GROUP_ACCOUNT_LIMIT failures, for every /64 of it (a right password
// among them), while the account from another group and another account of the group are still
// checked; past LOGIN_GROUP_ATTEMPT_LIMIT failures on any accounts the whole group is locked.
// The same for an IPv4 /24 and for a kind counted by account.
TEST_F(Limiter, TheNetworksOfOneGroupShareTheirFailures) {
    struct Case {
        const char* why;
        SecretKind kind;
        std::function<std::string(int network, int address)> client;
        std::string elsewhere;
    };
    const auto v6 = [](const char* prefix) {
        return [prefix](int network, int address) {
            return std::string(prefix) + std::to_string(network) + "::" + std::to_string(address + 1);
        };
    };
    const std::vector<Case> cases{
        {"passwords from the /64s of one /48", SecretKind::Password, v6("2001:db8:aaaa:"), "2001:db8:bbbb:1::1"},
        {"Basic passwords from the /64s of one /48", SecretKind::Opds, v6("2001:db8:cccc:"), "2001:db8:dddd:1::1"},
        {"KOReader keys from the addresses of one /24", SecretKind::Koreader,
         [](int network, int) { return "192.0.2." + std::to_string(network + 1); }, "198.51.100.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto attempt = [&](const std::string& client, const std::string& account) {
            return limiter.try_reserve(attempt_by(client, account, c.kind));
        };
        int network = 0;
        int failures = 0;
        for (; failures < static_cast<int>(LOGIN_GROUP_ACCOUNT_LIMIT); ++network) {
            for (int i = 0; i < 10; ++i, ++failures) {
                auto place = attempt(c.client(network, i), "victim");
                ASSERT_FALSE(place.refused()) << "network " << network << " guess " << i;
                place.failed();
            }
        }
        // The next network of the group is refused the account unheard, as a locked one is.
        EXPECT_EQ(told(attempt(c.client(network, 0), "victim")), "locked 901s");
        EXPECT_EQ(limiter.locked(attempt_by(c.client(network + 7, 3), "victim", c.kind)), 901s);
        EXPECT_EQ(told(attempt(c.elsewhere, "victim")), "") << "the account from another group";
        EXPECT_EQ(told(attempt(c.client(network, 0), "someone")), "") << "another account of the group";
        // Other accounts, from more networks of the group, up to the group's whole.
        for (int n = 0; failures < static_cast<int>(LOGIN_GROUP_ATTEMPT_LIMIT); ++n) {
            ++network;
            for (int i = 0; i < 10 && failures < static_cast<int>(LOGIN_GROUP_ATTEMPT_LIMIT); ++i, ++failures) {
                auto place = attempt(c.client(network, i), "other-" + std::to_string(n) + "-" + std::to_string(i));
                ASSERT_FALSE(place.refused()) << "network " << network << " guess " << i;
                place.failed();
            }
        }
        EXPECT_EQ(told(attempt(c.client(network + 1, 0), "someone-new")), "locked 901s") << "the whole group";
        EXPECT_EQ(told(attempt(c.elsewhere, "someone-new")), "");
    }
}

// Busy is not locked: an attempt refused because the checks in flight held every place for the
// whole place wait is told busy (503, the busy text, Retry-After 1), is logged apart from the
// failed logins, and the fail2ban filter the docs give matches the failures and locks only.
TEST(PlaceWaitBound, BusyIsToldAndLoggedAsBusyNeverAsLocked) {
    runtime::testing::CapturedLog captured;
    LoginLimiter limiter{[] { return std::chrono::steady_clock::now(); }, 20ms, LOGIN_WINDOWS_MAX, 64};
    runtime::Runtime rt{2};
    std::vector<LoginLimiter::Reservation> held;
    for (std::uint32_t i = 0; i < LOGIN_ATTEMPT_LIMIT; ++i) held.push_back(limiter.try_reserve(attempt_by("203.0.113.5")));
    const auto busy = rt.block_on(limiter.reserve(attempt_by("203.0.113.5")));
    ASSERT_TRUE(busy.refused());
    EXPECT_EQ(busy.refused()->status(), 503);
    EXPECT_EQ(busy.refused()->text(), LOGIN_BUSY_MESSAGE);
    EXPECT_NE(LOGIN_BUSY_MESSAGE.find("busy"), std::string_view::npos);
    EXPECT_EQ(busy.refused()->retry_after, 1s);
    for (auto& h : held) h.failed();
    const auto locked = limiter.try_reserve(attempt_by("203.0.113.5"));
    ASSERT_TRUE(locked.refused());
    EXPECT_EQ(locked.refused()->status(), 429);
    EXPECT_EQ(locked.refused()->text(), LOGIN_LOCKED_MESSAGE);

    // The lines as the log file has them, and the docs' filter over them.
    std::ifstream in(std::string(test::source_dir()) + "/docs/how-to/run-behind-a-reverse-proxy.md");
    std::stringstream page;
    page << in.rdbuf();
    const std::string doc = page.str();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(doc, found, std::regex("failregex = ([^`]*)`"))) << "the docs give a fail2ban filter";
    std::string pattern = found[1].str();
    pattern.replace(pattern.find("<HOST>"), 6, "(\\S+)");
    const std::regex filter(pattern);
    int failures = 0;
    int busy_lines = 0;
    for (const auto& line : captured.lines()) {
        const std::string written = "2026-12-19T14:00:00.000000Z warning " + line;
        std::smatch host;
        const bool matched = std::regex_search(written, host, filter);
        if (line.find("Login failed") != std::string::npos) {
            ++failures;
            EXPECT_TRUE(matched) << written;
            if (matched) EXPECT_EQ(host[1].str(), "203.0.113.5");
        } else if (line.find("busy") != std::string::npos) {
            ++busy_lines;
            EXPECT_FALSE(matched) << "the filter bans for a busy server: " << written;
            EXPECT_EQ(line.find("reason=locked"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(failures, static_cast<int>(LOGIN_ATTEMPT_LIMIT) + 1) << "ten failures and the lock's refusal";
    EXPECT_EQ(busy_lines, 1);
}

// Past the bound the window made first is forgotten, whoever made it, but never one whose
// check is still running; the newest windows keep counting. Each client here, of a /24 of its
// own, keeps two windows: its network's and its group's.
TEST(LimiterBound, PastTheBoundTheOldestUnheldWindowIsForgotten) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    LoginLimiter limiter{[&] { return now; }, LOGIN_PLACE_WAIT, 6, 64};
    const auto client = [](int n) { return "10." + std::to_string(n) + ".0.1"; };
    // A kind that names no account: the windows are the network's and the group's alone.
    const auto by = [](const std::string& who) { return attempt_by(who, "", SecretKind::Kobo); };
    const auto fail = [&](const std::string& who, int times) {
        for (int i = 0; i < times; ++i) limiter.try_reserve(by(who)).failed();
    };
    fail(client(1), 10);
    auto held = limiter.try_reserve(by(client(2)));
    ASSERT_FALSE(held.refused());
    fail(client(3), 10);
    ASSERT_TRUE(limiter.locked(by(client(1))));

    fail(client(4), 1);
    EXPECT_EQ(limiter.windows(), 6u);
    EXPECT_FALSE(limiter.locked(by(client(1)))) << "the oldest windows were forgotten";
    EXPECT_TRUE(limiter.locked(by(client(3))));

    fail(client(5), 1);
    EXPECT_EQ(limiter.windows(), 6u);
    EXPECT_FALSE(limiter.locked(by(client(3)))) << "the held windows kept their turn; the next oldest went";
    held.failed();
    fail(client(2), 9);
    EXPECT_TRUE(limiter.locked(by(client(2)))) << "the held windows kept their failures";

    for (int i = 0; i < 5000; ++i) fail("10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".1", 1);
    EXPECT_EQ(limiter.windows(), 6u) << "however many addresses fail";
    EXPECT_EQ(limiter.try_reserve(by("10.119.249.1")).failed(), std::nullopt);
    fail("10.119.249.1", 8);
    EXPECT_TRUE(limiter.locked(by("10.119.249.1"))) << "the newest window counts on";
}

// An account locked by strangers of many groups stays locked however many made-up names the
// windows kept must make room for: a made-up name's window costs one failure, an account's at
// its bound a hundred, so the flood pushes out its own windows and never the account's, which
// would give the strangers their guesses at it again. The owner still signs in.
TEST(LimiterBound, AnAccountLockedByStrangersOutlivesAFloodOfMadeUpNames) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    constexpr std::size_t kKept = 200;
    LoginLimiter limiter{[&] { return now; }, LOGIN_PLACE_WAIT, kKept, 64};
    const auto attempt = [&](const std::string& who, const std::string& account) {
        return limiter.try_reserve(attempt_by(who, account, SecretKind::Koreader));
    };
    attempt("203.0.113.7", "owner").passed();
    for (int g = 0; g < 30; ++g)
        for (int n = 0; n < 2; ++n)
            for (int i = 0; i < 10; ++i) {
                auto place = attempt("10." + std::to_string(g) + "." + std::to_string(n) + ".1", "owner");
                if (!place.refused()) place.failed();
            }
    ASSERT_EQ(told(attempt("172.16.0.1", "owner")), "locked 901s");
    for (int i = 0; i < 3000; ++i) {
        auto place = attempt("10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".1",
                             "made-up-" + std::to_string(i));
        if (!place.refused()) place.failed();
    }
    EXPECT_LE(limiter.windows(), kKept) << "the made-up names' windows made room";
    EXPECT_EQ(told(attempt("172.16.0.1", "owner")), "locked 901s") << "a stranger, after the flood";
    EXPECT_EQ(told(attempt("203.0.113.7", "owner")), "") << "the owner's own network";
}


// One network alone never locks its group, on any kind of secret: whatever it fails (ten on each
// of ten names, for a kind counted by account), at most half of each of the group's bounds counts
// toward the group, so a neighbour of its /24 or /48 is still checked, on the names it guessed
// too; the network itself is locked as before. Two networks together still lock the group.
TEST_F(Limiter, ANetworkAloneNeverLocksItsGroupOnAnyKind) {
    int group = 0;
    for (const auto& info : secret_kinds) {
        SCOPED_TRACE(info.name);
        ++group;
        using Address = std::function<std::string(int)>;
        const Address v4 = [&](int host) { return "192.0." + std::to_string(group) + "." + std::to_string(host); };
        const Address v6 = [&](int net) { return "2001:db8:" + std::to_string(group) + ":" + std::to_string(net) + "::1"; };
        for (const auto& address : {v4, v6}) {
            const bool named = info.counted_by != CountedBy::ClientOnly;
            const auto attempt = [&](const std::string& who, const std::string& account) {
                return limiter.try_reserve(attempt_by(who, named ? account : "", info.kind));
            };
            // As many failures as its own window lets the first network make.
            int failed = 0;
            for (int name = 0; name < 10; ++name) {
                for (int i = 0; i < 10; ++i) {
                    auto place = attempt(address(50), "made-up-" + std::to_string(name));
                    if (place.refused()) continue;
                    place.failed();
                    ++failed;
                }
            }
            EXPECT_EQ(failed, info.counted_by == CountedBy::ClientAndAccount ? 100 : 10);
            EXPECT_EQ(told(attempt(address(50), "made-up-0")), "locked 901s") << "the network itself";
            for (const std::string account : {"made-up-0", "victim"}) {
                EXPECT_EQ(limiter.locked(attempt_by(address(60), named ? account : "", info.kind)), std::nullopt) << account;
                EXPECT_EQ(told(attempt(address(60), account)), "") << "its neighbour, on " << account;
            }
            // More networks of the group bring it to its bound: one more on that name, or, for a
            // kind with one count, as many more as its whole needs.
            const int others = info.counted_by == CountedBy::ClientOnly ? 4 : 1;
            for (int n = 0; n < others; ++n)
                for (int i = 0; i < 10; ++i) attempt(address(70 + n), "made-up-0").failed();
            EXPECT_EQ(told(attempt(address(60), "made-up-0")), "locked 901s") << "two networks lock the group";
            now += 901s;
        }
    }
}

// Guesses at one account from many groups, each within its own bounds, are bounded as a whole:
// past LOGIN_ACCOUNT_LIMIT failures the networks the account never signed in from are refused
// that name, while the network its owner signed in from keeps its own window and signs in; other
// accounts are still checked, and the owner's passes give the strangers nothing back.
TEST_F(Limiter, GroupsGuessingOneAccountAreBoundedAndItsOwnerStillSignsIn) {
    int kind_index = 0;
    for (const auto& info : secret_kinds) {
        if (info.counted_by == CountedBy::ClientOnly) continue;
        SCOPED_TRACE(info.name);
        ++kind_index;
        const std::string owner = "203.0.113." + std::to_string(kind_index);
        const auto attempt = [&](const std::string& who, const std::string& account) {
            return limiter.try_reserve(attempt_by(who, account, info.kind));
        };
        attempt(owner, "owner").passed();
        int checked = 0;
        constexpr int kGroups = 30;
        for (int g = 0; g < kGroups; ++g) {
            for (int n = 0; n < 2; ++n) {
                const std::string stranger = "10." + std::to_string(g) + "." + std::to_string(n) + ".1";
                for (int i = 0; i < 10; ++i) {
                    auto place = attempt(stranger, "owner");
                    if (place.refused()) continue;
                    place.failed();
                    ++checked;
                }
            }
        }
        EXPECT_EQ(checked, static_cast<int>(LOGIN_ACCOUNT_LIMIT)) << "of " << kGroups * 20 << " guesses";
        EXPECT_EQ(told(attempt("172.16.0.1", "owner")), "locked 901s") << "a network the owner never used";
        EXPECT_EQ(told(attempt("172.16.0.1", "someone-else")), "") << "another account";
        for (int i = 0; i < 3; ++i) {
            auto place = attempt(owner, "owner");
            ASSERT_EQ(told(place), "") << "the owner's own network, sign-in " << i;
            place.passed();
        }
        EXPECT_EQ(told(attempt("172.16.0.2", "owner")), "locked 901s") << "the owner's passes forget nothing";
        // The owner's network keeps its own window: it fails alone.
        for (int i = 0; i < 10; ++i) attempt(owner, "owner").failed();
        EXPECT_EQ(told(attempt(owner, "owner")), "locked 901s");
        now += 901s;
        EXPECT_EQ(told(attempt("172.16.0.1", "owner")), "") << "the account's window ran out with the others";
        now += 901s;
    }
}

// Past as many accounts as windows are kept, the accounts least recently signed in are forgotten
// first, a sixteenth of the bound at a time: the latest ones keep their owners' networks, which
// sign in through a lock, and the table stays within its bound.
TEST(LimiterBound, PastTheBoundTheAccountsLeastRecentlySignedInAreForgottenFirst) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    constexpr std::size_t kKept = 64;
    LoginLimiter limiter{[&] { return now; }, LOGIN_PLACE_WAIT, kKept, 64};
    const auto attempt = [&](const std::string& who, const std::string& account) {
        return limiter.try_reserve(attempt_by(who, account, SecretKind::Opds));
    };
    const std::string owner = "203.0.113.9";
    for (int i = 0; i < 100; ++i) {
        attempt(owner, "acct-" + std::to_string(i)).passed();
        now += 1s;
    }
    EXPECT_LE(limiter.known_accounts(), kKept);
    EXPECT_GE(limiter.known_accounts(), kKept - kKept / 16);
    // Strangers of five groups lock the first account and the last.
    for (const std::string account : {"acct-0", "acct-99"}) {
        for (int g = 0; g < 5; ++g)
            for (int n = 0; n < 2; ++n)
                for (int i = 0; i < 10; ++i) {
                    auto place = attempt("10." + std::to_string(g) + "." + std::to_string(n) + ".1", account);
                    if (!place.refused()) place.failed();
                }
        ASSERT_EQ(told(attempt("172.16.0.1", account)), "locked 901s") << account;
    }
    EXPECT_EQ(told(attempt(owner, "acct-99")), "") << "the account signed in last";
    EXPECT_EQ(told(attempt(owner, "acct-0")), "locked 901s") << "the account signed in first, forgotten";
}

// A network is remembered for the refresh token's life after its last pass, and the latest
// LOGIN_KNOWN_NETWORKS of an account are: an older or staler one is a stranger again.
TEST_F(Limiter, AnAccountRemembersItsLatestNetworksForARefreshTokensLife) {
    const auto lock_account = [&] {
        for (int g = 0; g < 20; ++g)
            for (int i = 0; i < 10; ++i) {
                auto place = limiter.try_reserve(attempt_by("10.200." + std::to_string(g) + ".1", "owner"));
                if (!place.refused()) place.failed();
            }
    };
    const auto network = [](int n) { return "100.64." + std::to_string(n) + ".1"; };
    for (std::size_t n = 0; n <= LOGIN_KNOWN_NETWORKS; ++n) limiter.try_reserve(attempt_by(network(n), "owner")).passed();
    lock_account();
    EXPECT_EQ(told(limiter.try_reserve(attempt_by(network(0), "owner"))), "locked 901s") << "pushed out by newer ones";
    for (std::size_t n = 1; n <= LOGIN_KNOWN_NETWORKS; ++n)
        EXPECT_EQ(told(limiter.try_reserve(attempt_by(network(n), "owner"))), "") << n;
    EXPECT_EQ(limiter.known_accounts(), 1u);

    now += LOGIN_KNOWN_NETWORK_LIFE - 901s;
    limiter.try_reserve(attempt_by(network(1), "owner")).passed();
    now += 902s;
    lock_account();
    EXPECT_EQ(told(limiter.try_reserve(attempt_by(network(1), "owner"))), "") << "signed in again within its life";
    EXPECT_EQ(told(limiter.try_reserve(attempt_by(network(2), "owner"))), "locked 901s") << "past its life";
}

// What the limiter remembers of an account's networks is told as it learns it, once a day at most
// while a network keeps passing, and a limiter of a later start given those records keeps the
// owner's networks their own window past the account's bound; a record past the known life is
// a stranger again.
TEST_F(Limiter, AnAccountsNetworksOutliveTheProcessThroughTheirRecords) {
    std::vector<LoginLimiter::KnownNetworkRecord> records;
    limiter.on_remembered([&](const LoginLimiter::KnownNetworkRecord& r) { records.push_back(r); });
    limiter.try_reserve(attempt_by("100.64.1.1", "owner")).passed();
    limiter.try_reserve(attempt_by("100.64.1.1", "owner")).passed();
    now += 3h;
    limiter.try_reserve(attempt_by("100.64.1.1", "owner")).passed();
    EXPECT_EQ(records.size(), 1u) << "a network passing again within the day";
    now += 25h;
    limiter.try_reserve(attempt_by("100.64.1.1", "owner")).passed();
    EXPECT_EQ(records.size(), 2u) << "told again a day on";
    limiter.try_reserve(attempt_by("100.64.2.1", "owner", SecretKind::Opds)).passed();
    limiter.try_reserve(attempt_by("100.64.3.1", "", SecretKind::Kobo)).passed();
    ASSERT_EQ(records.size(), 3u) << "a kind that names no account remembers nothing";
    EXPECT_EQ(records.back().kind, "opds");

    // The next start.
    LoginLimiter restarted{[this] { return now; }, LOGIN_PLACE_WAIT, LOGIN_WINDOWS_MAX, 64};
    for (const auto& r : records) restarted.remember_known(r);
    auto stale = records.front();
    stale.network ^= 2;  // another network, whose last pass was longer ago than the known life
    stale.passed = std::chrono::system_clock::now() - LOGIN_KNOWN_NETWORK_LIFE - 1h;
    restarted.remember_known(stale);
    for (const auto kind : {SecretKind::Password, SecretKind::Opds}) {
        for (int g = 0; g < 20; ++g)
            for (int i = 0; i < 10; ++i) {
                auto place = restarted.try_reserve(attempt_by("10.210." + std::to_string(g) + ".1", "owner", kind));
                if (!place.refused()) place.failed();
            }
    }
    EXPECT_EQ(told(restarted.try_reserve(attempt_by("100.64.9.1", "owner"))), "locked 901s") << "a stranger";
    EXPECT_EQ(told(restarted.try_reserve(attempt_by("100.64.1.1", "owner"))), "") << "the owner's network, known before";
    EXPECT_EQ(told(restarted.try_reserve(attempt_by("100.64.2.1", "owner", SecretKind::Opds))), "") << "its reading app's";
    EXPECT_EQ(told(restarted.try_reserve(attempt_by("100.64.2.1", "owner"))), "locked 901s")
        << "known to one kind only";
    EXPECT_EQ(restarted.known_accounts(), 2u);
}

// A locked client hammering its lock writes one line a minute, which carries the refusals since
// the line before: the first refusal, then, a minute on, the count of that minute.
TEST_F(Limiter, ALockedClientsRefusalsAreOneLineAMinuteWithTheirCount) {
    fail("203.0.113.5", 10);
    runtime::testing::CapturedLog captured;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.try_reserve(attempt_by("203.0.113.5")).refused());
    now += 30s;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.try_reserve(attempt_by("203.0.113.5")).refused());
    now += 30s;
    ASSERT_TRUE(limiter.try_reserve(attempt_by("203.0.113.5")).refused());
    EXPECT_TRUE(limiter.remembered_pass(attempt_by("203.0.113.5")));
    ASSERT_TRUE(limiter.try_reserve(attempt_by("203.0.113.6")).refused() == std::nullopt);
    std::vector<std::string> locked;
    for (const auto& line : captured.lines())
        if (line.find("reason=locked") != std::string::npos) locked.push_back(line);
    ASSERT_EQ(locked.size(), 2u);
    EXPECT_NE(locked[0].find("Login failed client=203.0.113.5 account=alice kind=password reason=locked"), std::string::npos)
        << locked[0];
    EXPECT_NE(locked[0].find(" refused=1"), std::string::npos) << locked[0];
    EXPECT_NE(locked[1].find(" refused=2000"), std::string::npos) << locked[1];
}

// A lock that networks share (their group's, or an account's over every network) is one line a
// minute however many networks it refuses: the /64s of one IPv6 /48, each a network of its own,
// or addresses of many /24s naming one locked account, cost the guesser no failure each, so a
// line for each of them would let one host fill the disk.
TEST_F(Limiter, ASharedLockIsOneLineAMinuteWhateverNetworksItRefuses) {
    runtime::testing::CapturedLog captured;
    const auto locked_lines = [&] {
        std::vector<std::string> out;
        for (const auto& line : captured.lines())
            if (line.find("reason=locked ") != std::string::npos) out.push_back(line);
        return out;
    };
    // The /48's group window locked by five of its /64s.
    const auto in_group = [](int net) { return attempt_by("2001:db8:7:" + std::to_string(net) + "::1"); };
    for (int net = 0; net < 5; ++net)
        for (int i = 0; i < 10; ++i) limiter.try_reserve(in_group(net)).failed();
    now += 60s;
    const auto before = locked_lines().size();
    for (int net = 100; net < 1100; ++net) ASSERT_TRUE(limiter.try_reserve(in_group(net)).refused()) << net;
    EXPECT_EQ(locked_lines().size() - before, 1u) << "the group's lock";
    now += 60s;
    for (int net = 2000; net < 3000; ++net) ASSERT_TRUE(limiter.refused_unheard(in_group(net))) << net;
    auto lines = locked_lines();
    ASSERT_EQ(lines.size() - before, 2u) << "a minute on";
    EXPECT_NE(lines.back().find(" refused=1000"), std::string::npos) << lines.back();

    // An account's own window locked by strangers of twenty /24s, then named by a thousand more.
    for (int g = 0; g < 20; ++g)
        for (int n = 0; n < 2; ++n)
            for (int i = 0; i < 10; ++i) {
                auto place = limiter.try_reserve(attempt_by("10.30." + std::to_string(g) + "." + std::to_string(n + 1), "owner"));
                if (!place.refused()) place.failed();
            }
    now += 60s;
    const auto at_account = locked_lines().size();
    for (int g = 0; g < 1000; ++g) {
        const std::string stranger = "10." + std::to_string(40 + g / 250) + "." + std::to_string(g % 250) + ".9";
        ASSERT_TRUE(limiter.try_reserve(attempt_by(stranger, "owner")).refused()) << stranger;
    }
    EXPECT_EQ(locked_lines().size() - at_account, 1u) << "the account's lock";
    // A network locked by its own failures still has a line of its own.
    fail("203.0.113.77", 10);
    const auto own = locked_lines().size();
    ASSERT_TRUE(limiter.try_reserve(attempt_by("203.0.113.77")).refused());
    lines = locked_lines();
    ASSERT_EQ(lines.size() - own, 1u);
    EXPECT_NE(lines.back().find("client=203.0.113.77 "), std::string::npos) << lines.back();
}

// What the lines of locked clients keep is bounded as the windows are: past as many locking
// windows as windows kept in a minute (each network here locked by its own failures, the windows
// of the first pushed out by the later ones), the others share one line a minute, which counts
// their refusals.
TEST(LimiterBound, LockedClientsPastTheKeptOnesShareOneLineAMinute) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    constexpr int kKept = 4;
    LoginLimiter limiter{[&] { return now; }, LOGIN_PLACE_WAIT, kKept, 64};
    // Networks of /24s of their own, on a kind that names no account.
    const auto by = [](int net) { return attempt_by("198.51." + std::to_string(net) + ".1", "", SecretKind::Kobo); };
    runtime::testing::CapturedLog captured;
    const auto locked_lines = [&] {
        const auto lines = captured.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("reason=locked ") != std::string::npos; });
    };
    const auto lock_and_refuse = [&](int from, int to) {
        for (int net = from; net < to; ++net) {
            for (int i = 0; i < 10; ++i) limiter.try_reserve(by(net)).failed();
            ASSERT_TRUE(limiter.try_reserve(by(net)).refused()) << net;
        }
    };
    lock_and_refuse(0, 10);
    EXPECT_EQ(locked_lines(), kKept + 1) << "the kept networks' lines, and one for the others";
    now += 60s;
    lock_and_refuse(10, 20);
    EXPECT_EQ(locked_lines(), 2 * (kKept + 1)) << "the kept ones swept a minute on";
    std::string shared;
    for (const auto& line : captured.lines())
        if (line.find("client=198.51.14.1 ") != std::string::npos && line.find("reason=locked ") != std::string::npos) shared = line;
    // The others' refusals of the first minute, and the one that wrote the line.
    EXPECT_NE(shared.find("refused=" + std::to_string(10 - kKept)), std::string::npos) << shared;
}

}  // namespace
}  // namespace folioark::service::auth
