#pragma once
// The one record every handler and request extractor reads: the configuration as loaded at
// start and the shared handles of the running server. `serve` builds it once; the router
// installs it, and every request reaches it through `app_state(req)`.
//
// Copies share every handle (pools, store, services, metrics); the configuration is a value,
// so nothing a request does can change what other requests see. Subsystems that are not part
// of the program yet add their fields here when they land.

#include "api/app/answer_cache.hpp"
#include "api/app/page_origin.hpp"
#include "api/app/route.hpp"
#include "config/app_config.hpp"
#include "metadata/clock.hpp"
#include "api/libraries/scan_state.hpp"
#include "api/version/release_cache.hpp"
#include "core/auth/access_token.hpp"
#include "core/auth/oidc_service.hpp"
#include "core/blob/blob_store.hpp"
#include "service/auth/login_limiter.hpp"
#include "service/auth/login_settings.hpp"
#include "core/db/database.hpp"
#include "service/tasks/task_executor.hpp"
#include "service/mail/mail_options.hpp"
#include "service/mail/mail_sends.hpp"
#include "service/secrets/secret_box.hpp"
#include "service/tasks/task_dispatch.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "stomp/broker.hpp"
#include "stomp/events.hpp"
#include "stomp/handler.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::remote_fetch {
struct UrlPolicy;
}
namespace folioark::service::tasks {
class CronScheduler;
}

