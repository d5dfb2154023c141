// The retention sweep removes exactly what is past its time, a bounded number of rows a run:
// aged audit rows and the oldest past the count, revoked and expired refresh tokens past their
// grace (live ones stay), ended OpenID sessions past it, old task runs but a type's last.

#include "service/tasks/retention_sweep.hpp"

#include "core/repository/store_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folioark::service::tasks {
namespace {

// Adds a blocking sweep and a view of the surviving rows to the store fixture. The tests give rows
// labels that tell their age or origin, so a failed comparison names the row that was wrongly kept
// or removed.
class RetentionSweep : public core::repository::testing::StoreTest {
protected:
    RetentionSweepCounts sweep(RetentionSettings s) { return rt_.block_on(sweep_retention_once(*db_, s)); }
    // Table and column go into the SQL as they are, so pass only fixed names. The rows come back
    // in the order of the label's text, not of age, and the expected lists must be written that
    // way.
    std::vector<std::string> kept(const std::string& table, const std::string& label) {
        return read([&](db::Connection& c) {
            return c.fetch_all<std::string>("SELECT " + label + " FROM " + table + " ORDER BY 1");
        });
    }
};

// Returns an SQL expression, not a time: "8 days" becomes datetime('now', '-8 days'). It must go
// into a statement without quotes around it, and SQLite works it out when the row is inserted.
std::string ago(const std::string& span) { return "datetime('now', '-" + span + "')"; }

TEST_F(RetentionSweep, RemovesExactlyWhatIsPastItsTime) {
    const auto user = std::to_string(add_user("alice"));
    const struct {
        const char* label;
        std::string created;
    } audit[] = {{"audit 91 days old", ago("91 days")}, {"audit 89 days old", ago("89 days")}, {"audit new", ago("0 days")}};
    for (const auto& a : audit) {
        sql("INSERT INTO audit_log (user_id, username, action, description, created_at) VALUES (" + user +
            ", 'alice', 'X', '" + a.label + "', " + a.created + ")");
    }
    const struct {
        const char* token;
        // An SQL expression too, so a fixed date carries its own single quotes.
        std::string expiry;
        bool revoked;
        // The text NULL is placed without quotes and so becomes a real SQL NULL.
        std::string revoked_at;
    } tokens[] = {
        {"revoked 8 days ago", "'2099-01-01 00:00:00'", true, ago("8 days")},
        {"revoked 6 days ago", "'2099-01-01 00:00:00'", true, ago("6 days")},
        {"expired 8 days ago", ago("8 days"), false, "NULL"},
        {"expired 1 day ago", ago("1 days"), false, "NULL"},
        {"live", "'2099-01-01 00:00:00'", false, "NULL"},
    };
    // The revoked tokens expire far in the future and the expired ones were never revoked, so each
    // pair tests one of the two reasons alone.
    for (const auto& t : tokens) {
        sql("INSERT INTO refresh_token (token, user_id, expiry_date, revoked, revocation_date) VALUES ('" +
            std::string(t.token) + "', " + user + ", " + t.expiry + ", " + (t.revoked ? "1" : "0") + ", " + t.revoked_at + ")");
    }
    const struct {
        const char* subject;
        bool revoked;
        std::string created;
    } sessions[] = {{"ended 8 days ago", true, ago("8 days")}, {"ended 1 day ago", true, ago("1 days")},
                    {"live for 30 days", false, ago("30 days")}};
    // The live session is older than both ended ones, which shows that age alone does not remove a
    // session.
    for (const auto& s : sessions) {
        sql("INSERT INTO oidc_session (user_id, oidc_subject, oidc_issuer, revoked, created_at) VALUES (" + user + ", '" +
            s.subject + "', 'iss', " + (s.revoked ? "1" : "0") + ", " + s.created + ")");
    }
    const struct {
        const char* id;
        const char* type;
        std::string created;
    } runs[] = {{"scan 100 days old", "SCAN", ago("100 days")},
                {"scan 95 days old", "SCAN", ago("95 days")},
                {"scan new", "SCAN", ago("0 days")},
                {"cleanup 100 days old, last of its type", "CLEANUP", ago("100 days")}};
    // The cleanup run is as old as the oldest scan but has no newer run of its type, so it stays
    // while both old scans go.
    for (const auto& r : runs) {
        sql("INSERT INTO task_history (id, type, status, user_id, created_at) VALUES ('" + std::string(r.id) + "', '" +
            r.type + "', 'COMPLETED', " + user + ", " + r.created + ")");
    }

    // The default settings are under test here. The ages lie on both sides of each limit, such as
    // 89 and 91 days for audit rows.
    const auto counts = sweep(RetentionSettings{});
    EXPECT_EQ(kept("audit_log", "description"), (std::vector<std::string>{"audit 89 days old", "audit new"}));
    EXPECT_EQ(kept("refresh_token", "token"),
              (std::vector<std::string>{"expired 1 day ago", "live", "revoked 6 days ago"}));
    EXPECT_EQ(kept("oidc_session", "oidc_subject"), (std::vector<std::string>{"ended 1 day ago", "live for 30 days"}));
    EXPECT_EQ(kept("task_history", "id"),
              (std::vector<std::string>{"cleanup 100 days old, last of its type", "scan new"}));
    EXPECT_EQ(counts.audit_rows, 1u);
    EXPECT_EQ(counts.refresh_tokens, 2u);
    EXPECT_EQ(counts.oidc_sessions, 1u);
    EXPECT_EQ(counts.task_runs, 2u);
    // A second run finds nothing more.
    const auto again = sweep(RetentionSettings{});
    // The counts are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(again.audit_rows + again.refresh_tokens + again.oidc_sessions + again.task_runs, 0u);
}

TEST_F(RetentionSweep, KeepsTheNewestAuditRowsUpToTheCountAndRemovesABoundedNumberARun) {
    // The padded number makes text order equal to number order: without it "row 10" would sort
    // before "row 2" in the list read back.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) INSERT INTO audit_log (username, "
        "action, description) SELECT 'u', 'X', 'row ' || printf('%02d', i) FROM n");
    RetentionSettings s;
    s.audit_max_rows = 5;
    s.batch = 4;
    s.batches_per_run = 2;
    // Eight a run: the backlog of fifteen drains over two runs, never more than the count left.
    EXPECT_EQ(sweep(s).audit_rows, 8u);
    EXPECT_EQ(kept("audit_log", "description").size(), 12u);
    // Twelve rows less the five to keep leaves seven, so the second batch must stop at three; a
    // full batch of four would leave only four rows.
    EXPECT_EQ(sweep(s).audit_rows, 7u);
    EXPECT_EQ(kept("audit_log", "description"),
              (std::vector<std::string>{"row 16", "row 17", "row 18", "row 19", "row 20"}));
}

