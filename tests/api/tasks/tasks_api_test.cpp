// The task API over real HTTP (curl) against the assembled application: the catalogue, the
// start, cancel and latest-runs routes, and a type's cron schedule, with their access rules.

#include "../router/app_fixture.hpp"

#include "service/tasks/cron_scheduler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;

class TasksApi : public ::testing::Test {
protected:
    void SetUp() override {
        admin = app.token_for(app.add_user("admin", {"permission_admin"}), "admin");
        manager_id = app.add_user("manager", {"permission_access_task_manager"});
        manager = app.token_for(manager_id, "manager");
        reader = app.token_for(app.add_user("reader", {}), "reader");
    }

    struct Answer {
        int status = 0;
        nlohmann::json body;
    };
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        const auto text = out.substr(0, nl);
        if (!text.empty()) a.body = nlohmann::json::parse(text, nullptr, false);
        return a;
    }
    nlohmann::json history(const std::string& id) {
        for (int i = 0; i < 300; ++i) {
            const auto latest = call("GET", "/api/v1/tasks/last", admin);
            for (const auto& t : latest.body["tasks"]) {
                if (t["id"] == id) return t;
            }
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }

    std::shared_ptr<service::tasks::CronScheduler> cron;
    // The cron scheduler a server holds, its loops on the server's own runtime.
    AppFixture app{"*", 4000, true, {}, std::nullopt, [this](AppState& s) {
                       cron = service::tasks::CronScheduler::create(*s.task_services, s.task_executor,
                                                                    app.runtime().executor());
                       s.cron_scheduler = cron;
                   }};
    std::string admin, manager, reader;
    std::int64_t manager_id = 0;
};

TEST_F(TasksApi, CatalogueListsNineTypesWithTheirSchedules) {
    const auto list = call("GET", "/api/v1/tasks", manager);
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body.size(), 9u);
    EXPECT_EQ(list.body[0]["taskType"], "SYNC_LIBRARY_FILES");
    EXPECT_EQ(list.body[2]["taskType"], "REFRESH_METADATA_MANUAL");
    EXPECT_EQ(list.body[2]["hidden"], true);
    EXPECT_EQ(list.body[2]["cronSupported"], false);
    for (const auto& t : list.body) {
        EXPECT_EQ(t["name"], t["label"]);
        // The orphan collection alone runs on its own, daily, from the catalogue's first start.
        if (t["taskType"] == "ORPHAN_GC") {
            EXPECT_EQ(t["cronConfig"]["cronExpression"], "0 0 2 * * *");
            EXPECT_EQ(t["cronConfig"]["enabled"], true);
        } else {
            EXPECT_TRUE(t["cronConfig"].is_null()) << t["taskType"];
        }
    }
    EXPECT_EQ(call("GET", "/api/v1/tasks", reader).status, 403);
    EXPECT_EQ(call("GET", "/api/v1/tasks", "").status, 401);
}

TEST_F(TasksApi, StartRunsATaskAndTheLatestRunShowsIt) {
    auto started = call("POST", "/api/v1/tasks/start", manager, R"({"taskType":"CLEANUP_TEMP_METADATA","options":{"b":[1, 2]},"x":1})");
    ASSERT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(started.body["status"], "ACCEPTED");
    EXPECT_EQ(started.body["taskType"], "CLEANUP_TEMP_METADATA");
    const auto row = history(started.body["taskId"]);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["status"], "COMPLETED");
    EXPECT_EQ(row["message"], "Cleaned up 0 metadata jobs");
    EXPECT_EQ(row["userId"], manager_id);
    EXPECT_EQ(row["taskOptions"], "{\"b\":[1,2]}");  // compact text, sent as a string
    EXPECT_TRUE(row["errorDetails"].is_null());
    const auto latest = call("GET", "/api/v1/tasks/last", admin);
    EXPECT_EQ(latest.body["tasks"], latest.body["taskHistories"]);

    // Unknown names are 400 before the right is looked at, even for a reader.
    for (const auto* token : {&manager, &reader}) {
        auto bad = call("POST", "/api/v1/tasks/start", *token, R"({"taskType":"orphan_gc"})");
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body["message"], "Unknown task type: orphan_gc");
    }
    EXPECT_EQ(call("POST", "/api/v1/tasks/start", reader, R"({"taskType":"ORPHAN_GC"})").status, 403);
    // A body without its task type is refused as a body of the wrong shape, never as a failure.
    EXPECT_EQ(call("POST", "/api/v1/tasks/start", manager, R"({"options":{}})").status, 422);
}

