#include "app/serve/serve.hpp"
#include "service/libraries/catalogue_restore.hpp"
#include "core/error/error_text.hpp"
#include "service/libraries/store_claim.hpp"
#include "service/libraries/orphan_collection.hpp"
#include "service/ingest/artifact_repair.hpp"
#include "service/koreader/document_id.hpp"
#include "service/covers/webp_completion.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "service/metadata_update/post_update.hpp"

#include "api/device_auth/credentials.hpp"
#include "api/metrics/metrics_middleware.hpp"
#include "api/router/build_router.hpp"
#include "api/router/cors.hpp"
#include "api/app/page_origin.hpp"
#include "api/setup/exposure.hpp"
#include "api/libraries/scan_events.hpp"
#include "api/upload/upload.hpp"
#include "core/auth/access_token.hpp"
#include "core/auth/oidc_service.hpp"
#include "core/blob/cache_dirs.hpp"
#include "core/blob/local_backend.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/health.hpp"
#include "core/repository/task_rows.hpp"
#include "core/repository/user.hpp"
#include "service/auth/login_settings.hpp"
#include "service/auth/remote_login.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "service/auth/known_networks.hpp"
#include "service/tasks/retention_sweep.hpp"
#include "service/tasks/wal_checkpoint.hpp"
#include "service/health/catalogue_watch.hpp"
#include "service/health/health_broadcaster.hpp"
#include "service/tasks/bookdrop_poller.hpp"
#include "service/tasks/cron_scheduler.hpp"
#include "service/tasks/task_events.hpp"
#include "service/mail/dispatch.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/outward_places.hpp"
#include "platform/runtime/shares.hpp"
#include "platform/runtime/work_gate.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace folioark::app::serve {
namespace {

namespace asio = boost::asio;

}  // namespace

ServeExit::ServeExit(int status, std::string msg, std::string err)
    : std::runtime_error(msg.empty() ? fmt::format("start-up ended with status {}", status) : msg + ": " + err),
      exit_status(status),
      message(std::move(msg)),
      error(std::move(err)) {}

core::blob::StoreSettings store_settings(const config::AppConfig& config) {
    core::blob::StoreSettings s;
    s.backend = config.storage.backend;
    s.region = config.storage.region;
    s.prefix = config.storage.prefix;
    s.endpoint = config.storage.endpoint;
    s.bucket = config.storage.bucket;
    s.key = config.storage.key;
    s.secret = config.storage.secret;
    s.local_root = config.local_storage_root();
    s.cache_dir = config.cache_dir();
    s.max_concurrency = config.storage.max_concurrency;
    s.connect_timeout = std::chrono::milliseconds(config.storage.connect_timeout_ms);
    s.first_byte_timeout = std::chrono::milliseconds(config.storage.first_byte_timeout_ms);
    s.idle_timeout = std::chrono::milliseconds(config.storage.idle_timeout_ms);
    s.operation_timeout = std::chrono::milliseconds(config.storage.operation_timeout_ms);
    s.min_body_rate = config.storage.min_body_bytes_per_second;
    s.permit_timeout = std::chrono::milliseconds(config.storage.permit_timeout_ms);
    s.probe_timeout = std::chrono::milliseconds(config.storage.probe_timeout_ms);
    return s;
}

runtime::Task<void> fail_stale_tasks(const core::db::Database& db) {
    std::int32_t count = 0;
    try {
        count = co_await db.write([](core::db::Connection& c) { return core::repository::task::count_unfinished(c); });
    } catch (const std::exception&) {
        count = 0;
    }
    if (count <= 0) co_return;
    log::warn(kTarget, "Marking stale IN_PROGRESS tasks as FAILED (unclean shutdown)", {{"count", count}});
    try {
        // ACCEPTED rows too: a stop between a task's creation and its start would otherwise
        // keep its type busy for good.
        co_await db.write([](core::db::Connection& c) { core::repository::task::fail_interrupted(c); });
    } catch (const std::exception&) {
    }
}