namespace folioark::api {

namespace metrics_middleware {
class RequestMetrics;
}

// Where the version routes read the project's published releases.
inline constexpr std::string_view default_releases_url = "https://api.github.com/repos/folioark/folioark/releases";

struct AppState {
    // Writer pool (one connection) and read-only pool.
    core::db::Database db;
    config::AppConfig config;
    core::blob::BlobStoreHandle blob;
    core::auth::jwt::JwtService jwt;
    std::shared_ptr<core::auth::oidc::OidcService> oidc{};
    // Taken just before the state is built; uptime is measured from it.
    std::chrono::steady_clock::time_point start_instant = std::chrono::steady_clock::now();
    // Where the request metrics go: the process-wide recorder unless a test gives its own.
    std::shared_ptr<metrics_middleware::RequestMetrics> metrics = nullptr;
    // The STOMP broker behind GET /ws, which is served only when it is present.
    std::optional<stomp::broker::StompBroker> broker = std::nullopt;
    // The heart-beats and CONNECT wait of /ws connections (tests shorten them).
    stomp::handler::HandlerSettings stomp_settings = {};
    // How the device-credential routes (OPDS, KOReader, Kobo) find their caller.
    DeviceCredentials device_credentials{};
    // Runs background tasks; absent in states built without one (some tests).
    std::shared_ptr<service::tasks::TaskExecutor> task_executor = nullptr;
    // What task bodies started by requests are given.
    std::optional<service::tasks::TaskServices> task_services = std::nullopt;
    // The cron loops: a schedule changed through the API replaces, starts or stops its loop
    // here. Absent in states built without one (some tests), where a change waits for a start.
    std::shared_ptr<service::tasks::CronScheduler> cron_scheduler = nullptr;
    // The login settings taken from `config` (trusted proxies parsed) and the process-wide
    // login attempt counters; the router makes both when the caller gives none.
    std::shared_ptr<const service::auth::LoginSettings> login = nullptr;
    std::shared_ptr<service::auth::LoginLimiter> login_limiter = nullptr;
    // Which pages may make the requests that act without a credential (RouteSpec::only_from_own_pages);
    // the router makes it from `config` when the caller gives none.
    std::shared_ptr<const page_origin::PageOriginRule> page_origin = nullptr;
    // The live events; without a broker (the default) it sends nothing.
    stomp::events::EventPublisher events{};
    // The release list of the version routes (tests point it at a local stub), and what was
    // last read from it, shared by every copy of the state.
    std::string releases_url = std::string(default_releases_url);
    std::shared_ptr<version::ReleaseCache> releases = std::make_shared<version::ReleaseCache>();
    // The libraries whose refresh scan runs, shared by every copy of the state.
    std::shared_ptr<scan_events::ScanningLibraries> scanning_libraries =
        std::make_shared<scan_events::ScanningLibraries>();
    // The sending side of the scan events; its receivers are the scan event streams.
    std::shared_ptr<scan_events::ScanEventSender> scan_event_sender =
        std::make_shared<scan_events::ScanEventSender>(scan_events::scan_event_capacity);
    // Which addresses cover and photo downloads may reach; null is the strict policy (no
    // internal address). Tests widen it to reach their loopback image hosts.
    std::shared_ptr<const service::remote_fetch::UrlPolicy> remote_url_policy = nullptr;
    // Seals and opens the secrets users store (mail passwords and tokens); serve opens it from
    // the key file in the data directory.
    service::secrets::SecretBoxHandle secrets = nullptr;
    // Limits, trust store and default hosts of the mail transports (tests point them at peers).
    service::mail::MailOptions mail = {};
    // The sends of books by e-mail under way, and their places; shared by every copy of the state.
    std::shared_ptr<service::mail::MailSends> mail_sends = std::make_shared<service::mail::MailSends>();
    // What the metadata providers pace their requests by (the wall clock unless a test gives
    // its own), and the idle time after which the candidate streams send a keep-alive.
    const folioark::metadata::Clock* metadata_clock = nullptr;
    std::chrono::milliseconds metadata_keep_alive{15000};
    // Finished answers of the costly catalogue reads, shared by every copy of the state.
    std::shared_ptr<AnswerCache> answers = std::make_shared<AnswerCache>();
    // Each magic shelf's count for one caller and request, kept the same way: an answer that
    // left some shelves out for their cost still keeps those it counted, and the next counts
    // only the rest. Entries are a digest and a number, so many of them cost little.
    std::shared_ptr<AnswerCache> shelf_counts = std::make_shared<AnswerCache>(8192, 1 << 20);
};

// The download address policy of the state (the strict one unless the state names another).
const service::remote_fetch::UrlPolicy& remote_url_policy(const AppState& state);

// The login settings of a configuration. Throws ApiError::Config for an unusable trusted
// proxy entry.
service::auth::LoginSettings login_settings(const config::AppConfig& config);

using SharedState = std::shared_ptr<const AppState>;

// The state the router installed for this request. Throws ApiError::Internal when the
// request did not pass the router (a handler driven by hand without `install_state`).
const AppState& app_state(const http::Request& req);
// The catalogue generation now, read before anything an answer keyed on it reads.
runtime::Task<std::uint64_t> catalogue_generation(const AppState& state);
// A 200 JSON answer, also kept in the state's answer cache under `key` at `generation`.
http::Response cached_json(const AppState& state, const std::string& key, std::uint64_t generation, std::string body);
// The shared handle itself, for work that outlives the request (a spawned task).
SharedState shared_app_state(const http::Request& req);
// The object store acting for the request of `caller` (the signed-in user, else the client's
// network): its places count in the caller's shares of the store's rows, and a take past its
// share of their queues is refused (429, or 503 when they are full) before anything is stored.
// Null without a store.
core::blob::BlobStoreHandle request_store(const http::Request& req, const Caller& caller);
// The same for a request of the signed-in `user` (0: the server's own work, which waits in turn),
// where the request itself is not at hand.
core::blob::BlobStoreHandle request_store(const AppState& state, std::int64_t user);
// The store acting for work of `user` that no client waits for (what a request leaves running
// after its answer): it waits in turn. Null without a store.
core::blob::BlobStoreHandle task_store(const AppState& state, std::int64_t user);
// Puts the state into the request's context for the handlers behind it.
void install_state(http::Request& req, SharedState state);

}  // namespace folioark::api
