#include "core/db/database.hpp"
#include "platform/runtime/places.hpp"

#include "db_test_support.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

namespace folioark::core::db {

// A stored enum of the tests' own, declared the way the model enums are.
enum class Shade { Light, Dark };
constexpr auto json_enum_texts(Shade) { return std::to_array<std::string_view>({"LIGHT", "DARK"}); }
constexpr std::string_view stored_enum_name(Shade) { return "Shade"; }

namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::sqlite3_cli;
using testing::TempDir;

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const DatabaseError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(DatabaseConnect, CreatesTheFileInWalModeAndBothPoolsAnswer) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    auto db = run(Database::connect(path));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 1 + 1"); })), 2);
    EXPECT_EQ(run(db.write([](Connection& c) { return c.fetch_one<std::int64_t>("PRAGMA foreign_keys"); })), 1);
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("PRAGMA foreign_keys"); })), 1);
    EXPECT_EQ(db.writer().options().max_connections, 1u);
    EXPECT_EQ(db.reader().options().max_connections, Database::reader_pool_size(runtime::available_cpus()));
}

TEST(DatabaseConnect, MissingDirectoryFailsAndCreatesNothing) {
    TempDir dir;
    const auto path = dir.file("absent/folioark.db");
    EXPECT_THROW(run(Database::connect(path)), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(DatabaseConnect, NotADatabaseFails) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    std::ofstream(path) << "this is not an SQLite file, just some text that is long enough to have a header";
    EXPECT_THROW(run(Database::connect(path)), DatabaseError);
}

TEST(DatabaseConnect, ReaderPoolSizeFollowsTheProcessorCount) {
    // A reader for each processor that may run a heavy read (two to eight), and one more.
    const std::pair<std::size_t, std::uint32_t> cases[] = {{1, 3}, {2, 3}, {3, 4}, {4, 5}, {16, 9}, {32, 9}, {0, 5}};
    for (auto [processors, expected] : cases) EXPECT_EQ(Database::reader_pool_size(processors), expected) << processors;
}

TEST(DatabasePools, ReaderRefusesWritesAndWriterTakesThem) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); }));
    try {
        run(db.read([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (1)"); }));
        FAIL() << "the reader pool wrote";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("readonly"), std::string::npos) << e.what();
    }
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"); })), 0);
    run(db.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (1)"); }));
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"); })), 1);
}

TEST(DatabasePools, BoundParameterLimitIs32766OnEveryConnection) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const auto count_params = [](std::size_t n) {
        std::string sql = "SELECT 1 WHERE 1 IN (";
        for (std::size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
        return sql + ")";
    };
    const auto probe = [&](const Pool& pool, std::size_t n) {
        return run(pool.run([&](Connection& c) {
            auto st = c.prepare(count_params(n));
            return st->parameter_count();
        }));
    };
    EXPECT_EQ(probe(db.writer(), 32766), 32766);
    EXPECT_EQ(probe(db.reader(), 32766), 32766);
    for (const Pool* pool : {&db.writer(), &db.reader()}) {
        try {
            probe(*pool, 32767);
            FAIL() << "32767 parameters were accepted";
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("too many SQL variables"), std::string::npos) << e.what();
        }
    }
}

TEST(DatabasePools, RememberedCountsLastUntilAnyCommit) {
    TempDir dir;
    const std::string file = dir.file("folioark.db");
    auto db = run(Database::connect(file));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); }));
    // The pool hands back the connection it was last given, so each read below meets the same reader.
    const auto lookup = [&] { return run(db.read([](Connection& c) { return c.remembered_count("k"); })); };
    const auto remember = [&](std::int64_t n) {
        run(db.read([n](Connection& c) {
            c.remembered_count("k");
            c.remember_count("k", n);
        }));
    };
    remember(7);
    EXPECT_EQ(lookup(), 7);
    EXPECT_EQ(lookup(), 7);
    run(db.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (1)"); }));
    EXPECT_EQ(lookup(), std::nullopt) << "a commit of this process";
    remember(8);
    EXPECT_EQ(lookup(), 8);
    sqlite3_cli(file, "INSERT INTO t (x) VALUES (2);");
    EXPECT_EQ(lookup(), std::nullopt) << "a commit of another process";
    // A writer's own changes leave the file's version where it was, so it keeps nothing.
    EXPECT_EQ(run(db.write([](Connection& c) {
                  c.remembered_count("k");
                  c.remember_count("k", 9);
                  return c.remembered_count("k");
              })),
              std::nullopt);
}

