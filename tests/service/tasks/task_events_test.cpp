// Task progress through the real STOMP broker: every administrator who subscribed receives
// each event, other users none; and the bookdrop counters' record.

#include "core/db/db_test_support.hpp"
#include "core/repository/task_rows.hpp"
#include "core/repository/user.hpp"
#include "service/tasks/task_events.hpp"
#include "stomp/broker.hpp"
#include "support/condition.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace folioark::service::tasks {
namespace {

namespace core_tasks = service::tasks;
using core::db::testing::run;
using namespace std::chrono_literals;

// Starts each test with a migrated database and a broker of its own, so users, sessions and frames
// from one test can't reach another. The helpers build on each other: user() writes the account,
// connect() looks it up by name and opens a subscribed session, and drain() reads what that
// session was sent.
class TaskEventsTest : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }

    // The flag has three states: true writes a permissions row with 1, false writes one with 0,
    // and nullopt writes no row, so a test can tell "not an administrator" from "no permissions
    // recorded".
    std::int64_t user(const std::string& name, std::optional<bool> admin) {
        return run(db.write([&](core::db::Connection& c) {
            const auto id = core::repository::user::create(c, name, "$2b$04$hash", name, std::nullopt,
                                                           core::models::enums::ProvisioningMethod::Local)
                                .id;
            if (admin) c.execute("INSERT INTO user_permissions (user_id, permission_admin) VALUES (?, ?)", id, *admin ? 1 : 0);
            return id;
        }));
    }
    // The user must already exist, because the session is registered under the id read back from
    // the users table. Registration comes before the subscription, which names the same
    // connection. Every call uses "sub-0", so what tells sessions apart is the connection string,
    // which has to differ within a test.
    stomp::broker::OutboundReceiver connect(const std::string& connection, const std::string& username,
                                            const std::string& destination) {
        const auto id = run(db.read([&](core::db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT id FROM users WHERE username = ?", username);
        }));
        auto receiver = run(broker.register_session(connection, id, username));
        run(broker.subscribe(connection, "sub-0", destination));
        return std::move(*receiver);
    }
    // Takes what is queued at this moment and doesn't wait. An empty result means nothing has
    // arrived yet, so a test has to wait for the sending to finish before it relies on one.
    static std::vector<std::string> drain(stomp::broker::OutboundReceiver& r) {
        std::vector<std::string> out;
        while (auto frame = r.try_receive()) out.push_back(*frame);
        return out;
    }

    // Order matters: the database file lives in this directory, so the directory is declared first
    // and destroyed last.
    core::db::testing::TempDir dir;
    core::db::Database db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
    stomp::broker::StompBroker broker;
};

TEST_F(TaskEventsTest, TaskProgressReachesAdministratorsOnly) {
    user("root", true);
    user("reader", false);
    user("nobody", std::nullopt);  // no permissions row: not an administrator
    auto admin = connect("c1", "root", "/user/queue/task-progress");
    auto reader = connect("c2", "reader", "/queue/task-progress");
    auto stranger = connect("c3", "nobody", "/queue/task-progress");

    // The executor knows nothing of STOMP. It hands each event to this sink, which passes it on
    // through the publisher.
    auto executor = core_tasks::TaskExecutor::create(db, task_progress_sink(stomp::events::EventPublisher(broker, db)));
    const auto id = run(executor->submit(core::models::enums::TaskType::CleanupTempMetadata, 1, std::nullopt,
                                         [](runtime::CancellationToken, core_tasks::TaskContext context) -> runtime::Task<std::string> {
                                             // Awaited before the body returns, so the 50% frame
                                             // takes its place between the start and the end, and
                                             // the frames can be checked by index.
                                             auto report = context.executor->report_progress(context, 50, std::string("half"));
                                             co_await std::move(report);
                                             co_return std::string("Cleaned up 0 metadata jobs");
                                         }));
    // Waits at most 500 x 10 ms = 5 s for the task to leave the register. The short pause after it
    // gives the closing event time to reach the queues.
    for (int i = 0; i < 500 && executor->is_registered(id); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);

    const auto frames = drain(admin);
    // One frame each for the start (0), the report (50) and the end (100). It has to be an ASSERT,
    // since the lines below index into the vector.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(frames[0].find("MESSAGE"), std::string::npos);
    EXPECT_NE(frames[0].find("destination:/user/queue/task-progress"), std::string::npos);
    EXPECT_NE(frames[0].find("\"message\":\"Task started\",\"progress\":0,\"taskStatus\":\"IN_PROGRESS\""), std::string::npos);
    EXPECT_NE(frames[1].find("\"message\":\"half\",\"progress\":50"), std::string::npos);
    EXPECT_NE(frames[2].find("{\"taskId\":\"" + id +
                             "\",\"taskType\":\"CLEANUP_TEMP_METADATA\",\"message\":\"Cleaned up 0 metadata jobs\",\"progress\":100,"
                             "\"taskStatus\":\"COMPLETED\"}"),
              std::string::npos);
    EXPECT_TRUE(drain(reader).empty());
    EXPECT_TRUE(drain(stranger).empty());
}