// Past the count, strangers' failed sign-ins (counted to their networks) give way before the rows
// of the accounts themselves, however many more recent: guesses from many networks would
// otherwise push out every account's own history, the guessed account's first.
TEST_F(RetentionSweep, PastTheCountStrangersFailuresGoBeforeTheAccountsOwnRows) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) INSERT INTO audit_log (username, "
        "action, description) SELECT 'owner', 'X', 'own ' || i FROM n");
    // These rows come after the account's own and are newer; only counted_to sets them apart as
    // strangers' failures, since the username is the same.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) INSERT INTO audit_log (username, "
        "action, description, counted_to) SELECT 'owner', 'LOGIN_FAILED', 'guess ' || i, 'net:10.0.' || i || '.1' FROM n");
    RetentionSettings s;
    s.audit_max_rows = 10;
    s.batch = 4;
    // 8 + 20 rows less the 10 to keep makes 18, all taken from the 20 guesses, oldest first. The
    // number of batches is left at its default, which has to cover 18 rows in fours, so five
    // batches.
    EXPECT_EQ(sweep(s).audit_rows, 18u);
    EXPECT_EQ(kept("audit_log", "description"),
              (std::vector<std::string>{"guess 19", "guess 20", "own 1", "own 2", "own 3", "own 4", "own 5", "own 6",
                                        "own 7", "own 8"}));
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) INSERT INTO audit_log (username, "
        "action, description) SELECT 'owner', 'X', 'later ' || i FROM n");
    // Four new rows make 14, four too many: the two guesses left go first, then "own 1" and "own
    // 2" as the oldest of the rest.
    EXPECT_EQ(sweep(s).audit_rows, 4u);
    EXPECT_EQ(kept("audit_log", "description"),
              (std::vector<std::string>{"later 1", "later 2", "later 3", "later 4", "own 3", "own 4", "own 5", "own 6",
                                        "own 7", "own 8"}))
        << "the strangers' gone, the oldest of the rest";
}

}  // namespace
}  // namespace folioark::service::tasks