TEST(DatabasePools, RememberedIdListsLastUntilAnyCommitWithinTheirBound) {
    TempDir dir;
    const std::string file = dir.file("folioark.db");
    auto db = run(Database::connect(file));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); }));
    using Ids = std::shared_ptr<const std::vector<std::int64_t>>;
    const auto lookup = [&](std::string key) {
        return run(db.read([key](Connection& c) { return c.remembered_ids(key); }));
    };
    const auto remember = [&](std::string key, std::size_t n) {
        run(db.read([key, n](Connection& c) {
            c.remembered_ids(key);
            c.remember_ids(key, std::make_shared<const std::vector<std::int64_t>>(n, 1));
        }));
    };
    remember("a", 3);
    ASSERT_NE(lookup("a"), nullptr);
    EXPECT_EQ(lookup("a")->size(), 3u);
    run(db.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (1)"); }));
    EXPECT_EQ(lookup("a"), nullptr) << "a commit of this process";
    remember("a", 4);
    sqlite3_cli(file, "INSERT INTO t (x) VALUES (2);");
    EXPECT_EQ(lookup("a"), nullptr) << "a commit of another process";
    // A list longer than the bound is not kept; lists that together pass it start over.
    remember("huge", std::size_t{1} << 18);
    EXPECT_EQ(lookup("huge"), nullptr);
    remember("a", 100'000);
    remember("b", 100'000);
    EXPECT_EQ(lookup("a"), nullptr);
    ASSERT_NE(lookup("b"), nullptr);
    EXPECT_EQ(run(db.write([](Connection& c) {
                  c.remembered_ids("w");
                  c.remember_ids("w", std::make_shared<const std::vector<std::int64_t>>(1, 1));
                  return c.remembered_ids("w");
              })),
              Ids{})
        << "a writer keeps none";
}

// A key names the statement and the values a request chose: entries are bounded by what their
// keys take too, whether or not the query matched anything.
TEST(DatabasePools, RememberedEntriesAreBoundedInBytesWhateverTheirKeys) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const auto key = [](char mark, std::size_t bytes) { return std::string(1, mark) + std::string(bytes, 'q'); };
    const auto kept_ids = [&](const std::string& k) {
        return run(db.read([&k](Connection& c) { return c.remembered_ids(k) != nullptr; }));
    };
    const auto kept_count = [&](const std::string& k) {
        return run(db.read([&k](Connection& c) { return c.remembered_count(k).has_value(); }));
    };
    const auto remember = [&](const std::string& k) {
        run(db.read([&k](Connection& c) {
            c.remembered_ids(k);
            c.remember_ids(k, std::make_shared<const std::vector<std::int64_t>>());
            c.remember_count(k, 0);
        }));
    };
    // Empty lists and counts under 60 KiB keys: far fewer than the counts' bound in entries,
    // many more than their bound in bytes.
    for (char mark = 'a'; mark <= 'z'; ++mark) remember(key(mark, 60 << 10));
    EXPECT_FALSE(kept_ids(key('a', 60 << 10))) << "the lists started over once their keys passed the bound";
    EXPECT_FALSE(kept_count(key('a', 60 << 10))) << "the counts started over once their keys passed the bound";
    EXPECT_TRUE(kept_ids(key('z', 60 << 10)));
    EXPECT_TRUE(kept_count(key('z', 60 << 10)));
    // A key too long to be worth keeping is not kept, and takes nothing of what is.
    remember(key('!', 65 << 10));
    EXPECT_FALSE(kept_ids(key('!', 65 << 10)));
    EXPECT_FALSE(kept_count(key('!', 65 << 10)));
    EXPECT_TRUE(kept_ids(key('z', 60 << 10)));
    EXPECT_TRUE(kept_count(key('z', 60 << 10)));
}

TEST(DatabaseTransactions, ThrowingFunctionRollsBackAndTheWriterStaysUsable) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER NOT NULL)"); }));
    EXPECT_THROW(run(db.transaction([](Connection& c) {
                     c.execute("INSERT INTO t (x) VALUES (1)");
                     c.execute("INSERT INTO t (x) VALUES (NULL)");  // NOT NULL fails
                 })),
                 DatabaseError);
    run(db.transaction([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (2)"); }));
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_all<std::int64_t>("SELECT x FROM t"); })),
              std::vector<std::int64_t>{2});
}

TEST(DatabaseTransactions, LeakedTransactionIsRolledBackBeforeTheNextUser) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); }));
    run(db.write([](Connection& c) {
        c.execute("BEGIN IMMEDIATE");
        c.execute("INSERT INTO t VALUES (1)");
    }));
    EXPECT_FALSE(run(db.write([](Connection& c) { return c.in_transaction(); })));
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"); })), 0);
}