// The two messages have different audiences. A removal reaches root, who has no mapping to library
// 4, and member, who has one, but not outsider. The bookdrop counters reach root and leave out
// even the library's member.
TEST_F(TaskEventsTest, RemovedBooksGoToTheLibrarysUsersAndBookdropCountersToAdministrators) {
    user("root", true);
    const auto member = user("member", false);
    user("outsider", false);
    run(db.write([&](core::db::Connection& c) {
        c.execute("INSERT INTO library (id, name, icon) VALUES (4, 'L', 'book')");
        c.execute("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 4)", member);
        // The two statuses make the counters differ: the PENDING_REVIEW file counts in both and
        // the DISCARDED one just in the total, giving pending 1 and total 2.
        c.execute("INSERT INTO bookdrop_file (file_path, file_name, status) VALUES ('bookdrop/a.epub', 'a.epub', 'PENDING_REVIEW')");
        c.execute("INSERT INTO bookdrop_file (file_path, file_name, status) VALUES ('bookdrop/b.epub', 'b.epub', 'DISCARDED')");
    }));
    auto root_books = connect("c1", "root", "/queue/books-remove");
    auto member_books = connect("c2", "member", "/queue/books-remove");
    auto outsider_books = connect("c3", "outsider", "/queue/books-remove");
    stomp::events::EventPublisher events(broker, db);
    const auto sync = library_events(events);
    run(sync.books_removed(4, {9, 3}));
    // Told after the sync's step, on the server's lane of live events.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return events.fan_out_load().lanes == 0; }));
    for (auto* r : {&root_books, &member_books}) {
        const auto frames = drain(*r);
        ASSERT_EQ(frames.size(), 1u);
        // The blank line ends a STOMP frame's headers, so this checks that the body starts with
        // the array. The ids keep the order they were given in, 9 before 3.
        EXPECT_NE(frames[0].find("\n\n[9,3]"), std::string::npos) << frames[0];
    }
    EXPECT_TRUE(drain(outsider_books).empty());

    auto root_drop = connect("c4", "root", "/queue/bookdrop-file");
    auto member_drop = connect("c5", "member", "/queue/bookdrop-file");
    // The notifier is a callable whose task is run to its end here. The frames are drained
    // straight after, so they must be queued by the time that task finishes.
    run(bookdrop_notifier(events, db)());
    const auto frames = drain(root_drop);
    ASSERT_EQ(frames.size(), 1u);
    // The match stops at the opening quote of lastUpdatedAt, because the time changes from run to
    // run.
    EXPECT_NE(frames[0].find("{\"pendingCount\":1,\"totalCount\":2,\"lastUpdatedAt\":\""), std::string::npos) << frames[0];
    EXPECT_TRUE(drain(member_drop).empty());
}

}  // namespace
}  // namespace folioark::service::tasks
