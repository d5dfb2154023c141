#pragma once
// The assembled application on an ephemeral loopback port, over a fresh migrated database,
// with its own metrics recorder; plus captured log events and a way to run real clients.

#include "api/app/app_state.hpp"
#include "api/metrics/metrics_middleware.hpp"
#include "platform/http/answer_memory.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::testing {

using folioark::testing::ProcessResult;
using folioark::testing::run_process;
using folioark::testing::TempDir;

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
};

// Collects every event that passes the filter while it lives; lowers the filter to debug.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<CapturedEvent> events() const;
    // The events whose fields hold `key` = `value`, or whose message is `message`.
    std::vector<CapturedEvent> with_field(const std::string& key, const std::string& value) const;
    void clear();
    // Runs inside the sink for every event, so a test can note what other parts of the
    // program looked like at that moment (in the event's "probe" field).
    std::function<std::string(const CapturedEvent&)> probe;

private:
    static void sink(const log::Event& event, void* self);
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
    log::Filter previous_;
    int id_ = -1;
};

inline const std::string jwt_secret = "0123456789abcdef0123456789abcdef-test-secret";

class AppFixture {
public:
    // `allowed_origins` goes to app.cors.allowed_origins; `stomp` to the /ws connections.
    // `with_tasks` gives the state a local object store and a task executor.
    // `store`: the object store of a state with tasks (an S3-compatible peer, say); a local
    // directory under the fixture's directory when absent. `adjust` may change the state
    // (configuration, store, addresses) before it is served.
    explicit AppFixture(std::string allowed_origins = "*", std::size_t max_series = 4000, bool with_tasks = false,
                        stomp::handler::HandlerSettings stomp = {},
                        std::optional<core::blob::StoreSettings> store = std::nullopt,
                        const std::function<void(AppState&)>& adjust = {});
    explicit AppFixture(const std::function<void(AppState&)>& adjust)
        : AppFixture("*", 4000, false, {}, std::nullopt, adjust) {}
    // `server` sets the connection limits and timeouts.
    AppFixture(const std::function<void(AppState&)>& adjust, http::ServerOptions server);
    ~AppFixture();

    std::string url(std::string_view path) const;
    std::uint16_t port() const { return port_; }
    runtime::Runtime& runtime() { return rt_; }
    const core::db::Database& db() const { return *db_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    metrics_middleware::RequestMetrics& metrics() { return *metrics_; }
    const stomp::broker::StompBroker& broker() const { return broker_; }
    const stomp::events::EventPublisher& events() const { return events_; }
    // The application state as served (its store, scan registry, scan events).
    const AppState& state() const { return *state_; }
    // The bytes of answers built whole that the server holds for its clients.
    const http::AnswerMemory& answer_memory() const { return server_->answer_memory(); }

    // Runs SQL on the writer.
    void exec(const std::string& sql);
    // Runs several statements at once on the writer.
    void script(const std::string& sql);
    // A user with the given permission flags set to 1; returns its id.
    std::int64_t add_user(const std::string& username, const std::vector<std::string>& flags, bool with_row = true);
    std::string token_for(std::int64_t user_id, const std::string& username) const;

private:
    void start(AppState state, http::ServerOptions server);
    AppState base_state(std::string allowed_origins, std::size_t max_series);

    TempDir dir_;
    runtime::Runtime rt_{2};
    std::optional<core::db::Database> db_;
    std::shared_ptr<metrics_middleware::RequestMetrics> metrics_;
    stomp::broker::StompBroker broker_;
    stomp::events::EventPublisher events_;
    std::shared_ptr<const AppState> state_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
};

// curl with a time bound; returns its output (-s, plus the extra arguments).
ProcessResult curl(std::vector<std::string> args);

// Every heavy-read permit of the app's database held by a long read (each with its reader
// connection) from construction until release() or destruction.
class HeldHeavyReads {
public:
    explicit HeldHeavyReads(AppFixture& app);
    ~HeldHeavyReads() { release(); }
    HeldHeavyReads(const HeldHeavyReads&) = delete;
    HeldHeavyReads& operator=(const HeldHeavyReads&) = delete;
    // Lets the reads end and waits until they have.
    void release();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace folioark::api::testing
