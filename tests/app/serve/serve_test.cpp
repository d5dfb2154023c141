// The server's start-up run in this process against a temporary data directory: the order of
// its steps as the log shows it, its refusals, the cache preparation, the bind, a request
// through the router it serves and the stop; and the address policy it hands to the fetches
// an administrator can point somewhere.

#include "app/serve/serve.hpp"
#include "api/setup/exposure.hpp"
#include "core/error/api_error.hpp"
#include "service/auth/remote_login.hpp"
#include "core/db/db_test_support.hpp"
#include "media/log_capture.hpp"
#include "platform/http_client/child_process.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace folioark::app::serve {
namespace {

namespace fs = std::filesystem;
using core::db::testing::run;
using core::db::testing::sqlite3_cli;
using core::db::testing::TempDir;
using media::test::LogCapture;

// ---- setup exposure -----------------------------------------------------------------------

TEST(SetupExposure, OneLineChosenByOidcThenTokenThenWarningWhileNoUserExists) {
    // The four texts are optional so that a row can tell an unset value from a blank one. Both
    // count as missing: the row whose client secret is two spaces and the row whose token is one
    // space each get the warning.
    struct Case {
        std::optional<std::string> issuer, client_id, client_secret, token;
        // Makes a complete OIDC set count as absent. The third row has all three values and still
        // gets the token line, and the last row logs nothing although its OIDC settings are
        // complete.
        bool force_disable;
        bool users_exist;
        std::optional<log::Level> level;  // none: nothing logged
        std::string starts;
    };
    // The rows fix an order of precedence. Complete OIDC settings win whether or not users exist,
    // then a token that is not blank, and the warning comes last and only without users. Two of
    // the three OIDC values are not enough, as the fourth and fifth rows show.
    const std::vector<Case> cases = {
        {"https://idp", "id", "secret", std::nullopt, false, false, log::Level::Info, "First-run setup endpoint disabled"},
        {"https://idp", "id", "secret", std::nullopt, false, true, log::Level::Info, "First-run setup endpoint disabled"},
        {"https://idp", "id", "secret", "tok", true, false, log::Level::Info, "First-run setup endpoint requires"},
        {"https://idp", "id", "  ", std::nullopt, false, false, log::Level::Warn, "SECURITY: the first-run"},
        {std::nullopt, "id", "secret", " ", false, false, log::Level::Warn, "SECURITY: the first-run"},
        {std::nullopt, std::nullopt, std::nullopt, "tok", false, false, log::Level::Info, "First-run setup endpoint requires"},
        {std::nullopt, std::nullopt, std::nullopt, "tok", false, true, log::Level::Info, "First-run setup endpoint requires"},
        // Users exist: the endpoint is closed, and an open-endpoint warning would be false.
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt, ""},
        {"https://idp", "id", "secret", std::nullopt, true, true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        config::AppConfig cfg;
        cfg.app.oidc.issuer = c.issuer;
        cfg.app.oidc.client_id = c.client_id;
        cfg.app.oidc.client_secret = c.client_secret;
        cfg.app.setup_token = c.token;
        cfg.app.force_disable_oidc = c.force_disable;
        // Built anew for each case, so the check for exactly one line counts the lines of this
        // case alone.
        LogCapture logs;
        api::setup::log_setup_exposure(cfg, c.users_exist);
        auto lines = logs.lines();
        if (!c.level) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        // Fatal rather than an EXPECT, because lines[0] is read below.
        ASSERT_EQ(lines.size(), 1u);
        auto expected_prefix = std::string(log::level_name(*c.level)) + " folioark_api::setup " + c.starts;
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test that does not search the rest.
        EXPECT_EQ(lines[0].rfind(expected_prefix, 0), 0u) << lines[0];
    }
}

// ---- start-up against a data directory ----------------------------------------------------

struct Env {
    // Declared first, so destroyed last: the database below is let go before the directory that
    // holds its file.
    TempDir dir;
    config::AppConfig config;
    // Optional because it can be connected only in the constructor's body, once the directory and
    // the file's path exist.
    std::optional<core::db::Database> db;