TEST_F(TasksApi, BusyTypeIsRefusedAndCancelEndsIt) {
    // Recommendations over many featureless books keep the task busy for a moment.
    app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'L', 'book')");
    app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b')");
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
             "INSERT INTO book (library_id, library_path_id) SELECT 1, 1 FROM n");
    const auto first = call("POST", "/api/v1/tasks/start", admin, R"({"taskType":"UPDATE_BOOK_RECOMMENDATIONS"})");
    ASSERT_EQ(first.status, 202);
    const auto second = call("POST", "/api/v1/tasks/start", admin, R"({"taskType":"UPDATE_BOOK_RECOMMENDATIONS"})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["message"], "Task type UPDATE_BOOK_RECOMMENDATIONS is already running");

    const std::string id = first.body["taskId"];
    EXPECT_EQ(call("DELETE", "/api/v1/tasks/" + id + "/cancel", reader).status, 403);
    const auto cancelled = call("DELETE", "/api/v1/tasks/" + id + "/cancel", manager);
    ASSERT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, nlohmann::json::parse(R"({"taskId":")" + id + R"(","cancelled":true,"message":"Task cancelled"})"));
    const auto again = call("DELETE", "/api/v1/tasks/" + id + "/cancel", manager);
    EXPECT_EQ(again.body["cancelled"], false);
    EXPECT_EQ(again.body["message"], "Task not found or already completed");
    const auto row = history(id);
    EXPECT_EQ(row["status"], "CANCELLED");
    EXPECT_EQ(row["message"], "Task cancelled by user");
    // The type is free again at once.
    EXPECT_EQ(call("POST", "/api/v1/tasks/start", admin, R"({"taskType":"UPDATE_BOOK_RECOMMENDATIONS"})").status, 202);
}

TEST_F(TasksApi, CronScheduleIsCheckedAndStored) {
    auto created = call("PATCH", "/api/v1/tasks/CLEANUP_DELETED_BOOKS/cron", manager, "{}");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body["cronExpression"], "0 0 2 * * *");
    EXPECT_EQ(created.body["enabled"], false);
    EXPECT_EQ(created.body["taskType"], "CLEANUP_DELETED_BOOKS");
    EXPECT_FALSE(created.body.contains("createdBy"));
    // The orphan collection's schedule is there from the start: an empty change keeps it.
    const auto kept = call("PATCH", "/api/v1/tasks/ORPHAN_GC/cron", manager, "{}");
    EXPECT_EQ(kept.body["cronExpression"], "0 0 2 * * *");
    EXPECT_EQ(kept.body["enabled"], true);

    auto changed = call("PATCH", "/api/v1/tasks/CLEANUP_DELETED_BOOKS/cron", admin, R"({"cronExpression":" */2  * * * * * ","enabled":true})");
    ASSERT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body["cronExpression"], " */2  * * * * * ");  // stored as received
    EXPECT_EQ(changed.body["enabled"], true);
    EXPECT_EQ(changed.body["id"], created.body["id"]);

    struct Bad {
        const char* path;
        const char* body;
        const char* message;
    };
    const Bad bad[] = {
        {"/api/v1/tasks/orphan_gc/cron", "{}", "Unknown task type: orphan_gc"},
        {"/api/v1/tasks/CLEAR_PDF_CACHE/cron", "{}", "Task type CLEAR_PDF_CACHE does not support cron scheduling"},
        {"/api/v1/tasks/REFRESH_METADATA_MANUAL/cron", "{}", "Task type REFRESH_METADATA_MANUAL does not support cron scheduling"},
        {"/api/v1/tasks/ORPHAN_GC/cron", R"({"cronExpression":""})", "Invalid cron expression: expected 6 fields, got 0"},
        {"/api/v1/tasks/ORPHAN_GC/cron", R"({"cronExpression":"0 0 2 * *"})", "Invalid cron expression: expected 6 fields, got 5"},
        {"/api/v1/tasks/ORPHAN_GC/cron", R"({"cronExpression":"0 0 25 * * *"})",
         "Invalid cron expression: hour: value 25 out of range 0-23"},
    };
    for (const auto& b : bad) {
        const auto answer = call("PATCH", b.path, manager, b.body);
        EXPECT_EQ(answer.status, 400) << b.path << " " << b.body;
        EXPECT_EQ(answer.body["message"], b.message);
    }
    EXPECT_EQ(call("PATCH", "/api/v1/tasks/ORPHAN_GC/cron", reader, "{}").status, 403);

    const auto list = call("GET", "/api/v1/tasks", manager);
    EXPECT_EQ(list.body[3]["cronConfig"]["cronExpression"], " */2  * * * * * ");
}

