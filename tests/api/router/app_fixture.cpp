/*
 * Builds the application for a test, serves it on a loopback port and takes it down again. The
 * AppFixture constructors take an AppState from base_state, let the test's callback change it and
 * hand it to start, which keeps one copy for the test and moves the other into the router.
 * LogCapture registers itself as a log sink and stores copies of events under a mutex, so server
 * threads can log while a test reads. HeldHeavyReads occupies the database's heavy-read permits
 * with blocked reads, using latches to know when they have begun and ended.
 */
#include "app_fixture.hpp"

#include "api/device_auth/credentials.hpp"
#include "api/libraries/scan_events.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/access_token.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/fresh_catalogue.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <random>
#include <stdexcept>

namespace folioark::api::testing {

ProcessResult curl(std::vector<std::string> args) {
    // The time limit turns a server that never answers into a non-zero exit code, so the test
    // fails instead of hanging.
    args.insert(args.begin(), {"curl", "-s", "--max-time", "30"});
    return run_process(std::move(args));
}

// The filter in force is saved before init replaces it, so the destructor can put it back.
LogCapture::LogCapture() : previous_(log::current_filter()) {
    log::Filter filter(log::Level::Debug);
    log::init(filter);
    id_ = log::add_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
    // The sink was registered with a raw `this`, so it has to go while the members still exist.
    log::remove_sink(id_);
    log::init(previous_);
}

void LogCapture::sink(const log::Event& event, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    CapturedEvent copy{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) copy.fields[std::string(f.key)] = f.value;
    // The trace id is not one of the event's own fields. Filing it under "trace_id" after the loop
    // lets with_field find it, and it wins over a field of the same name.
    if (event.trace_id) copy.fields["trace_id"] = *event.trace_id;
    // Runs before the lock is taken: the mutex is not recursive, so a probe that called events()
    // under it would deadlock.
    if (capture->probe) copy.fields["probe"] = capture->probe(copy);
    std::lock_guard lock(capture->mutex_);
    capture->events_.push_back(std::move(copy));
}

std::vector<CapturedEvent> LogCapture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CapturedEvent> LogCapture::with_field(const std::string& key, const std::string& value) const {
    std::vector<CapturedEvent> out;
    // Searches the copy events() makes under the lock, so no lock is held while matching. Key and
    // value must match exactly.
    for (auto& e : events()) {
        auto it = e.fields.find(key);
        if (it != e.fields.end() && it->second == value) out.push_back(e);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

AppState AppFixture::base_state(std::string allowed_origins, std::size_t max_series) {
    const std::string db_path = (dir_.path() / "folioark.db").string();
    // The path is a parameter, not a capture, so it lives in the coroutine's frame across the
    // awaits. block_on returns only once the migrations are done, so later steps find the full
    // schema.
    db_ = rt_.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto db = co_await core::db::Database::connect(::folioark::testing::fresh_catalogue(path));
        co_await db.run_migrations();
        co_return db;
    }(db_path));
    metrics_ = std::make_shared<metrics_middleware::RequestMetrics>(max_series);
    config::AppConfig config;
    config.app.cors.allowed_origins = std::move(allowed_origins);
    // What the server keeps beside its catalogue (upload spools, readers' copies, conversions)
    // goes to the fixture's own directory, never to the default one other servers share.
    config.storage.cache_dir = (dir_.path() / "cache").string();
    config.app.path_config = dir_.path().string();
    events_ = stomp::events::EventPublisher(broker_, *db_);
    // The secret is the one token_for signs with, which is why the server accepts the tokens tests
    // make.
    AppState state{*db_, std::move(config), nullptr, core::auth::jwt::JwtService::from_secret(jwt_secret), nullptr,
                   std::chrono::steady_clock::now(), metrics_};
    state.broker = broker_;
    state.device_credentials = device_auth::device_credentials();
    state.events = events_;
    // No test reaches outside: the release feed is a closed loopback port unless a test names its stand-in.
    state.releases_url = "http://127.0.0.1:1/releases";
    return state;
}

void AppFixture::start(AppState state, http::ServerOptions server) {
    // Has to copy before `state` is moved into build_app below; this copy is what state() returns.
    state_ = std::make_shared<const AppState>(state);
    // The transport shows requests in its log lines as the served application does.
    server.logged_target = logged_target;
    server_ = std::make_unique<http::Server>(rt_.executor(), build_app(std::move(state)), server);
    // Port 0 lets the system pick a free port, so fixtures can run side by side; url() needs the
    // number returned here.
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
}

AppFixture::AppFixture(std::string allowed_origins, std::size_t max_series, bool with_tasks,
                       stomp::handler::HandlerSettings stomp, std::optional<core::blob::StoreSettings> store,
                       const std::function<void(AppState&)>& adjust) {
    AppState state = base_state(std::move(allowed_origins), max_series);
    state.stomp_settings = stomp;
    if (with_tasks) {
        if (store) {
            // Overrides whatever cache directory the caller's settings name, so the files go away
            // with the fixture's directory.
            store->cache_dir = dir_.path() / "cache";
            state.blob = core::blob::open_store(*store);
        } else {
            state.blob = core::blob::open_local_store(dir_.path() / "store", dir_.path() / "cache", {});
        }
        state.config.storage.cache_dir = (dir_.path() / "cache").string();
        state.task_executor = service::tasks::TaskExecutor::create(*db_);
        state.task_services = service::tasks::TaskServices{*db_, state.blob, dir_.path() / "cache", std::nullopt};
        state.task_services->scan_step = scan_events::step_publisher(state.scan_event_sender);
        state.task_services->scanning_libraries = state.scanning_libraries;
    }
    // Comes after the store and the tasks are set up, so a test can replace them, and before
    // start, so the change shows both in state() and in the served application.
    if (adjust) adjust(state);
    start(std::move(state), {});
}

AppFixture::AppFixture(const std::function<void(AppState&)>& adjust, http::ServerOptions server) {
    AppState state = base_state("*", 4000);
    if (adjust) adjust(state);
    start(std::move(state), server);
}

AppFixture::~AppFixture() {
    // The server runs on the runtime's executor, so it stops while that executor still works.
    server_->stop();
    rt_.shutdown();
}

std::string AppFixture::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void AppFixture::exec(const std::string& sql) {
    rt_.block_on(db_->write([sql](core::db::Connection& c) { c.execute(sql); }));
}

void AppFixture::script(const std::string& sql) {
    // Capturing by reference is enough because block_on keeps the caller, and with it `sql`, in
    // place until the write has ended.
    rt_.block_on(db_->write([&sql](core::db::Connection& c) { c.execute_script(sql); }));
}

std::int64_t AppFixture::add_user(const std::string& username, const std::vector<std::string>& flags, bool with_row) {
    // One transaction covers the user, the permission row and the flags, so no request sees a
    // half-made user. Without `with_row` the flags are ignored.
    return rt_.block_on(db_->transaction([&](core::db::Connection& c) {
        c.execute("INSERT INTO users (username, password_hash, name) VALUES (?, 'x', ?)", username, username);
        const std::int64_t id = c.last_insert_rowid();
        if (with_row) {
            c.execute("INSERT INTO user_permissions (user_id) VALUES (?)", id);
            // The flag names are this test's own constants.
            for (const auto& flag : flags)
                c.execute("UPDATE user_permissions SET " + flag + " = 1 WHERE user_id = ?", id);
        }
        return id;
    }));
}

std::string AppFixture::token_for(std::int64_t user_id, const std::string& username) const {
    static const auto service = core::auth::jwt::JwtService::from_secret(jwt_secret);
    return core::auth::jwt::create_access_token(service, user_id, username, false, 3600);
}

// Shared by the holder and its reads. Both latches start at the number of reads: `entered` reaches
// zero when all are running, `finished` when all have ended. `released` guards the promise, whose
// value can be set only once.
struct HeldHeavyReads::State {
    explicit State(std::uint32_t share) : entered(share), finished(share) {}
    std::latch entered;
    std::latch finished;
    std::promise<void> release;
    bool released = false;
};

HeldHeavyReads::HeldHeavyReads(AppFixture& app) {
    const core::db::Database& db = app.db();  // shares the served handle's heavy-read permits
    // Must equal the number of permits: with fewer reads a permit would stay free, and with more
    // the wait on `entered` would never end, since the extra reads could not begin.
    const auto share = core::db::Database::heavy_read_permits(db.reader().options().max_connections);
    state_ = std::make_shared<State>(share);
    const std::shared_future<void> released = state_->release.get_future().share();
    for (std::uint32_t i = 0; i < share; ++i) {
        auto hold = db.heavy_read([state = state_, released](core::db::Connection&) {
            state->entered.count_down();
            released.wait();
        });
        // The task and the state are passed as parameters so that the coroutine frame owns them
        // after this loop iteration is over.
        runtime::spawn(app.runtime().executor(), [](runtime::Task<void> t, std::shared_ptr<State> state) -> runtime::Task<void> {
            co_await std::move(t);
            state->finished.count_down();
        }(std::move(hold), state_), "held heavy read");
    }
    // Returns to the test only when each read is inside its callback, so the permits are known to
    // be taken.
    state_->entered.wait();
}

void HeldHeavyReads::release() {
    if (state_->released) return;
    state_->released = true;
    state_->release.set_value();
    // Waiting here means a test that goes on after release() no longer competes with these reads.
    state_->finished.wait();
}

}  // namespace folioark::api::testing