    // Sets up a configuration that passes the start-up checks, so that a test changes one setting
    // and knows a refusal comes from it. The last block of
    // EachUnusableSettingIsRefusedBeforeAnythingIsMade checks this baseline.
    Env() {
        config.app.path_config = dir.path().string();
        // Exactly the shortest length accepted; one byte less is refused, as the weak secret test
        // shows with 31.
        config.app.jwt_secret = std::string(32, 'k');
        config.storage.cache_dir = (dir.path() / "cache").string();
        // Port 0 lets the system pick a free port, so tests do not collide with each other or with
        // a server on the host. The real number reaches a test through on_listening.
        config.server.port = 0;
        config.server.listen_address = "127.0.0.1";
        db = run(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
        run(db->run_migrations());
    }
    // Writes the row straight into the table, with no running body behind it, which is how a task
    // looks that an earlier process left. The id is random, 8 bytes as 16 hex digits, so a test
    // can insert several rows and must not rely on their order.
    void insert_task(const std::string& status) {
        run(db->write([&](core::db::Connection& c) {
            c.execute("INSERT INTO tasks (id, type, status, user_id) VALUES (lower(hex(randomblob(8))), 'SYNC_LIBRARY_FILES', ?, 1)",
                      status);
        }));
    }
};

// Matching the start alone lets a caller stop before the part of a line that varies, such as a
// port or an error text. An expected count of 0 is how the tests state that a step did not happen.
std::size_t count_with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A configuration the server cannot work with is refused before the start changes anything:
// the tasks an unclean stop left stay as they were, for the corrected start to repair.
TEST(ServeStartup, AWeakSecretIsRefusedBeforeTheStartChangesAnything) {
    Env env;
    // The row a start would mark as stale if it got that far; the completed one beside it must not
    // change either.
    env.insert_task("IN_PROGRESS");
    env.insert_task("COMPLETED");
    env.config.app.jwt_secret = std::string(31, 'x');
    LogCapture logs;
    // A try block instead of EXPECT_THROW, because the exit status is checked too. An exception of
    // another type is not caught here and fails the test.
    try {
        run(serve::run(env.config, *env.db, {}));
        FAIL() << "a 31-byte secret must be refused";
    } catch (const ServeExit& e) {
        EXPECT_EQ(e.exit_status, 1);
    }
    auto lines = logs.lines();
    EXPECT_EQ(count_with_prefix(lines, "ERROR folioark::commands::serve Refusing to start: JWT secret must be at least "
                                       "32 bytes for HS256 (got 31)"),
              1u);
    EXPECT_EQ(count_with_prefix(lines, "WARN folioark::commands::serve Marking stale"), 0u);
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Object storage initialized"), 0u);
    // Sorted by status because the ids are random: COMPLETED comes before IN_PROGRESS, one to a
    // line.
    EXPECT_EQ(sqlite3_cli(env.dir.file("folioark.db"), "SELECT status FROM tasks ORDER BY status;"),
              "COMPLETED\nIN_PROGRESS\n");
    EXPECT_FALSE(fs::exists(env.dir.path() / "secret.key"));
}

// Each setting that stops a start, checked alone: refused with its line, before the key that
// seals secrets, the store or the cache is made.
TEST(ServeStartup, EachUnusableSettingIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        // Applied to the configuration of a fresh Env, so no case sees the setting of another.
        std::function<void(config::AppConfig&)> set;
        std::string line;
    };
    const Case cases[] = {
        {"a host name with a space", [](config::AppConfig& c) { c.server.allowed_hosts = "my nas"; },
         "Refusing to start: Configuration error: ALLOWED_HOSTS: \"my nas\" is no host name"},
        {"a short secret", [](config::AppConfig& c) { c.app.jwt_secret = "short"; },
         "Refusing to start: JWT secret must be at least 32 bytes"},
        {"identity headers without proxies", [](config::AppConfig& c) { c.app.remote_auth.enabled = true; },
         "Refusing to start: " + std::string(service::auth::kRemoteAuthWithoutProxies)},
        {"an unknown backend", [](config::AppConfig& c) { c.storage.backend = "FTP"; },
         "Refusing to start: Storage error: Unknown STORAGE_BACKEND 'ftp'"},
        {"a wild card among origins", [](config::AppConfig& c) { c.app.cors.allowed_origins = "https://a.example, *"; },
         "Refusing to start: Configuration error: ALLOWED_ORIGINS cannot mix"},
        {"a proxy that is no address", [](config::AppConfig& c) { c.app.trusted_proxies = "not an address"; },
         "Refusing to start: Configuration error: Invalid trusted proxy entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        // Placed inside the temporary directory so that the loop below can tell whether the store
        // was made. It is set before the case's own change, which therefore has the last word.
        env.config.storage.local_root = (env.dir.path() / "store").string();
        c.set(env.config);
        LogCapture logs;
        // The check is called alone first and its line counted before run() is tried, since the
        // same refusal inside run() could add a second line to this capture.
        EXPECT_THROW(refuse_unusable_configuration(env.config), ServeExit);
        EXPECT_EQ(count_with_prefix(logs.lines(), "ERROR folioark::commands::serve " + c.line), 1u)
            << (logs.lines().empty() ? std::string() : logs.lines().back());
        // The same configuration through the whole start: run() has to make this check itself, and
        // before its first step that creates something.
        EXPECT_THROW(run(serve::run(env.config, *env.db, {})), ServeExit);
        for (const char* made : {"secret.key", "store", "cache"}) EXPECT_FALSE(fs::exists(env.dir.path() / made)) << made;
    }
    // The counterpart to the table: an untouched Env passes without a log line, so each refusal
    // above is due to the one setting its case changed.
    Env env;
    LogCapture logs;
    EXPECT_NO_THROW(refuse_unusable_configuration(env.config));
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// A check that counted characters would see 16 in the first secret and refuse it. The second has
// 32 bytes in 32 characters, where both ways of counting agree.
TEST(ServeStartup, SecretLengthCountsBytes) {
    config::AppConfig cfg;
    // Sixteen two-byte characters: 32 bytes.
    std::string secret;
    for (int i = 0; i < 16; ++i) secret += "\xc3\xa9";
    cfg.app.jwt_secret = secret;
    EXPECT_NO_THROW(check_jwt_secret(cfg));
    cfg.app.jwt_secret = std::string(32, 'a');
    EXPECT_NO_THROW(check_jwt_secret(cfg));
}

TEST(ServeStartup, UnknownBackendRefusedWithStorageText) {
    Env env;
    // Given in capitals while the refusal quotes 'ftp': the name is put in lower case before it is
    // compared and reported.
    env.config.storage.backend = "FTP";
    LogCapture logs;
    try {
        run(serve::run(env.config, *env.db, {}));
        FAIL() << "an unknown backend must be refused";
    } catch (const ServeExit& e) {
        EXPECT_EQ(e.exit_status, 1);
    }
    EXPECT_EQ(logs.with_message("Refusing to start: Storage error: Unknown STORAGE_BACKEND 'ftp' (expected 'local' or "
                                "'spaces')")
                  .size(),
              1u);
    // Refused with the configuration's other checks, before the start logs or changes anything.
    EXPECT_EQ(count_with_prefix(logs.lines(), "WARN folioark_api::setup SECURITY"), 0u);
}

TEST(ServeStartup, SpacesWithoutSettingsRefused) {
    Env env;
    env.config.storage.backend = "spaces";
    // The bucket is given, so the refusal names just the three settings that are still missing.
    env.config.storage.bucket = "b";
    LogCapture logs;
    EXPECT_THROW(run(serve::run(env.config, *env.db, {})), ServeExit);
    EXPECT_EQ(logs.with_message("Refusing to start: Storage error: STORAGE_BACKEND=spaces requires SPACES_ENDPOINT, "
                                "SPACES_KEY, SPACES_SECRET to be set")
                  .size(),
              1u);
}

// Runs the server on its own thread; stop() cancels it and waits for run() to return.
class RunningServer {
public:
    // Returns once the server listens or its run has ended, so a test can look at error() and port
    // straight away. The thread uses `env` by reference and this object through `this`: the Env
    // must outlive the server, and the server must stay where it was built.
    explicit RunningServer(Env& env, std::function<void(api::AppState&)> adjust_state = {}) {
        control_.adjust_state = std::move(adjust_state);
        control_.on_listening = [this](std::uint16_t port) { port_promise_.set_value(port); };
        // Taken before the thread starts, so that only the thread touches the promise from then
        // on.
        auto port_future = port_promise_.get_future();
        // Started after both callbacks are in place, because run() reads control_ on the new
        // thread.
        thread_ = std::thread([this, &env] {
            try {
                run(serve::run(env.config, *env.db, control_));
            } catch (...) {
                // Stored before the promise is set. The constructor waits on that promise, so a
                // start that failed is visible to error() as soon as the constructor returns.
                error_ = std::current_exception();
                try {
                    // Wakes the constructor when run() fails before it listens; port then stays 0.
                    // If the server had been listening already, the promise has its value,
                    // set_value throws, and the inner catch drops that, since the real error is
                    // kept in error_.
                    port_promise_.set_value(0);
                } catch (...) {
                }
            }
        });
        // On a timeout the thread must be joined here. The destructor does not run for an object
        // whose constructor throws, and destroying a std::thread that is still joinable ends the
        // process.
        if (port_future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            control_.stop.cancel();
            thread_.join();
            throw std::runtime_error("server did not start in time");
        }
        port = port_future.get();
    }
    ~RunningServer() { stop(); }
    void stop() {
        // After the first join the thread is no longer joinable, so a test may call stop() itself
        // and the destructor's call then does nothing.
        if (!thread_.joinable()) return;
        control_.stop.cancel();
        thread_.join();
    }
    // Read it after the constructor for a failed start, and after stop() for a failure while
    // serving. Between the two the thread may still write it.
    std::exception_ptr error() const { return error_; }
    std::uint16_t port = 0;

private:
    ServeControl control_;
    // Set once, by whichever comes first: on_listening with the real port, or the failure path
    // with 0.
    std::promise<std::uint16_t> port_promise_;
    std::thread thread_;
    std::exception_ptr error_;
};

// The arguments go through a shell, so callers quote them themselves. The exit status is not
// reported: with -s a refused connection gives an empty string, or "000" where the caller asked
// for the status code. It blocks the calling thread, which works because the server runs on its
// own.
std::string curl(const std::string& args) {
    const std::string cmd = "curl -s --max-time 10 " + args + " 2>&1";
    // pclose as the deleter waits for the child on every way out. If popen fails, the pointer is
    // null, the loop is skipped and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

// Makes the missing parent directories first. The stream is a temporary, closed at the end of its
// statement, so the text is in the file when the function returns.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(ServeStartup, PreparesCacheListensAnswersAndStops) {
    Env env;
    const fs::path cache = env.dir.path() / "cache";
    // Three entries lie directly in the swept directories: two spool files and the directory
    // "dir". The log line below says removed=3, so a directory counts once and its inner.bin is
    // not counted. They must exist before the server starts, because the sweep is part of the
    // start.
    write_file(cache / "uploads" / "a.spool", "x");
    write_file(cache / "uploads" / "b.spool", "y");
    write_file(cache / "writeback" / "dir" / "inner.bin", "z");
    // Stands for content worth keeping between runs: the sweep must leave it, as the check after
    // the stop shows.
    write_file(cache / "content" / "keep.bin", "k");

    LogCapture logs;
    std::uint16_t port = 0;
    {
        RunningServer server(env);
        ASSERT_FALSE(server.error()) << "server failed to start";
        ASSERT_NE(server.port, 0);
        // Copied out because the server object is gone by the time the log is compared with it.
        port = server.port;
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
        // A route of the application (which wants a signed-in caller), reached with a trailing slash.
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/api/v1/path/"), "401");
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/api/v1/nothing"), "404");
        // Stopped explicitly rather than by the destructor, so that an error raised while stopping
        // can still be checked.
        server.stop();
        ASSERT_FALSE(server.error());
    }
    for (auto name : {"uploads", "content", "writeback", "conversions", "artifacts", "bookdrop_covers", "pdf_cache"}) {
        EXPECT_TRUE(fs::is_directory(cache / name)) << name;
    }
    // The swept directories are emptied but still there; the loop above has just found both.
    EXPECT_TRUE(fs::is_empty(cache / "uploads"));
    EXPECT_TRUE(fs::is_empty(cache / "writeback"));
    EXPECT_TRUE(fs::exists(cache / "content" / "keep.bin"));

    auto lines = logs.lines();
    const std::vector<std::string> order = {
        "INFO folioark::commands::serve Starting Folioark",
        "WARN folioark_api::setup SECURITY",
        "INFO folioark::commands::serve Object storage initialized backend=local",
        "INFO folioark_api::cache Swept stale transient cache entries from previous run removed=3",
        // A default install: the providers that need an address or a key of their own, once each.
        "INFO folioark_api::provider_registry Metadata provider not offered until configured provider=Goodreads "
        "setting=metadata.endpoints.goodreads_graphql",
        "INFO folioark_api::provider_registry Metadata provider not offered until configured provider=Hardcover",
        "INFO folioark_api::provider_registry Metadata provider not offered until configured provider=ComicVine",
        "INFO folioark::commands::serve Listening addr=127.0.0.1:",
    };
    // Each search begins after the line found before it. Other lines may stand in between, but a
    // step logged too early is not found and is reported as missing or out of order.
    std::size_t at = 0;
    for (const auto& want : order) {
        auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                               [&](const std::string& l) { return l.rfind(want, 0) == 0; });
        ASSERT_NE(it, lines.end()) << "missing or out of order: " << want;
        at = static_cast<std::size_t>(it - lines.begin()) + 1;
    }
    // Asked for port 0, it names the port the system gave it.
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Listening addr=127.0.0.1:" + std::to_string(port)), 1u);
    // The same three as in the list above, so no other provider is reported and none twice.
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark_api::provider_registry Metadata provider not offered"), 3u);
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Spaces backend"), 0u);
    EXPECT_EQ(count_with_prefix(lines, "WARN folioark::commands::serve Marking stale"), 0u);
    // The first line shows the port as configured, 0, since nothing is bound yet; the listening
    // line shows the one in use.
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Starting Folioark version=development port=0 "
                                       "data_path=" +
                                           env.dir.path().string()),
              1u);
}