TEST(DatabasePools, TaskOutlivesTheHandleItCameFrom) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    // A task made from a copy that is gone before the task runs, as spawned work does.
    auto task = [&] {
        Database copy = db;
        return copy.write([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 41 + 1"); });
    }();
    EXPECT_EQ(run(std::move(task)), 42);
}

TEST(DatabasePools, SecondCallerWaitsForTheWriterAndTimesOut) {
    TempDir dir;
    auto pool = run(Pool::connect({.path = dir.file("folioark.db"), .max_connections = 1, .acquire_timeout = 200ms}));
    std::optional<Pool::Lease> held(run(pool.acquire()));
    try {
        run(pool.acquire());
        FAIL() << "a second writer got the connection";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "pool timed out while waiting for an open connection");
    }
    held.reset();
    EXPECT_EQ(run(pool.run([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 7"); })), 7);
    EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(DatabasePools, PatientCallerWaitsPastTheAcquireTimeoutInLine) {
    TempDir dir;
    auto pool = run(Pool::connect({.path = dir.file("folioark.db"), .max_connections = 1, .acquire_timeout = 200ms}));
    std::optional<Pool::Lease> held(run(pool.acquire()));
    // Held three acquire timeouts long: an ordinary caller gives up, a patient one gets its turn.
    auto letting_go = std::async(std::launch::async, [&held] {
        std::this_thread::sleep_for(600ms);
        held.reset();
    });
    EXPECT_THROW(run(pool.run([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 1"); })), DatabaseError);
    EXPECT_EQ(run(pool.run_patiently([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 8"); })), 8);
    letting_go.get();
}

TEST(DatabaseRecords, ARowMeetingTheFileLockedByAnotherProcessIsWrittenOnceTheLockGoes) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    auto db = run(Database::connect(path));
    run(db.write([](Connection& c) { c.execute_script("CREATE TABLE outcome (what TEXT)"); }));
    // Another writer of the file holds its write lock past the writer's busy timeout (5 s).
    Connection other({.path = path});
    other.execute_script("BEGIN IMMEDIATE");
    auto letting_go = std::async(std::launch::async, [&other] {
        std::this_thread::sleep_for(6500ms);
        other.execute_script("COMMIT");
    });
    // A plain write gives up with "database is locked" after the busy timeout; the record
    // tries again and lands once the lock goes.
    run(db.record([](Connection& c) { c.execute("INSERT INTO outcome VALUES ('kept')"); }));
    letting_go.get();
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_all<std::string>("SELECT what FROM outcome"); })),
              std::vector<std::string>{"kept"});
}

TEST(DatabasePools, IdleConnectionIsReplacedAfterTheIdleTimeout) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    // A temporary table lives only as long as its connection, so it tells whether the pool
    // handed out the same one.
    const auto same_connection_after = [&](std::chrono::milliseconds idle, std::chrono::milliseconds pause) {
        auto pool = run(Pool::connect({.path = path, .max_connections = 1, .idle_timeout = idle}));
        run(pool.run([](Connection& c) { c.execute("CREATE TEMP TABLE marker (x INTEGER)"); }));
        std::this_thread::sleep_for(pause);
        return run(pool.run([](Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'") == 1;
        }));
    };
    EXPECT_TRUE(same_connection_after(60'000ms, 0ms));
    EXPECT_FALSE(same_connection_after(50ms, 120ms));
}

TEST(DatabasePools, OldConnectionIsClosedInsteadOfReused) {
    TempDir dir;
    auto pool = run(Pool::connect({.path = dir.file("folioark.db"), .max_connections = 1, .max_lifetime = 50ms}));
    run(pool.run([](Connection& c) { c.execute("CREATE TEMP TABLE marker (x INTEGER)"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run(pool.run([](Connection& c) {
                  return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
              })),
              0);
}

// ---- heavy reads ----

// Counts without end: only an interrupt stops it.
constexpr const char* endless_count =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT COUNT(*) FROM n";

// A read of many steps on the reader the pool hands out next (the latest one back): its
// count, or -1 when that connection still had a snapshot open.
std::int64_t long_clean_read(const Database& db) {
    return run(db.read([](Connection& c) {
        const bool open = c.in_transaction();
        const auto n = c.fetch_one<std::int64_t>(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300000) SELECT COUNT(*) FROM n");
        return open ? -1 : n;
    }));
}

// Every reader but one: on P processors, max(P, 2) capped at eight, so that a processor no
// other work wants serves a heavy read; one caller holds half of them.
TEST(DatabaseHeavyReads, EveryReaderButOneAndACallerHalfOfThem) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {9, 8}};
    for (auto [readers, expected] : cases) EXPECT_EQ(Database::heavy_read_permits(readers), expected) << readers;
    for (std::size_t processors : {2, 3, 4, 8, 15}) {
        const auto permits = Database::heavy_read_permits(Database::reader_pool_size(processors));
        EXPECT_EQ(permits, std::min<std::size_t>(std::max<std::size_t>(processors, 2), 8)) << processors;
        EXPECT_GE(permits, 2u) << "two callers' heavy reads run at once on every machine";
    }
    const std::pair<std::uint32_t, std::uint32_t> shares[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}};
    for (auto [permits, share] : shares) EXPECT_EQ(runtime::share_of(permits), share) << permits;
    // The permits a database opens are its row's: the readers but one.
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    EXPECT_EQ(db.heavy_read_capacity(), Database::heavy_read_permits(db.reader().options().max_connections));
    EXPECT_EQ(db.heavy_read_caller_capacity(), runtime::share_of(db.heavy_read_capacity()));
}

TEST(DatabaseHeavyReads, StatementPastTheLimitIsStoppedAndTheConnectionServesOnWithoutIt) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const auto limited = db.with_heavy_read_limit(100ms);
    try {
        run(limited.heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>(endless_count); }));
        FAIL() << "the endless count finished";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.is_time_limit());
        EXPECT_STREQ(e.what(), "The query ran longer than the 100 ms limit for long queries and was stopped; try again later");
    }
    // The connection that was stopped goes back first (the pool reuses the latest); a plain read
    // of many steps runs to its end on it, and an open snapshot was not left behind.
    EXPECT_EQ(long_clean_read(db), 300000);
    EXPECT_EQ(limited.heavy_read_limit(), 100ms);
    EXPECT_EQ(db.heavy_read_limit(), default_heavy_read_limit);
}

// A work limit stops a statement after about as many virtual machine steps, however fast the
// machine, or once its time is up, whichever comes first: what it did is counted, a read within
// it runs whole, and once it ends (or its connection goes back to the pool) nothing stops.
TEST(DatabasePools, AWorkLimitStopsAStatementPastItsStepsOrItsTimeUntilItEnds) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.read([](Connection& c) {
        {
            LimitedWork work(c, {200'000, std::nullopt});
            EXPECT_THROW(c.fetch_one<std::int64_t>(endless_count), DatabaseError);
            EXPECT_TRUE(work.past_limit());
            EXPECT_GE(work.done().steps, 200'000u);
            EXPECT_LE(work.done().steps, 200'000u + 4096u);
        }
        EXPECT_FALSE(c.past_work_limit());
        c.reset_for_reuse();
        {
            // Steps to spare, but a millisecond: the count that never ends stops at its time.
            LimitedWork work(c, {std::nullopt, 1ms});
            EXPECT_THROW(c.fetch_one<std::int64_t>(endless_count), DatabaseError);
            EXPECT_TRUE(work.past_limit());
            EXPECT_GE(work.done().time, 1ms);
        }
        c.reset_for_reuse();
        {
            // Rows each of whose conditions is one long step (a pattern over a 32 KiB text made
            // to nearly match everywhere): the time is seen a few rows past it, not hundreds.
            LimitedWork work(c, {std::nullopt, 1ms});
            auto st = c.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                "SELECT i, replace(hex(zeroblob(16384)), '00', 'a') LIKE '%' || "
                                "replace(hex(zeroblob(127)), '00', 'a') || 'b%' FROM n");
            int rows = 0;
            EXPECT_THROW(
                while (st->step()) ++rows, DatabaseError);
            EXPECT_TRUE(work.past_limit());
            EXPECT_LT(rows, 64);
        }
        c.reset_for_reuse();
        {
            LimitedWork work(c, {50'000'000, 60s});
            EXPECT_EQ(c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                                "FROM n WHERE i < 1000) SELECT i FROM n)"),
                      1000);
            EXPECT_FALSE(work.past_limit());
            EXPECT_GT(work.done().steps, 0u);
        }
        // A limit left on a connection is lifted when it goes back to its pool.
        c.limit_work(Connection::WorkLimit{4096, std::nullopt});
        c.reset_for_reuse();
        EXPECT_FALSE(c.past_work_limit());
    }));
    EXPECT_EQ(long_clean_read(db), 300000);
}

TEST(DatabaseHeavyReads, HoldAtMostTheirShareOfReadersAndWaitOnlyUntilTheLimit) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const auto readers = db.reader().options().max_connections;
    const auto share = Database::heavy_read_permits(readers);
    std::latch entered(share);
    std::latch finished(share);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (std::uint32_t i = 0; i < share; ++i) {
        auto hold = db.heavy_read([&entered, released](Connection& c) {
            entered.count_down();
            released.wait();
            return c.fetch_one<std::int64_t>("SELECT 1");
        });
        runtime::spawn(testing::test_runtime().executor(), [](runtime::Task<std::int64_t> t, std::latch& done) -> runtime::Task<void> {
            co_await std::move(t);
            done.count_down();
        }(std::move(hold), finished), "held heavy read");
    }
    entered.wait();
    // Every heavy permit is taken: plain reads still find a reader, another heavy read waits
    // in line and gives up at its limit.
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 2"); })), 2);
    try {
        run(db.with_heavy_read_limit(200ms).heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 3"); }));
        FAIL() << "a heavy read ran beyond its share";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.is_time_limit());
        EXPECT_STREQ(e.what(),
                     "The server is busy with other long queries and could not start this one within 200 ms; try again later");
    }
    EXPECT_EQ(db.heavy_reads_waiting(), 0u);
    release.set_value();
    finished.wait();
    EXPECT_EQ(run(db.heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 4"); })), 4);
}

// A route's heavy read: its reads stop when the client goes, and its connection comes back clean.
TEST(DatabaseHeavyReads, ReadsOfARouteStopWhenTheClientGoesAndTheirConnectionComesBackClean) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const runtime::CancellationToken gone;
    const Database scoped = run(db.within_heavy_read(gone));
    EXPECT_EQ(db.heavy_reads_running(), 1u);
    std::latch reading(1);
    auto endless = std::async(std::launch::async, [&] {
        return error_of([&] {
            run(scoped.read([&reading](Connection& c) {
                auto snapshot = c.begin(TransactionMode::Deferred);
                reading.count_down();
                return c.fetch_one<std::int64_t>(endless_count);
            }));
        });
    });
    reading.wait();
    gone.cancel();
    EXPECT_EQ(endless.get(), "The client has gone; its query was stopped");
    // Back in the pool, with no snapshot left open and no stop left set on it.
    EXPECT_EQ(db.reader().idle_connections(), db.reader().open_connections());
    EXPECT_EQ(long_clean_read(db), 300000);
    // Every later read of the abandoned request is refused before it takes a connection.
    EXPECT_EQ(error_of([&] { run(scoped.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 1"); })); }),
              "The client has gone; its query was stopped");
    scoped.finish_heavy_read();
    EXPECT_EQ(db.heavy_reads_running(), 0u);
}

TEST(DatabaseHeavyReads, ARoutesReadsShareOneTimeLimitThatEndsWithIt) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const Database scoped = run(db.with_heavy_read_limit(100ms).within_heavy_read(runtime::CancellationToken()));
    // heavy_read on the route's handle is one of its reads: it takes no second permit.
    EXPECT_EQ(run(scoped.heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 5"); })), 5);
    EXPECT_EQ(db.heavy_reads_running(), 1u);
    EXPECT_EQ(error_of([&] { run(scoped.read([](Connection& c) { return c.fetch_one<std::int64_t>(endless_count); })); }),
              "The query ran longer than the 100 ms limit for long queries and was stopped; try again later");
    // Once the route is done (its handler has returned), the limit and the permit are gone.
    scoped.finish_heavy_read();
    EXPECT_EQ(db.heavy_reads_running(), 0u);
    EXPECT_EQ(run(scoped.read([](Connection& c) {
                  return c.fetch_one<std::int64_t>(
                      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000000) SELECT COUNT(*) FROM n");
              })),
              3000000);
}

// The pages of an answer read while it is sent: once the route's heavy read has ended, each
// heavy read on its handle waits for a permit of its own and gives it back when done, and still
// stops when the client goes.
TEST(DatabaseHeavyReads, AfterARoutesHeavyReadEachHeavyReadOnItsHandleTakesAPermitOfItsOwn) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    const runtime::CancellationToken gone;
    const Database scoped = run(db.within_heavy_read(gone));
    scoped.finish_heavy_read();
    EXPECT_EQ(db.heavy_reads_running(), 0u);
    EXPECT_EQ(run(scoped.heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 6"); })), 6);
    EXPECT_EQ(db.heavy_reads_running(), 0u) << "the page gave its permit back";

    std::vector<Database> holding;
    for (std::uint32_t i = 0; i < Database::heavy_read_permits(db.reader().options().max_connections); ++i)
        holding.push_back(run(db.within_heavy_read(runtime::CancellationToken())));
    auto page = std::async(std::launch::async, [&] {
        return run(scoped.heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 7"); }));
    });
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return db.heavy_reads_waiting() == 1; }));
    holding.back().finish_heavy_read();
    EXPECT_EQ(page.get(), 7);
    holding.pop_back();

    holding.push_back(run(db.within_heavy_read(runtime::CancellationToken())));
    auto abandoned = std::async(std::launch::async, [&] {
        return error_of([&] { run(scoped.heavy_read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT 8"); })); });
    });
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return db.heavy_reads_waiting() == 1; }));
    gone.cancel();
    EXPECT_EQ(abandoned.get(), "The client has gone; its query was stopped");
    EXPECT_EQ(db.heavy_reads_waiting(), 0u);
    for (const auto& h : holding) h.finish_heavy_read();
    EXPECT_EQ(db.heavy_reads_running(), 0u);
}

TEST(DatabaseHeavyReads, ARouteWaitingForAPermitLeavesTheQueueWhenItsClientGoes) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    std::vector<Database> holding;
    for (std::uint32_t i = 0; i < Database::heavy_read_permits(db.reader().options().max_connections); ++i)
        holding.push_back(run(db.within_heavy_read(runtime::CancellationToken())));
    const runtime::CancellationToken gone;
    auto waiting = std::async(std::launch::async, [&] { return error_of([&] { run(db.within_heavy_read(gone)); }); });
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return db.heavy_reads_waiting() != 0; }));
    ASSERT_EQ(db.heavy_reads_waiting(), 1u);
    gone.cancel();
    EXPECT_EQ(waiting.get(), "The client has gone; its query was stopped");
    EXPECT_EQ(db.heavy_reads_waiting(), 0u);
    for (const auto& h : holding) h.finish_heavy_read();
    EXPECT_EQ(db.heavy_reads_running(), 0u);
}

// ---- row decoding ----

struct ItemRow {
    std::int64_t id;
    std::string name;
    std::optional<double> score;
    Shade shade;
    static ItemRow from_row(const Row& r) {
        return {r.get<std::int64_t>("id"), r.get<std::string>("name"), r.get<std::optional<double>>("score"),
                r.get<Shade>("shade")};
    }
};

class RowDecoding : public ::testing::Test {
protected:
    void SetUp() override {
        conn = std::make_unique<Connection>(ConnectionOptions{dir.file("folioark.db")});
        conn->execute_script(
            "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, score REAL, shade TEXT);"
            "INSERT INTO item VALUES (1, 'one', 2.5, 'LIGHT'), (2, 'two', NULL, 'DARK');");
    }
    TempDir dir;
    std::unique_ptr<Connection> conn;
};

TEST_F(RowDecoding, RecordsTuplesAndScalarsRoundTrip) {
    auto rows = conn->fetch_all<ItemRow>("SELECT * FROM item ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "one");
    EXPECT_EQ(rows[0].score, 2.5);
    EXPECT_EQ(rows[0].shade, Shade::Light);
    EXPECT_EQ(rows[1].score, std::nullopt);
    EXPECT_EQ(rows[1].shade, Shade::Dark);
    auto pairs = conn->fetch_all<std::tuple<std::int64_t, std::string>>("SELECT id, name FROM item WHERE id > ?", 1);
    EXPECT_EQ(pairs, (std::vector<std::tuple<std::int64_t, std::string>>{{2, "two"}}));
    conn->execute("INSERT INTO item (id, name, score, shade) VALUES (?, ?, ?, ?)", 3, std::string("three"), std::nullopt,
                  Shade::Dark);
    EXPECT_EQ(conn->fetch_one<Shade>("SELECT shade FROM item WHERE id = ?", 3), Shade::Dark);
    EXPECT_EQ(conn->fetch_optional<std::string>("SELECT name FROM item WHERE id = ?", 99), std::nullopt);
}

TEST_F(RowDecoding, FailuresNameTheColumn) {
    conn->execute_script("INSERT INTO item VALUES (3, 'three', 1.0, 'Light'), (4, NULL, 1.0, 'DARK');");
    struct Case {
        const char* why;
        std::function<void()> fn;
        std::string message;
    };
    const Case cases[] = {
        {"enum text in the wrong case", [&] { conn->fetch_one<ItemRow>("SELECT * FROM item WHERE id = 3"); },
         "error occurred while decoding column \"shade\": invalid value \"Light\" for enum Shade"},
        {"NULL into a required field", [&] { conn->fetch_one<ItemRow>("SELECT * FROM item WHERE id = 4"); },
         "error occurred while decoding column \"name\": unexpected null; decode as an optional value"},
        {"integer where text is expected", [&] { conn->fetch_one<ItemRow>("SELECT id, 5 AS name, score, shade FROM item WHERE id = 1"); },
         "error occurred while decoding column \"name\": mismatched types: expected TEXT, found INTEGER"},
        {"text where an integer is expected", [&] { conn->fetch_one<std::int64_t>("SELECT name FROM item WHERE id = 1"); },
         "error occurred while decoding column \"name\": mismatched types: expected INTEGER, found TEXT"},
        {"column the query does not return", [&] { conn->fetch_one<ItemRow>("SELECT id, name FROM item WHERE id = 1"); },
         "no column found for name: score"},
        {"integer too wide for the field", [&] { conn->fetch_one<std::int32_t>("SELECT 4294967296"); },
         "error occurred while decoding column \"4294967296\": integer 4294967296 out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.fn), c.message) << c.why;
}

TEST_F(RowDecoding, EnumErrorQuotesControlCharactersAndQuotes) {
    conn->execute("INSERT INTO item VALUES (6, 'x', NULL, ?)", std::string(" D\"A\\RK\n"));
    EXPECT_EQ(error_of([&] { conn->fetch_one<Shade>("SELECT shade FROM item WHERE id = 6"); }),
              "error occurred while decoding column \"shade\": invalid value \" D\\\"A\\\\RK\\n\" for enum Shade");
}

TEST_F(RowDecoding, FetchOneWithoutRowIsRowNotFound) {
    try {
        conn->fetch_one<ItemRow>("SELECT * FROM item WHERE id = ?", 42);
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.is_row_not_found());
    }
}

TEST_F(RowDecoding, SameStatementNestedInItsOwnLoopRunsIndependently) {
    std::vector<std::string> seen;
    const char* sql = "SELECT id, name FROM item WHERE id >= ? ORDER BY id";
    conn->for_each_row(sql, [&](const Row& outer) {
        const auto id = outer.get<std::int64_t>(0);
        for (auto& [inner_id, name] : conn->fetch_all<std::tuple<std::int64_t, std::string>>(sql, id)) {
            seen.push_back(std::to_string(id) + ":" + name);
        }
    }, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "1:two", "2:two"}));
    // Statements are reset between uses: the cached one starts again from the first row.
    EXPECT_EQ(conn->fetch_one<std::string>("SELECT name FROM item ORDER BY id"), "one");
    EXPECT_EQ(conn->fetch_one<std::string>("SELECT name FROM item ORDER BY id"), "one");
}

TEST_F(RowDecoding, CachedStatementReadsTheColumnNamesOfANewSchema) {
    struct Named {
        std::int64_t id;
        std::string label;
        static Named from_row(const Row& r) { return {r.get<std::int64_t>("id"), r.get<std::string>("label")}; }
    };
    const char* sql = "SELECT * FROM item WHERE id = 1";
    EXPECT_EQ(conn->fetch_one<ItemRow>(sql).name, "one");
    // Another connection renames the column; the cached statement is re-prepared by SQLite.
    Connection other(ConnectionOptions{dir.file("folioark.db")});
    other.execute("ALTER TABLE item RENAME COLUMN name TO label");
    EXPECT_EQ(conn->fetch_one<Named>(sql).label, "one");
    EXPECT_EQ(error_of([&] { conn->fetch_one<ItemRow>(sql); }), "no column found for name: name");
}

TEST_F(RowDecoding, TwoStatementsInOneTextAreRefused) {
    EXPECT_THROW(conn->execute("DELETE FROM item; DELETE FROM item"), DatabaseError);
    EXPECT_EQ(conn->fetch_one<std::int64_t>("SELECT COUNT(*) FROM item"), 2);
}

TEST_F(RowDecoding, ScriptRunsTriggerBodiesWithSemicolons) {
    conn->execute_script(R"sql(
        -- a comment; with a semicolon
        CREATE TABLE log (msg TEXT);
        CREATE TRIGGER item_ai AFTER INSERT ON item BEGIN
            INSERT INTO log (msg) VALUES ('a;' || new.name);
            INSERT INTO log (msg) VALUES ('b');
        END;
        INSERT INTO item (id, name, shade) VALUES (10, 'ten', 'DARK');
    )sql");
    EXPECT_EQ(conn->fetch_all<std::string>("SELECT msg FROM log ORDER BY rowid"), (std::vector<std::string>{"a;ten", "b"}));
}

// ---- lock waits between processes ----

TEST(DatabaseBusy, WriterWaitsForAnotherProcessToCommit) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    auto db = run(Database::connect(path));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); }));
    testing::LockHolder holder(dir, path, "INSERT INTO t (x) VALUES (100);");
    std::thread release([&] {
        std::this_thread::sleep_for(500ms);
        holder.finish("COMMIT;\n");
    });
    // Both rows present means our transaction began only after the other one committed.
    run(db.transaction([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (1)"); }));
    release.join();
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_all<std::int64_t>("SELECT x FROM t ORDER BY x"); })),
              (std::vector<std::int64_t>{1, 100}));
}

