// What the audit log and a user's refresh tokens keep, however often a caller writes them:
// every text of an audit row cut to its bound, an owner's audit rows bounded within an hour, a
// user's live refresh tokens bounded (the oldest revoked) and their spent ones too (the newest
// kept, so a token used up a moment ago is still told apart from one never issued).

#include "core/repository/audit_log.hpp"
#include "core/repository/login_known_network.hpp"
#include "core/repository/refresh_token.hpp"
#include "store_fixture.hpp"
#include "../auth/held_place.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace folioark::core::repository {
namespace {

using testing::StoreTest;

const auth::testing::HeldPlace held_place;

// The networks read back at start are the latest passes when there are more than are read: an
// owner's newest network is the one it signs in from next.
TEST_F(StoreTest, TheKnownNetworksReadBackPastTheirLimitAreTheLatest) {
    write([](db::Connection& c) {
        for (std::int64_t at : {50, 10, 40, 20, 30, 5})
            login_known_network::remember(c, {"password", fmt::format("{:032x}", at), at, 1000 + at}, 16);
    });
    const auto rows = read([](db::Connection& c) { return login_known_network::since(c, 1010, 3); });
    std::vector<std::int64_t> networks;
    for (const auto& r : rows) networks.push_back(r.network);
    EXPECT_EQ(networks, (std::vector<std::int64_t>{30, 40, 50})) << "the latest three, oldest first";
}

TEST_F(StoreTest, EveryTextOfAnAuditRowIsCutToItsBound) {
    const std::string huge(15 << 20, 'n');
    const bool written = write([&](db::Connection& c) {
        return audit_log::insert(c, {std::nullopt, huge, huge, huge, 1, "Failed login attempt for unknown user: " + huge,
                                     huge, huge});
    });
    ASSERT_TRUE(written);
    // Every text column the declaration cuts, each read back at its bound.
    for (const auto& f : users::history::audit_log.cut_fields) {
        const auto size = read([&](db::Connection& c) {
            return c.fetch_one<std::int64_t>(fmt::format("SELECT length(CAST({} AS BLOB)) FROM audit_log", f.column));
        });
        EXPECT_EQ(size, f.bound->max_bytes()) << f.column << " is cut to its bound, marked";
    }
    const auto row = read([](db::Connection& c) { return c.fetch_one<AuditLogRow>("SELECT * FROM audit_log"); });
    EXPECT_TRUE(row.description.starts_with("Failed login attempt for unknown user: nnn"));
    EXPECT_TRUE(row.description.ends_with("\u2026"));
    // A cut never splits a character.
    const std::string accents(2000, 'x');
    write([&](db::Connection& c) { audit_log::insert(c, {1, "x\xC3\xA9" + accents, "A", {}, {}, "d", {}, {}}); });
    const auto name = read([](db::Connection& c) {
        return c.fetch_one<std::string>("SELECT username FROM audit_log WHERE user_id = 1");
    });
    EXPECT_EQ(name.substr(0, 3), "x\xC3\xA9");
    EXPECT_LE(static_cast<std::int64_t>(name.size()), users::size::audit_username.max_bytes());
}

TEST_F(StoreTest, AnOwnersAuditRowsWithinAnHourAreBounded) {
    const auto alice = add_user("alice");
    const auto bob = add_user("bob");
    const auto entry = [](std::optional<std::int64_t> user) {
        return AuditEntry{user, "someone", "SHELF_UPDATED", std::string("Shelf"), 1, "Updated shelf: x", {}, {}};
    };
    const auto fill = [&](std::optional<std::int64_t> user) {
        write([&](db::Connection& c) {
            for (std::int64_t i = 0; i < audit_rows_per_owner_hour; ++i) ASSERT_TRUE(audit_log::insert(c, entry(user)));
        });
    };
    fill(alice);
    fill(std::nullopt);
    const auto insert = [&](std::optional<std::int64_t> user) {
        return write([&](db::Connection& c) { return audit_log::insert(c, entry(user)); });
    };
    const struct {
        const char* why;
        std::optional<std::int64_t> owner;
        bool written;
    } cases[] = {
        {"a user at the bound writes no more this hour", alice, false},
        {"callers who are no user share one bound", std::nullopt, false},
        {"another user keeps a bound of their own", bob, true},
    };
    for (const auto& c : cases) EXPECT_EQ(insert(c.owner), c.written) << c.why;
    const auto count = [&](const std::string& where) {
        return read([&](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE " + where); });
    };
    EXPECT_EQ(count("user_id = " + std::to_string(alice)), audit_rows_per_owner_hour);
    // Rows older than the hour no longer count against it.
    sql("UPDATE audit_log SET created_at = datetime('now', '-61 minutes') WHERE user_id = " + std::to_string(alice));
    EXPECT_TRUE(insert(alice));
}

// A row counted to a network (a stranger's failed sign-in under a user's name) names the user
// but counts toward the network's hour: strangers' rows never use up the user's own, and each
// network is bounded on its own.
TEST_F(StoreTest, RowsCountedToANetworkUseUpItsHourNotTheUsers) {
    const auto alice = add_user("alice");
    const auto failed = [&](std::optional<std::string> network) {
        return AuditEntry{alice, "alice", "LOGIN_FAILED", {}, {}, "Failed login attempt for user: alice", {}, {},
                          std::move(network)};
    };
    write([&](db::Connection& c) {
        for (std::int64_t i = 0; i < audit_rows_per_owner_hour; ++i) {
            ASSERT_TRUE(audit_log::insert(c, failed("net:198.51.100." + std::to_string(i % 50))));
        }
        for (std::int64_t i = 0; i < audit_rows_per_owner_hour; ++i) ASSERT_TRUE(audit_log::insert(c, failed("net:192.0.2.9")));
    });
    const auto insert = [&](const AuditEntry& e) { return write([&](db::Connection& c) { return audit_log::insert(c, e); }); };
    EXPECT_FALSE(insert(failed("net:192.0.2.9"))) << "a network at its bound writes no more this hour";
    EXPECT_TRUE(insert(failed("net:192.0.2.10"))) << "another network keeps its own bound";
    EXPECT_TRUE(insert({alice, "alice", "LOGIN_SUCCESS", {}, {}, "User logged in: alice", {}, {}}))
        << "the user's own sign-in is recorded whatever strangers did under its name";
    const auto rows = read([&](db::Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE user_id = ?", alice);
    });
    EXPECT_EQ(rows, 2 * audit_rows_per_owner_hour + 2) << "every row still names the user";
}

TEST_F(StoreTest, AUsersLiveAndSpentRefreshTokensAreBounded) {
    const auto alice = add_user("alice");
    const auto bob = add_user("bob");
    write([&](db::Connection& c) { refresh_token::create(c, "bob-1", bob, "2099-01-01 00:00:00"); });
    const auto token = [](int i) { return "alice-" + std::to_string(i); };
    const std::int64_t issued = live_refresh_tokens_per_user + spent_refresh_tokens_per_user + 50;
    write([&](db::Connection& c) {
        for (int i = 0; i < issued; ++i) refresh_token::create(c, token(i), alice, "2099-01-01 00:00:00");
    });
    const auto count = [&](const std::string& where) {
        return read([&](db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM refresh_token WHERE " + where);
        });
    };
    const auto id = std::to_string(alice);
    EXPECT_EQ(count("user_id = " + id + " AND revoked = 0"), live_refresh_tokens_per_user);
    EXPECT_EQ(count("user_id = " + id + " AND revoked = 1"), spent_refresh_tokens_per_user);
    const auto find = [&](const std::string& t) {
        return read([&](db::Connection& c) { return refresh_token::find_by_token(c, held_place, t); });
    };
    const struct {
        const char* why;
        int index;
        std::optional<bool> revoked;  // nothing: the row is gone
    } cases[] = {
        {"the newest stays live", static_cast<int>(issued - 1), false},
        {"the oldest live one", static_cast<int>(issued - live_refresh_tokens_per_user), false},
        {"the newest one pushed out is revoked, still known", static_cast<int>(issued - live_refresh_tokens_per_user - 1),
         true},
        {"the oldest kept spent one", static_cast<int>(issued - live_refresh_tokens_per_user - spent_refresh_tokens_per_user),
         true},
        {"older spent ones are gone", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto row = find(token(c.index));
        ASSERT_EQ(row.has_value(), c.revoked.has_value()) << c.why;
        if (row) {
            EXPECT_EQ(row->revoked, *c.revoked) << c.why;
        }
    }
    EXPECT_FALSE(find("bob-1")->revoked) << "another user's tokens are not touched";
}

// An account an older build let hold more live tokens than the bound keeps them until a token
// is next issued to it, which revokes at once all but the newest, as the upgrade how-to says.
TEST_F(StoreTest, AnAccountPastTheLiveTokenBoundIsBroughtWithinItByItsNextSignIn) {
    const auto alice = add_user("alice");
    const std::int64_t held = live_refresh_tokens_per_user + 50;
    write([&](db::Connection& c) {
        for (std::int64_t i = 0; i < held; ++i) {
            c.execute("INSERT INTO refresh_token (token, user_id, expiry_date) VALUES (?, ?, '2099-01-01 00:00:00')",
                      "held-" + std::to_string(i), alice);
        }
    });
    const auto live = [&] {
        return read([&](db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM refresh_token WHERE user_id = ? AND revoked = 0", alice);
        });
    };
    ASSERT_EQ(live(), held);
    write([&](db::Connection& c) { refresh_token::create(c, "after-the-upgrade", alice, "2099-01-01 00:00:00"); });
    EXPECT_EQ(live(), live_refresh_tokens_per_user);
    const auto find = [&](const std::string& t) {
        return read([&](db::Connection& c) { return refresh_token::find_by_token(c, held_place, t); });
    };
    EXPECT_FALSE(find("after-the-upgrade")->revoked);
}

}  // namespace
}  // namespace folioark::core::repository