// A clean stop records how each task still running ended: a body that does not end by itself
// (a manual refresh waiting on a provider, say) leaves its task FAILED "Server stopped before task
// completed" in the history once run() has returned, not IN_PROGRESS for the next start to find.
TEST(ServeStartup, AStopRecordsEveryTaskStillRunning) {
    Env env;
    // Copied from the application state by adjust_state while the server starts. This shared
    // pointer keeps the executor alive after run() has returned.
    std::shared_ptr<service::tasks::TaskExecutor> executor;
    // The body waits on this token and ignores the one the executor hands it, so the executor's
    // cancellation cannot end it.
    runtime::CancellationToken never;
    std::string id;
    {
        RunningServer server(env, [&executor](api::AppState& state) { executor = state.task_executor; });
        ASSERT_FALSE(server.error());
        ASSERT_TRUE(executor);
        id = run(executor->submit(core::models::enums::TaskType::RefreshMetadataManual, 1, std::nullopt,
                                  [never](runtime::CancellationToken, service::tasks::TaskContext) -> runtime::Task<std::string> {
                                      // Ten minutes is far longer than the test, so the body
                                      // cannot finish with "done" before the stop.
                                      auto wait = never.run_until_cancelled(runtime::sleep_for(std::chrono::minutes(10)));
                                      co_await std::move(wait);
                                      co_return std::string("done");
                                  }));
        // Makes sure the task is really running when the stop comes; otherwise the record could be
        // of a task that had already ended.
        ASSERT_TRUE(executor->is_registered(id));
        // Opened after the submission, so it holds just what the stop logs.
        LogCapture logs;
        server.stop();
        ASSERT_FALSE(server.error());
        EXPECT_EQ(count_with_prefix(logs.lines(), "INFO folioark_api::task_executor Tasks still running at the stop were "
                                                  "recorded as failed count=1"),
                  1u);
    }
    // Ends the ten-minute wait should the body still be in it.
    never.cancel();
    // The row has moved: none is left in tasks, and the history has it under the same id.
    EXPECT_EQ(sqlite3_cli(env.dir.file("folioark.db"), "SELECT COUNT(*) FROM tasks;"), "0\n");
    EXPECT_EQ(sqlite3_cli(env.dir.file("folioark.db"), "SELECT type || '|' || status || '|' || message FROM task_history "
                                                        "WHERE id = '" + id + "';"),
              "REFRESH_METADATA_MANUAL|FAILED|Server stopped before task completed\n");
}