TEST(DatabaseBusy, WriterGivesUpAfterTheBusyTimeout) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    auto db = run(Database::connect(path));
    run(db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); }));
    testing::LockHolder holder(dir, path, "INSERT INTO t (x) VALUES (100);");
    try {
        run(db.transaction([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (1)"); }));
        FAIL() << "wrote while another process held the lock";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.sqlite_code(), 5) << e.what();  // SQLITE_BUSY
    }
    holder.finish("ROLLBACK;\n");
    EXPECT_EQ(run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"); })), 0);
}

// A catalogue that cannot grow: SQLite's own "database or disk is full" (here its page limit,
// which SQLite answers exactly as it answers a full disk) is the no-space failure the API
// answers 507, and the writer remembers it until a write that changes rows goes through.
TEST(FullCatalogue, AWriteThatCannotGrowTheFileIsANoSpaceFailureUntilOneGoesThrough) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.write([](Connection& c) { c.execute_script("CREATE TABLE t (b BLOB)"); }));
    const auto pages = run(db.read([](Connection& c) { return c.fetch_one<std::int64_t>("PRAGMA page_count"); }));
    // The writer's one connection: no page beyond those the file has.
    run(db.write([pages](Connection& c) { c.fetch_one<std::int64_t>("PRAGMA max_page_count = " + std::to_string(pages)); }));
    EXPECT_FALSE(db.writer().out_of_space());

    std::optional<DatabaseError> failure;
    try {
        run(db.transaction([](Connection& c) { c.execute("INSERT INTO t VALUES (zeroblob(1000000))"); }));
    } catch (const DatabaseError& e) {
        failure = e;
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is_full()) << failure->what();
    const ApiError api(*failure);
    EXPECT_TRUE(api.is_no_space());
    EXPECT_EQ(api.text().rfind(std::string(catalogue_no_space_text) + " (", 0), 0u) << api.text();
    EXPECT_TRUE(db.writer().out_of_space());
    // A write that changes nothing (a read on the writer) says nothing about the space.
    run(db.write([](Connection& c) { c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"); }));
    EXPECT_TRUE(db.writer().out_of_space());

    run(db.write([](Connection& c) { c.fetch_one<std::int64_t>("PRAGMA max_page_count = 1000000"); }));
    run(db.write([](Connection& c) { c.execute("INSERT INTO t VALUES (x'00')"); }));
    EXPECT_FALSE(db.writer().out_of_space());
    // Any other failure is none of it.
    EXPECT_FALSE(DatabaseError("no such table: x", 1).is_full());
}

// A write the catalogue refuses for what it is (its file read-only, its disk full or failing) is
// noted as the writer's trouble, with what SQLite said, until a write that changes rows goes
// through or the disk is found writable again; a refused statement is no trouble.
TEST(WriteTrouble, AWriteTheFileRefusesIsNotedUntilTheCatalogueTakesWritesAgain) {
    TempDir dir;
    auto db = run(Database::connect(dir.file("folioark.db")));
    run(db.write([](Connection& c) { c.execute_script("CREATE TABLE t (x INTEGER UNIQUE)"); }));
    run(db.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); }));
    EXPECT_THROW(run(db.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); })), DatabaseError);
    EXPECT_FALSE(db.writer().write_trouble()) << "a constraint is no trouble of the catalogue";

    // SQLite's own refusal of a write to a read-only database.
    run(db.write([](Connection& c) { c.execute("PRAGMA query_only = 1"); }));
    EXPECT_THROW(run(db.write([](Connection& c) { c.execute("INSERT INTO t VALUES (2)"); })), DatabaseError);
    auto trouble = db.writer().write_trouble();
    ASSERT_TRUE(trouble);
    EXPECT_EQ(trouble->kind, WriteTrouble::ReadOnly);
    EXPECT_NE(trouble->said.find("readonly database"), std::string::npos) << trouble->said;
    EXPECT_FALSE(db.writer().out_of_space());
    // A write that changes nothing says nothing of it.
    run(db.write([](Connection& c) { c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"); }));
    EXPECT_TRUE(db.writer().write_trouble());
    run(db.write([](Connection& c) { c.execute("PRAGMA query_only = 0"); }));
    run(db.write([](Connection& c) { c.execute("INSERT INTO t VALUES (3)"); }));
    EXPECT_FALSE(db.writer().write_trouble());

    // Noted again, and cleared this time by the disk and the file, asked while no write came.
    run(db.write([](Connection& c) { c.execute("PRAGMA query_only = 1"); }));
    EXPECT_THROW(run(db.write([](Connection& c) { c.execute("INSERT INTO t VALUES (4)"); })), DatabaseError);
    EXPECT_TRUE(db.writer().write_trouble());
    EXPECT_FALSE(db.writer().recheck_writes());
}

TEST(WriteTrouble, WhatAFailedWriteSaysOfTheCatalogue) {
    struct Case {
        int code;
        int error_number;
        WriteTrouble trouble;
    };
    const Case cases[] = {
        {13, 0, WriteTrouble::Full},        // SQLITE_FULL
        {10, ENOSPC, WriteTrouble::Full},   // an I/O error for want of room
        {10, EDQUOT, WriteTrouble::Full},
        {8, 0, WriteTrouble::ReadOnly},     // SQLITE_READONLY
        {10, EROFS, WriteTrouble::ReadOnly},
        {10, EACCES, WriteTrouble::ReadOnly},
        {10, EIO, WriteTrouble::Failing},
        {10, 0, WriteTrouble::Failing},
        {14, 0, WriteTrouble::Failing},     // SQLITE_CANTOPEN: a journal that cannot be made
        {11, 0, WriteTrouble::None},        // damage is noted as such
        {19, 0, WriteTrouble::None},        // a constraint
        {5, 0, WriteTrouble::None},         // a busy file
    };
    for (const auto& c : cases) EXPECT_EQ(write_trouble_of(c.code, c.error_number), c.trouble) << c.code << " " << c.error_number;
}

}  // namespace
}  // namespace folioark::core::db
