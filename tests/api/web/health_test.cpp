// The health probes as served: the report, readiness with a removed catalogue file, library
// health with an unreachable object store, the last library sync, and the data directory
// kept from anonymous callers.

#include "service/health/library_health.hpp"
#include "served.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace folioark::api::testing {
namespace {

TEST(HealthServed, ProbesAnswerAtTheTopLevelAndUnderApiV1) {
    AppFixture app;
    for (const std::string prefix : {"", "/api/v1"}) {
        EXPECT_EQ(call(app, "GET", prefix + "/health/live").text, R"({"status":"UP"})") << prefix;
        EXPECT_EQ(call(app, "GET", prefix + "/health/startup").text, R"({"status":"UP"})") << prefix;
        const auto ready = call(app, "GET", prefix + "/health/ready");
        EXPECT_EQ(ready.status, 200);
        EXPECT_EQ(ready.text, R"({"checks":{"database":"UP","cache":"UP"},"status":"UP"})");
        const auto report = call(app, "GET", prefix + "/healthcheck");
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(report.body["status"], "UP");
        EXPECT_EQ(report.body["version"], "0.1.0");
        EXPECT_EQ(report.body["database"]["status"], "UP");
        EXPECT_EQ(report.body["database"]["writerPool"]["max"], 1);
        EXPECT_EQ(report.body["cache"]["status"], "UP");
        EXPECT_GT(report.body["cache"]["totalBytes"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(report.body["libraries"], nlohmann::json::object());
        ASSERT_TRUE(report.body.contains("lastScan"));
        EXPECT_TRUE(report.body["lastScan"].is_null());
        // Keys in their order.
        EXPECT_EQ(report.text.rfind("{\"status\":", 0), 0u);
        EXPECT_LT(report.text.find("\"uptimeSeconds\""), report.text.find("\"database\""));
    }
}

TEST(HealthServed, DataDirectoryIsShownToAdministratorsOnly) {
    AppFixture app([](AppState& s) {
        s.config.app.path_config = "/srv/private/folioark-data";
        s.config.storage.cache_dir = "/srv/private/folioark-cache";
    });
    const auto admin = app.token_for(app.add_user("admin", {"permission_admin"}), "admin");
    const auto reader = app.token_for(app.add_user("reader", {}), "reader");
    for (const auto& token : {std::string(), reader}) {
        const auto a = call(app, "GET", "/healthcheck", token);
        EXPECT_FALSE(a.body["disk"].contains("dataDir"));
        EXPECT_FALSE(a.body["cache"].contains("dir"));
        EXPECT_EQ(a.text.find("/srv/private"), std::string::npos);
        // A directory that does not exist gives zero sizes.
        EXPECT_EQ(a.body["disk"]["totalBytes"], 0);
    }
    const auto a = call(app, "GET", "/healthcheck", admin);
    EXPECT_EQ(a.body["disk"]["dataDir"], "/srv/private/folioark-data");
    EXPECT_EQ(a.body["cache"]["dir"], "/srv/private/folioark-cache");
}

TEST(HealthServed, DiskFiguresComeFromTheDataDirectory) {
    AppFixture app([](AppState& s) { s.config.app.path_config = std::filesystem::temp_directory_path().string(); });
    const auto a = call(app, "GET", "/healthcheck");
    EXPECT_GT(a.body["disk"]["totalBytes"].get<std::uint64_t>(), 0u);
    EXPECT_LE(a.body["disk"]["freeBytes"].get<std::uint64_t>(), a.body["disk"]["totalBytes"].get<std::uint64_t>());
}

TEST(HealthServed, RemovedCatalogueFileIsDown) {
    AppFixture app;
    std::filesystem::remove(app.dir() / "folioark.db");
    const auto ready = call(app, "GET", "/health/ready");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.text, R"({"checks":{"database":"DOWN","cache":"UP"},"status":"DOWN"})");
    const auto report = call(app, "GET", "/api/v1/healthcheck");
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.body["status"], "DOWN");
    EXPECT_EQ(report.body["database"]["status"], "DOWN");
    EXPECT_EQ(call(app, "GET", "/health/live").status, 200);
    EXPECT_EQ(call(app, "GET", "/health/startup").status, 200);
}

TEST(HealthServed, UnreachableObjectStoreMarksEveryLibraryUnhealthy) {
    service::health::reset_probe_cache();
    TempDir cache;
    AppFixture app([&cache](AppState& s) {
        core::blob::StoreSettings settings;
        settings.backend = "spaces";
        // A loopback port nothing listens on: the connection is refused at once.
        settings.endpoint = "http://127.0.0.1:9";
        settings.bucket = "books";
        settings.key = "key";
        settings.secret = "secret";
        settings.cache_dir = cache.path();
        settings.retry_max = 0;
        settings.retry_initial_backoff = std::chrono::milliseconds(1);
        s.blob = core::blob::open_spaces_store(settings, cache.path());
    });
    app.exec("INSERT INTO library (id, name, icon) VALUES (3, 'Three', 'book'), (12, 'Twelve', 'book')");
    const auto a = call(app, "GET", "/healthcheck");
    // The server is not "UP" while its libraries cannot be used; the database itself is.
    EXPECT_EQ(a.body["status"], "DOWN");
    EXPECT_EQ(a.body["database"]["status"], "UP");
    EXPECT_EQ(a.body["libraries"], nlohmann::json::parse(
                                       R"({"3":{"healthy":false,"problem":"unreachable"},"12":{"healthy":false,"problem":"unreachable"}})"));
    service::health::reset_probe_cache();
}

TEST(HealthServed, ReachableLocalStoreAndTheLastCompletedSync) {
    service::health::reset_probe_cache();
    AppFixture app("*", 4000, true);
    app.exec("INSERT INTO library (id, name, icon) VALUES (3, 'Three', 'book')");
    app.exec("INSERT INTO task_history (id, type, status, user_id, completed_at, message) VALUES "
             "('a', 'SYNC_LIBRARY_FILES', 'COMPLETED', 1, '2024-05-01 10:00:00', 'old'), "
             "('b', 'SYNC_LIBRARY_FILES', 'COMPLETED', 1, '2024-05-02 10:00:00', NULL), "
             "('c', 'SYNC_LIBRARY_FILES', 'FAILED', 1, '2024-05-03 10:00:00', 'failed'), "
             "('d', 'ORPHAN_GC', 'COMPLETED', 1, '2024-05-04 10:00:00', 'other')");
    const auto a = call(app, "GET", "/healthcheck");
    EXPECT_EQ(a.body["libraries"], nlohmann::json::parse(R"({"3":{"healthy":true}})"));
    EXPECT_EQ(a.body["lastScan"], nlohmann::json::parse(R"({"completedAt":"2024-05-02 10:00:00","result":""})"));
    service::health::reset_probe_cache();
}

}  // namespace
}  // namespace folioark::api::testing