// The open-setup warning of a start is true only while the users table is empty: once an
// account exists, the endpoint refuses every creation.
TEST(ServeStartup, SetupWarningOnlyWhileNoAdministratorExists) {
    // No user; a user who is no administrator (setup stays open for the operator); an administrator.
    for (const int users : {0, 1, 2}) {
        // A new database for each round, so the user inserted below is the first and has id 1,
        // which the permission row relies on.
        Env env;
        if (users > 0) {
            run(env.db->write([users](core::db::Connection& c) {
                c.execute("INSERT INTO users (username, password_hash, name) VALUES ('admin', 'x', 'Admin')");
                // The 2 is not a number of users: that round has the same single user, now with
                // the administrator permission. Only this round expects no warning; a user without
                // the permission still gets it.
                if (users == 2) c.execute("INSERT INTO user_permissions (user_id, permission_admin) VALUES (1, 1)");
            }));
        }
        LogCapture logs;
        {
            RunningServer server(env);
            ASSERT_FALSE(server.error());
            server.stop();
        }
        const auto lines = logs.lines();
        EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Listening"), 1u) << users;
        EXPECT_EQ(count_with_prefix(lines, "WARN folioark_api::setup SECURITY: the first-run setup endpoint"),
                  users == 2 ? 0u : 1u)
            << "users: " << users;
    }
}