// A server's start runs the stored schedules: the orphan collection's is there from the first.
TEST_F(TasksApi, TheStartSchedulesTheDailyOrphanCollection) {
    app.runtime().block_on(cron->start());
    EXPECT_EQ(cron->scheduled(core::models::enums::TaskType::OrphanGc), "0 0 2 * * *");
}

// A schedule changed through the API takes effect at once: its loop starts, is replaced or
// stops without a restart of the server.
TEST_F(TasksApi, CronChangeReplacesTheLoopWhileTheServerRuns) {
    using core::models::enums::TaskType;
    auto every_second = call("PATCH", "/api/v1/tasks/ORPHAN_GC/cron", admin, R"({"cronExpression":"* * * * * *","enabled":true})");
    ASSERT_EQ(every_second.status, 200) << every_second.body;
    EXPECT_EQ(cron->scheduled(TaskType::OrphanGc), "* * * * * *");
    // The new loop submits the task at its next second; bounded wait for its row.
    const auto runs = [&] {
        return app.runtime().block_on(app.db().read([](core::db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT (SELECT COUNT(*) FROM tasks WHERE type = 'ORPHAN_GC') + "
                                             "(SELECT COUNT(*) FROM task_history WHERE type = 'ORPHAN_GC')");
        }));
    };
    bool ran = false;
    for (int i = 0; i < 600 && !ran; ++i) {
        ran = runs() > 0;
        if (!ran) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ran);

    ASSERT_EQ(call("PATCH", "/api/v1/tasks/ORPHAN_GC/cron", admin, R"({"cronExpression":"0 30 3 * * *"})").status, 200);
    EXPECT_EQ(cron->scheduled(TaskType::OrphanGc), "0 30 3 * * *");
    ASSERT_EQ(call("PATCH", "/api/v1/tasks/ORPHAN_GC/cron", admin, R"({"enabled":false})").status, 200);
    EXPECT_EQ(cron->scheduled(TaskType::OrphanGc), std::nullopt);
    // A disabled row started again keeps its stored expression.
    ASSERT_EQ(call("PATCH", "/api/v1/tasks/ORPHAN_GC/cron", admin, R"({"enabled":true})").status, 200);
    EXPECT_EQ(cron->scheduled(TaskType::OrphanGc), "0 30 3 * * *");
    // An expression that does not read (a row stored by an older version) leaves the loop as it was.
    EXPECT_EQ(cron->schedule(TaskType::OrphanGc, "0 0 25 * * *"), "Invalid cron expression: hour: value 25 out of range 0-23");
    EXPECT_EQ(cron->scheduled(TaskType::OrphanGc), "0 30 3 * * *");
}

}  // namespace
}  // namespace folioark::api::testing