namespace {

// Whether an administrator exists, which closes setup, for the setup warning; an unreadable
// table counts as none, so the warning errs on the side of being shown.
runtime::Task<bool> any_admin_exists(const core::db::Database& db) {
    try {
        co_return co_await db.read([](core::db::Connection& c) { return core::repository::user::count_admins(c) > 0; });
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

void check_jwt_secret(const config::AppConfig& config) {
    const auto length = config.app.jwt_secret.size();
    if (length >= core::auth::jwt::MIN_SECRET_BYTES) return;
    log::error(kTarget, fmt::format("Refusing to start: {}",
                                    fmt::format("JWT secret must be at least {} bytes for HS256 (got {})",
                                                core::auth::jwt::MIN_SECRET_BYTES, length)));
    throw ServeExit(1);
}

void refuse_unusable_configuration(const config::AppConfig& config) {
    check_jwt_secret(config);
    // Identity headers are believed only from a trusted proxy: with none, any client that reaches
    // the port could name any user.
    if (config.app.remote_auth.enabled && config::is_blank(config.app.trusted_proxies)) {
        log::error(kTarget, std::string("Refusing to start: ") + std::string(service::auth::kRemoteAuthWithoutProxies));
        throw ServeExit(1);
    }
    std::optional<std::string> refused;
    try {
        core::blob::check_store_settings(store_settings(config));
        (void)service::auth::TrustedProxies::parse(config.app.trusted_proxies);
        (void)service::remote_fetch::UrlPolicy::strict_allowing(config.app.private_fetch_networks);
        const auto cors = api::cors::parse_cors_settings(config.app.cors.allowed_origins);
        (void)api::page_origin::page_origin_rule(config.server.allowed_hosts, cors.origins, {});
    } catch (const core::ApiError& e) {
        refused = e.text();
    }
    if (!refused) return;
    log::error(kTarget, fmt::format("Refusing to start: {}", *refused));
    throw ServeExit(1);
}

namespace {

// "Failed to bind address: 0.0.0.0:6060: Address already in use; …": the address the operator
// configured and, for the common case of a port already taken, what to change.
ServeExit bind_failure(const std::string& addr, const std::string& cause, bool in_use) {
    std::string error = fmt::format("{}: {}", addr, cause);
    if (in_use) {
        error += "; another program (or another folioark) is listening on that port: stop it, or choose a free port "
                 "with --port or FOLIOARK_PORT";
    }
    return ServeExit(101, "Failed to bind address", std::move(error));
}

core::blob::BlobStoreHandle open_object_store(const config::AppConfig& config) {
    try {
        return core::blob::open_store(store_settings(config));
    } catch (const core::ApiError& e) {
        log::error(kTarget, fmt::format("Refusing to start: {}", e.text()));
    } catch (const std::exception& e) {
        log::error(kTarget, fmt::format("Refusing to start: {}", core::ApiError::storage(e.what()).text()));
    }
    throw ServeExit(1);
}

// Said while the claim is not confirmed: by every write refused, and by the health answers.
constexpr std::string_view kClaimPending =
    "the store's claim is not confirmed yet, so this server writes nothing into the store and collects nothing "
    "from it; it checks the claim again in the background";

// How the claim check of the start went: confirmed, refused (another catalogue's store), or
// not answered (the store could not be read or written).
enum class ClaimCheck { Confirmed, Refused, Unanswered };

runtime::Task<ClaimCheck> check_store_claim(const config::AppConfig& config, const core::db::Database& db,
                                            const core::blob::BlobStore& store, bool at_start) {
    std::optional<std::string> refused;
    bool unanswered = false;
    try {
        auto claim = service::libraries::claim_store(db, store, service::libraries::describe_store(store_settings(config)),
                                                     config.app.path_config + "/folioark.db");
        co_await std::move(claim);
    } catch (const service::libraries::StoreClaimRefused& e) {
        refused = e.what();
    } catch (const core::ApiError& e) {
        // Until the claim is confirmed, writes fail as the check did (a full store as full).
        store.hold_writes(std::string(kClaimPending), std::string(service::libraries::store_claim_key), e);
        log::error(kTarget,
                   at_start ? "Could not check which catalogue the store belongs to; writes to the store wait until "
                              "it answers (checking again in the background)"
                            : "Could not check which catalogue the store belongs to yet; checking again",
                   {{"error", e.text()}});
        unanswered = true;
    }
    if (unanswered) co_return ClaimCheck::Unanswered;
    if (!refused) co_return ClaimCheck::Confirmed;
    log::error(kTarget, fmt::format("{}: {}", at_start ? "Refusing to start" : "Writes to the store stay held", *refused));
    co_return ClaimCheck::Refused;
}

// Checks the claim until the store answers, then lets writes through; the first outcome goes
// to `first` (the start waits a little for it). A store found to be another catalogue's keeps
// them held for the rest of the run.
runtime::Task<void> confirm_claim_later(config::AppConfig config, core::db::Database db, core::blob::BlobStoreHandle store,
                                        runtime::CancellationToken stop, std::shared_ptr<std::atomic<int>> first) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::chrono::seconds pause{2};
    for (bool once = true; !stop.is_cancelled(); once = false) {
        const auto outcome = co_await check_store_claim(config, db, *store, false);
        if (once) first->store(static_cast<int>(outcome));
        if (outcome == ClaimCheck::Confirmed) {
            store->release_writes();
            log::info(kTarget, "The store's claim is confirmed; writes to the store go ahead");
            co_return;
        }
        if (outcome == ClaimCheck::Refused) {
            store->hold_writes(
                "the store belongs to another catalogue, so this server writes nothing into it; stop the server and "
                "give it a store of its own",
                std::string(service::libraries::store_claim_key));
            co_return;
        }
        co_await (runtime::sleep_for(pause) || stop.cancelled());
        pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(60));
    }
}

// Work that writes into the store starts once the claim is confirmed.
runtime::Task<void> once_claimed(core::blob::BlobStoreHandle store, runtime::CancellationToken stop, runtime::Task<void> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    while (store->writes_held()) {
        if (stop.is_cancelled()) co_return;
        co_await (runtime::sleep_for(std::chrono::seconds(1)) || stop.cancelled());
    }
    co_await std::move(work);
}

// The start's sweeps read every book's rows and free them when they end; the allocator keeps
// what they freed unless asked, which an idle server would then hold for good.
runtime::Task<void> giving_back_memory(runtime::Task<void> work) {
    co_await std::move(work);
    runtime::trim_freed_memory();
}

// How often the server looks for the pending artifacts of books an import beside it brought in.
constexpr std::chrono::seconds kPendingArtifactsPeriod{10};

runtime::Task<void> ingest_repair(service::ingest::IngestServices services) {
    auto repairing = service::ingest::complete_pending_artifacts(services);
    co_await std::move(repairing);
    auto watching = service::ingest::watch_pending_artifacts(std::move(services), kPendingArtifactsPeriod);
    co_await std::move(watching);
}

// A process killed in the middle of a write leaves the part file it was writing beside the
// object; nothing else ever names it.
runtime::Task<void> sweep_abandoned_parts(std::filesystem::path root) {
    std::uint64_t removed = 0;
    try {
        removed = co_await runtime::blocking([&root] { return core::blob::remove_abandoned_parts(root); });
    } catch (const std::exception& e) {
        log::warn(kTarget, "Failed to sweep abandoned part files", {{"error", std::string(e.what())}});
        co_return;
    }
    if (removed > 0) log::info(kTarget, "Removed part files of writes an earlier run left unfinished", {{"count", static_cast<std::int64_t>(removed)}});
}

// A catalogue put back by hand (an older build's, a copy of an earlier day) may record versions
// the collection took after the retention window: each is served again in the newest version
// of its name the store holds, instead of answering 404. It runs on its own, so it keeps its
// own handles: a start that stops early (a port in use) ends before it does.
runtime::Task<void> mend_recorded_versions(core::db::Database db, core::blob::BlobStoreHandle store) {
    std::uint64_t recorded = 0;
    std::string failure;
    try {
        auto mending = service::libraries::mend_recorded_versions(db, *store);
        recorded = co_await std::move(mending);
    } catch (const std::exception& e) {
        failure = core::error_text(e);
    }
    if (!failure.empty()) {
        log::warn(kTarget, "Could not look for the recorded versions gone from the store", {{"error", failure}});
    } else if (recorded > 0) {
        log::warn(kTarget, "Versions the catalogue records were gone from the store; the newest stored ones are served",
                  {{"count", static_cast<std::int64_t>(recorded)}});
    }
}

runtime::Task<void> resume_write_backs(service::metadata_update::PostUpdateServices services) {
    auto resuming = service::metadata_update::resume_pending_write_backs(std::move(services));
    co_await std::move(resuming);
}

// Bounded by the probe's own time limit: a store that stalls every request must not keep the
// server from listening (and from saying, on its health routes, that the store is unhealthy).
// Whether the store answered the probe.
runtime::Task<bool> probe_store(const core::blob::BlobStore& store) {
    auto outcome = co_await store.probe(std::string(kProbeKey));
    if (outcome.healthy) {
        log::info(kTarget, "Spaces backend reachable");
    } else {
        log::error(kTarget, "Spaces backend unreachable at startup (continuing; requests will surface errors)",
                   {{"error", outcome.error}, {"problem", core::storage_fault_word(outcome.fault)}});
    }
    co_return outcome.healthy;
}

// SQLite's quick check of every page of the catalogue. A damaged catalogue is still served, as
// what still reads can be saved from it (a backup, an export), but the operator is told at once
// and health reports the database down until the file is repaired and the server restarted.
runtime::Task<void> check_catalogue(const core::db::Database& db) {
    std::vector<std::string> problems;
    try {
        problems = co_await db.read([](core::db::Connection& c) { return core::repository::health::quick_check_problems(c); });
    } catch (const std::exception& e) {
        problems = {e.what()};
    }
    if (problems.empty()) co_return;
    const std::string found = fmt::format("{}", fmt::join(problems, "; "));
    log::error(kTarget,
               "The catalogue is damaged: the check at start found errors in its file. Serving on, with health "
               "reporting the database down; stop the server, restore the last backup (folioark db restore) or "
               "repair the file, and start again",
               {{"path", db.reader().options().path}, {"problems", found}});
    db.note_damage(fmt::format("the check at start found: {}", found));
}

}  // namespace

runtime::DescriptorBudget size_descriptors(const config::AppConfig& config) {
    const auto limit = runtime::raise_open_file_limit();
    runtime::DescriptorNeeds needs;
    // The server's catalogue handle and one more (a check or a copy it opens for a while).
    needs.catalogue_connections = 2 * (1 + core::db::Database::reader_pool_size(runtime::available_cpus()));
    needs.store_operations = static_cast<std::size_t>(std::max<std::uint64_t>(config.storage.max_concurrency, 1));
    needs.file_work_threads = runtime::file_work_pool_size();
    needs.blocking_threads = runtime::blocking_pool_size();
    needs.outward_places = runtime::place_row(runtime::Place::Outward).whole;
    needs.child_processes = runtime::kChildProcessPlaces;
    needs.configured_connections = static_cast<std::size_t>(std::max<std::uint64_t>(config.server.max_connections, 1));
    needs.configured_connections_per_caller = static_cast<std::size_t>(config.server.max_connections_per_address);
    const auto budget = runtime::plan_descriptors(limit.soft, needs);
    runtime::size_open_files(budget);
    log::info(kTarget, "Open files sized",
              {{"limit", static_cast<std::int64_t>(budget.limit)},
               {"limit_before", static_cast<std::int64_t>(limit.soft_before)},
               {"hard_limit", static_cast<std::int64_t>(limit.hard)},
               {"reserved", static_cast<std::int64_t>(budget.reserve)},
               {"connections", static_cast<std::int64_t>(budget.connections)},
               {"connections_per_address", static_cast<std::int64_t>(budget.connections_per_caller)},
               {"http2_streams", static_cast<std::int64_t>(budget.http2_streams)},
               {"answer_files", static_cast<std::int64_t>(budget.answer_files)},
               {"answer_files_per_caller", static_cast<std::int64_t>(budget.answer_files_per_caller)}});
    if (budget.reserve < budget.reserve_wanted) {
        log::warn(kTarget, "The open-file limit is too low for what the server keeps open itself; raise the hard limit",
                  {{"limit", static_cast<std::int64_t>(budget.limit)},
                   {"wanted", static_cast<std::int64_t>(budget.reserve_wanted * 2)}});
    }
    return budget;
}

runtime::Task<void> run(config::AppConfig config, core::db::Database db, ServeControl control) {
    auto executor = co_await asio::this_coro::executor;

    // The product's start line; the fields let an operator match a log to a build and a data directory.
    log::info(kTarget, "Starting Folioark",
              {{"version", config.app.version}, {"port", config.server.port}, {"data_path", config.app.path_config}});
    // Before anything is changed: the command made the same check before it made the catalogue.
    refuse_unusable_configuration(config);
    if (config.app.jwt_secret == config::default_jwt_secret()) {
        // Said at start: otherwise the first sign is every client logged out after a restart.
        log::warn(kTarget, "JWT_SECRET is not set: a random signing secret was made for this run, so every login "
                           "token stops working when the server restarts; set JWT_SECRET (or app.jwt_secret) to a "
                           "secret of 32 bytes or more");
    }
    // Before anything else is opened: the connections and the answers' files are sized within
    // the limit, around what the catalogue, the store and the pools keep open.
    const auto descriptors = size_descriptors(config);

    co_await check_catalogue(db);
    co_await fail_stale_tasks(db);
    auto jwt = core::auth::jwt::JwtService::from_secret(config.app.jwt_secret);

    const bool admin_exists = co_await any_admin_exists(db);
    api::setup::log_setup_exposure(config, admin_exists);

    // The key that seals stored secrets lives beside the database, not in it.
    service::secrets::SecretBoxHandle secrets;
    try {
        secrets = service::secrets::SecretBox::open_or_create(std::filesystem::path(config.app.path_config) /
                                                              service::secrets::SecretBox::key_file_name);
    } catch (const std::exception& e) {
        log::error(kTarget, fmt::format("Refusing to start: {}", e.what()));
        throw ServeExit(1);
    }

    // One address policy for every request a user, a setting or an outside answer can point
    // somewhere: downloads, the OpenID provider's, and every redirect hop of the clients that
    // talk to configured services (the metadata providers among them).
    std::shared_ptr<const service::remote_fetch::UrlPolicy> fetch_policy;
    try {
        fetch_policy = std::make_shared<const service::remote_fetch::UrlPolicy>(
            service::remote_fetch::UrlPolicy::strict_allowing(config.app.private_fetch_networks));
    } catch (const core::ApiError& e) {
        log::error(kTarget, fmt::format("Refusing to start: {}", e.text()));
        throw ServeExit(1);
    }
    config.metadata.endpoints.allow_redirect = service::remote_fetch::connect_guard(*fetch_policy);

    auto store = open_object_store(config);
    log::info(kTarget, "Object storage initialized", {{"backend", store->is_local ? "local" : "spaces"}});
    // A bucket that did not answer the probe in its short limit is not asked whose it is now:
    // the start goes on as for any unreachable store, and the claim is checked in the
    // background. Until it is confirmed, the store takes no write and no delete of this server.
    const bool answered = store->is_local || co_await probe_store(*store);
    store->hold_writes(std::string(kClaimPending), std::string(service::libraries::store_claim_key));
    if (answered) {
        const auto claim = co_await check_store_claim(config, db, *store, true);
        if (claim == ClaimCheck::Refused) throw ServeExit(1);
        if (claim == ClaimCheck::Confirmed) store->release_writes();
    }
    if (store->writes_held()) {
        // Checked in the background, at once: a store that fails its probe may still answer
        // reads, and one that holds this catalogue's claim is confirmed without a write. The start
        // waits for the first outcome no longer than the probe's own limit.
        auto first = std::make_shared<std::atomic<int>>(-1);
        runtime::spawn(executor, confirm_claim_later(config, db, store, control.stop, first), "store claim");
        if (!answered) {
            const auto until = std::chrono::steady_clock::now() +
                               std::max<std::chrono::milliseconds>(std::chrono::milliseconds(config.storage.probe_timeout_ms),
                                                                   std::chrono::milliseconds(100));
            while (first->load() < 0 && std::chrono::steady_clock::now() < until && !control.stop.is_cancelled()) {
                co_await runtime::sleep_for(std::chrono::milliseconds(50));
            }
            if (first->load() == static_cast<int>(ClaimCheck::Refused)) {
                log::error(kTarget, "Refusing to start: the store belongs to another catalogue (see above)");
                throw ServeExit(1);
            }
            if (first->load() != static_cast<int>(ClaimCheck::Confirmed)) {
                log::error(kTarget, "Could not check which catalogue the store belongs to: it did not answer the probe; "
                                    "writes to the store wait until it answers (checking again in the background)");
            }
        }
    }

    const auto cache_root = config.cache_dir();
    core::blob::CacheClaim cache_claim;
    std::optional<std::string> cache_refused;
    try {
        // Named first: g++ 12 destroys twice what a coroutine call inside co_await takes by value.
        auto prepare_cache = core::blob::init_cache_dirs(cache_root, config.cache_dir_is_default(), control.stop);
        // Held for the whole run: another server or import starting on this cache leaves this
        // one's transient files alone.
        cache_claim = co_await std::move(prepare_cache);
    } catch (const core::blob::CacheRefused& e) {
        cache_refused = e.what();
    }
    if (cache_refused) {
        log::error(kTarget, fmt::format("Refusing to start: {}", *cache_refused));
        throw ServeExit(1);
    }
    // A signal while the start waited for the cache: nothing has been served, nothing to stop.
    if (control.stop.is_cancelled()) co_return;
    core::blob::spawn_cache_sweeper(executor, cache_root, config.storage.cache_max_bytes);
    // Only the local store has part files: an S3 upload is invisible until it completes.
    if (store->is_local) {
        runtime::spawn(executor, once_claimed(store, control.stop, sweep_abandoned_parts(config.local_storage_root())),
                       "abandoned part files");
    }

    // The one broker of the process; the background work that raises events and the /ws
    // route share it through the application state.
    stomp::broker::StompBroker broker;
    stomp::events::EventPublisher events(broker, db);
    // Sends an earlier run left unfinished (a crash, a kill) are recorded as failed, each audited.
    auto ending_sends = service::mail::end_unfinished_sends(db, events);
    if (const auto unfinished = co_await std::move(ending_sends); unfinished > 0) {
        log::warn(kTarget, "Marking email sends an earlier run left unfinished as FAILED",
                  {{"count", static_cast<std::int64_t>(unfinished)}});
    }

    // Background work: the task executor, the hourly WAL checkpoint and retention sweep, the bookdrop poller and
    // the cron loops of the schedules stored when the server starts.
    // Their events go through the event publisher of the broker above.
    service::tasks::ProgressSink progress_sink;
    std::optional<service::tasks::LibraryEvents> library_events;
    service::tasks::BookdropNotifier bookdrop_notifier;
    if (events.active()) {
        progress_sink = service::tasks::task_progress_sink(events);
        library_events = service::tasks::library_events(events);
        // Books a library sync takes back in go out as new books, with the summary the upload
        // routes send.
        library_events->book_added = [events](std::int64_t library_id, std::int64_t book_id) -> runtime::Task<void> {
            auto announcing = api::upload::announce_new_book(events, book_id, library_id);
            co_await std::move(announcing);
        };
        bookdrop_notifier = service::tasks::bookdrop_notifier(events, db);
    }
    auto task_executor = service::tasks::TaskExecutor::create(db, std::move(progress_sink));
    service::tasks::TaskServices task_services{db, store, cache_root, std::move(library_events)};
    // Every library scan, however started, reports to the scan event streams of the state.
    auto scanning_libraries = std::make_shared<api::scan_events::ScanningLibraries>();
    auto scan_event_sender = std::make_shared<api::scan_events::ScanEventSender>(api::scan_events::scan_event_capacity);
    task_services.scan_step = api::scan_events::step_publisher(scan_event_sender);
    task_services.scanning_libraries = scanning_libraries;
    task_services.metadata = config.metadata;
    task_services.retention = service::libraries::retention_window(config.storage.retention_days);
    task_services.events = events;
    runtime::spawn(executor, service::tasks::checkpoint_loop(db), "wal checkpoint");
    runtime::spawn(executor, service::tasks::retention_loop(db, service::tasks::retention_settings(config.server)),
                   "retention sweep");
    service::tasks::spawn_bookdrop_watcher(executor, db, store, cache_root, config.storage.bookdrop_poll_seconds,
                                           std::move(bookdrop_notifier));
    service::health::spawn_health_broadcaster(executor, db, store, events);
    // Damage that comes after the start's check, where no statement has met it yet.
    runtime::spawn(executor, service::health::watch_catalogue(db), "catalogue check");
    // Files catalogued before KOReader document ids were kept get theirs once, in the background.
    runtime::spawn(executor, giving_back_memory(service::koreader::fill_missing_document_ids(db, store)),
                   "koreader document ids");
    // Books whose import was cut short between their rows and their covers get them now, and
    // the books of a bulk import their WebP companions.
    runtime::spawn(executor, once_claimed(store, control.stop, ingest_repair(service::ingest::IngestServices{db, store, {}})),
                   "pending book artifacts");
    runtime::spawn(executor, giving_back_memory(once_claimed(store, control.stop, mend_recorded_versions(db, store))),
                   "recorded versions");
    // Metadata edits whose write-back into the files an earlier run did not finish.
    runtime::spawn(executor,
                   once_claimed(store, control.stop,
                                resume_write_backs(service::metadata_update::PostUpdateServices{db, store, cache_root})),
                   "pending write-backs");
    // Covers whose WebP companion an import of an earlier version left unwritten.
    service::covers::spawn_webp_completion(executor, db, store);
    // Providers that cannot work without an address or a key are not offered: say so once.
    auto telling = metadata::provider_registry::log_unconfigured_providers(db, config.metadata);
    co_await std::move(telling);
    auto cron = service::tasks::CronScheduler::create(task_services, task_executor, executor);
    auto start_cron = cron->start();
    co_await std::move(start_cron);

    const std::string addr = fmt::format("{}:{}", config.server.listen_address, config.server.port);

    // The networks accounts signed in from before this start keep their own window, as they did.
    auto login_limiter = std::make_shared<service::auth::LoginLimiter>();
    auto restoring = service::auth::restore_known_networks(db, *login_limiter);
    co_await std::move(restoring);
    service::auth::keep_known_networks(db, *login_limiter, executor);

    // The state is assembled after every background loop has started, so no loop ever sees it,
    // in the order its services come up: the request metrics recorder, the OIDC client, then the
    // start instant just before the router.
    http::Handler handler;
    http::ServerOptions server_options;
    server_options.logged_target = api::logged_target;
    std::shared_ptr<service::mail::MailSends> mail_sends;
    try {
        // A reverse proxy carries every client's requests over its own connections: its address
        // is not held to one client's share.
        auto proxies = std::make_shared<const service::auth::TrustedProxies>(
            service::auth::TrustedProxies::parse(config.app.trusted_proxies));
        if (!proxies->empty())
            server_options.unbounded_address = [proxies](std::string_view address) { return proxies->contains(address); };
        auto metrics = control.metrics ? control.metrics : api::metrics_middleware::install_recorder();
        auto oidc = core::auth::oidc::OidcService::create(service::remote_fetch::connect_guard(*fetch_policy));
        const auto start_instant = std::chrono::steady_clock::now();
        const auto heavy_limit = std::chrono::milliseconds(
            std::clamp<std::uint64_t>(config.server.heavy_read_time_limit_ms, 1, 24ULL * 3600 * 1000));
        api::AppState state{
            .db = db.with_heavy_read_limit(heavy_limit),
            .config = config,
            .blob = store,
            .jwt = std::move(jwt),
            .oidc = std::move(oidc),
            .start_instant = start_instant,
            .metrics = std::move(metrics),
            .broker = broker,
            .stomp_settings = {},
            .device_credentials = api::device_auth::device_credentials(),
            .task_executor = task_executor,
            .task_services = task_services,
            .cron_scheduler = cron,
            .events = events,
            .scanning_libraries = scanning_libraries,
            .scan_event_sender = scan_event_sender,
            .secrets = secrets,
        };
        state.remote_url_policy = std::move(fetch_policy);
        state.login_limiter = login_limiter;
        if (control.adjust_state) control.adjust_state(state);
        mail_sends = state.mail_sends;
        handler = build_app(std::move(state));
    } catch (const core::ApiError& e) {
        // A router that cannot be built (an unusable CORS origin list) is a configuration
        // the server cannot work with, refused like the others.
        log::error(kTarget, fmt::format("Refusing to start: {}", e.text()));
        throw ServeExit(1);
    }

    http::ignore_sigpipe();
    server_options.max_connections = descriptors.connections;
    server_options.max_connections_per_address = descriptors.connections_per_caller;
    server_options.http2_max_streams = descriptors.http2_streams;
    // At least a second: a deadline of nothing would close every connection before it spoke.
    // (The head deadline bounds it from above.)
    server_options.first_request_timeout =
        std::chrono::seconds(std::clamp<std::uint64_t>(config.server.first_request_seconds, 1, 3600));
    http::Server server(executor, std::move(handler), server_options);
    std::uint16_t bound = 0;
    try {
        bound = server.listen(config.server.listen_address, config.server.port);
    } catch (const boost::system::system_error& e) {
        throw bind_failure(addr, e.code().message(), e.code() == boost::system::errc::address_in_use);
    } catch (const std::system_error& e) {
        throw bind_failure(addr, e.code().message(), e.code() == std::errc::address_in_use);
    } catch (const std::exception& e) {
        throw bind_failure(addr, e.what(), false);
    }
    // The port bound, not the one asked for: port 0 leaves the choice to the system, and the
    // operator (or a script) learns it from this line.
    log::info(kTarget, "Listening", {{"addr", fmt::format("{}:{}", config.server.listen_address, bound)}});
    if (control.on_listening) control.on_listening(bound);
    server.start();

    co_await control.stop.cancelled();
    server.stop();
    // The work requests and schedules left running ends now, each piece recorded as ended by the
    // stop: the sends within their bound, the tasks at once.
    auto stopping_sends =
        mail_sends->stop(db, events, std::min<std::chrono::steady_clock::duration>(service::mail::kSendStopBound,
                                                                                   runtime::stop_time_left()));
    co_await std::move(stopping_sends);
    auto ending_tasks = task_executor->end_at_stop();
    co_await std::move(ending_tasks);
}

}  // namespace folioark::app::serve