TEST(ServeStartup, UnwritableCacheRootWarnsPerDirectoryAndStillServes) {
    // A file where the cache root should be: creation fails even for root.
    Env env;
    // The cache root's parent is a regular file, so none of the subdirectories can be made beneath
    // it.
    const fs::path blocker = env.dir.path() / "not-a-dir";
    write_file(blocker, "file");
    env.config.storage.cache_dir = (blocker / "cache").string();
    LogCapture logs;
    RunningServer server(env);
    ASSERT_FALSE(server.error());
    server.stop();
    auto warns = logs.with_message(
        "Failed to create cache subdirectory; check that the cache root (CACHE_DIR, default <temp>/folioark-cache) is "
        "writable by the running user");
    // Fatal, because entries 0 and 6 are read next. The warnings come in the order the directories
    // are made: "uploads" first, "pdf_cache" seventh.
    ASSERT_EQ(warns.size(), 8u);  // one per cache subdirectory, "archives" last
    EXPECT_NE(warns[0].find("dir=" + (blocker / "cache" / "uploads").string()), std::string::npos);
    EXPECT_NE(warns[6].find("dir=" + (blocker / "cache" / "pdf_cache").string()), std::string::npos);
}

TEST(ServeStartup, UnreachableSpacesStoreIsLoggedAndServerStillListens) {
    Env env;
    env.config.storage.backend = "spaces";
    // A loopback port with nothing behind it: connections are refused at once.
    env.config.storage.endpoint = "http://127.0.0.1:9";
    env.config.storage.bucket = "books";
    env.config.storage.key = "key";
    env.config.storage.secret = "secret";
    LogCapture logs;
    RunningServer server(env);
    ASSERT_FALSE(server.error());
    server.stop();
    auto lines = logs.lines();
    // This line appears although nothing answers at the endpoint: setting up the store does not
    // need it to be reachable. Missing settings stop the start, an unreachable store does not.
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Object storage initialized backend=spaces"), 1u);
    EXPECT_EQ(count_with_prefix(lines, "ERROR folioark::commands::serve Spaces backend unreachable at startup "
                                       "(continuing; requests will surface errors) error="),
              1u);
    EXPECT_EQ(count_with_prefix(lines, "INFO folioark::commands::serve Listening"), 1u);
    // The secret never reaches the log.
    for (const auto& l : lines) EXPECT_EQ(l.find("secret="), std::string::npos) << l;
}

TEST(ServeStartup, RouterThatCannotBeBuiltRefusesTheStart) {
    Env env;
    LogCapture logs;
    // The same mix as in the table of unusable settings, here without a space after the comma: the
    // list is split at the comma alone.
    env.config.app.cors.allowed_origins = "https://a.example,*";
    try {
        run(serve::run(env.config, *env.db, {}));
        FAIL() << "expected a refusal";
    } catch (const ServeExit& e) {
        EXPECT_EQ(e.exit_status, 1);
    }
    EXPECT_EQ(logs.with_message("Refusing to start: Configuration error: ALLOWED_ORIGINS cannot mix \"*\" with other "
                                "origins: use \"*\" alone or an explicit origin list")
                  .size(),
              1u);
    EXPECT_TRUE(logs.with_message("Listening").empty());
}

TEST(ServeStartup, PortInUseEndsWith101AndNoListeningLine) {
    // This socket holds the port until run() has failed, so it is closed only after the try block.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system picks a free port, and getsockname then writes the chosen one back into addr.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    Env env;
    // sin_port is in network byte order and the configuration wants the plain number. Without
    // ntohs a little-endian machine would turn 8080 (0x1F90) into 36895 (0x901F), and the bind
    // would try a port nobody holds.
    env.config.server.port = ntohs(addr.sin_port);
    LogCapture logs;
    try {
        run(serve::run(env.config, *env.db, {}));
        FAIL() << "binding a port in use must fail";
    } catch (const ServeExit& e) {
        // A failed bind has a status of its own, while refused configurations end with 1. The
        // fixed message and the system's reason come in separate fields.
        EXPECT_EQ(e.exit_status, 101);
        EXPECT_EQ(e.message, "Failed to bind address");
        EXPECT_NE(e.error.find("Address already in use"), std::string::npos) << e.error;
    }
    ::close(fd);
    EXPECT_TRUE(logs.with_message("Listening").empty());
}

// ---- the fetch address policy over HTTP ---------------------------------------------------

// The first administrator, made through the open setup step, signed in.
std::string admin_token(const std::string& base) {
    const std::string json = "-H 'Content-Type: application/json' ";
    // The answer is not looked at. On a second server over the same database the account exists
    // already and this request makes nothing, but the login below works with the same password.
    curl("-X POST " + json + "-d '{\"username\":\"admin\",\"email\":\"a@example.org\",\"name\":\"Admin\","
         "\"password\":\"correct horse\"}' " + base + "/api/v1/setup");
    const auto login = curl("-X POST " + json + "-d '{\"username\":\"admin\",\"password\":\"correct horse\"}' " + base +
                            "/api/v1/auth/login");
    // Parsing without exceptions yields a value that is no object when the answer is not JSON. The
    // caller then gets "" and stops at its own check.
    const auto parsed = nlohmann::json::parse(login, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("accessToken")) return "";
    return parsed["accessToken"].get<std::string>();
}

// The message of the first check of a connection test against `issuer`, "" when none came.
std::string connection_check(const std::string& base, const std::string& token, const std::string& issuer) {
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    const nlohmann::json body{{"clientId", "folioark"}, {"issuerUri", issuer}};
    // The body stands in single quotes for the shell, so an issuer must not contain one.
    const auto answer = curl("-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token + "' -d '" +
                             body.dump() + "' " + base + "/api/v1/oidc/test-connection");
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    // Without checks the whole answer is returned behind "no checks: ", so that the caller's
    // failed comparison shows what the server said.
    if (!parsed.is_object() || !parsed.contains("checks") || parsed["checks"].empty()) return "no checks: " + answer;
    // For tests that are meant to fail: a connection test that succeeds is recorded as a failure
    // here, whatever its message.
    EXPECT_EQ(parsed["success"], false) << answer;
    return parsed["checks"][0].value("message", "");
}

// An administrator's connection test must not become a way to read the host's own services or
// the cloud metadata address; a private identity provider is reached only once the
// configuration allows its network. The provider stand-in records every path it is asked.
TEST(ServeFetchPolicy, TheOidcConnectionTestReachesNoInternalAddressUnlessAllowed) {
    TempDir files;
    // Lives outside both server blocks, so the paths it records can be read after each server has
    // stopped.
    folioark::testing::ChildProcess host(
        {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", files.path().string()});
    const auto listening = host.wait_for_line("LISTENING");
    // Takes what follows the first space: "LISTENING 40123" gives "40123".
    const std::string port = listening.substr(listening.find(' ') + 1);
    const std::string provider = "http://127.0.0.1:" + port;
    const auto asked = [&] { return curl(provider + "/requests"); };
    const std::string refused = "Connection error: URL resolves to a private/internal address";

    Env env;
    {
        RunningServer server(env);
        ASSERT_FALSE(server.error());
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
        const auto token = admin_token(base);
        ASSERT_FALSE(token.empty());
        // The four issuers are internal in different ways: a loopback address, a name that
        // resolves to one, a link-local address, and loopback written as an IPv4-mapped IPv6
        // address. Each must end in the same refusal.
        EXPECT_EQ(connection_check(base, token, provider + "/loopback"), refused);
        EXPECT_EQ(connection_check(base, token, "http://localhost:" + port + "/by-name"), refused);
        EXPECT_EQ(connection_check(base, token, "http://169.254.169.254/latest/meta-data"), refused);
        EXPECT_EQ(connection_check(base, token, "http://[::ffff:127.0.0.1]:" + port + "/mapped"), refused);
        server.stop();
    }
    EXPECT_EQ(asked(), "");

    // The provider's own address allowed: it is asked, but its redirect into the rest of the
    // loopback network is not followed.
    env.config.app.private_fetch_networks = "127.0.0.1";
    {
        RunningServer server(env);
        ASSERT_FALSE(server.error());
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
        const auto token = admin_token(base);
        ASSERT_FALSE(token.empty());
        // The first hop is allowed and answered; the address it redirects to is checked again and
        // refused with the same text as a direct request.
        EXPECT_EQ(connection_check(base, token, provider + "/redirect?to=http://127.0.0.2:" + port + "/redirected"), refused);
        // Reached: the stand-in has no discovery document, so the failure is its status.
        EXPECT_EQ(connection_check(base, token, provider + "/allowed-idp"), "HTTP 404 Not Found");
        server.stop();
    }
    const auto paths = asked();
    EXPECT_NE(paths.find("/redirect?to="), std::string::npos) << paths;
    // Looks for the path only at the start of a line. The recorded "/redirect?to=" line contains
    // "/redirected" in its query, so a plain search would find it even when the redirect was not
    // followed.
    EXPECT_FALSE(paths.starts_with("/redirected") || paths.find("\n/redirected") != std::string::npos) << paths;
    EXPECT_NE(paths.find("/allowed-idp/.well-known/openid-configuration"), std::string::npos) << paths;
}

}  // namespace
}  // namespace folioark::app::serve
