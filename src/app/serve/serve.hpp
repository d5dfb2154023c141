#pragma once
// The server's start-up: repair what an unclean stop left, refuse a configuration that cannot
// work, open the object store, prepare the file cache, start the background work, assemble the
// whole application state and its router, bind, and serve until asked to stop.

#include "api/app/app_state.hpp"
#include "config/app_config.hpp"
#include "core/auth/access_token.hpp"
#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "service/tasks/task_executor.hpp"
#include "service/tasks/task_dispatch.hpp"
#include "platform/http/router.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::app::serve {

inline constexpr std::string_view kTarget = "folioark::commands::serve";
// The object asked for when probing an S3-compatible store at start; absent is fine.
inline constexpr std::string_view kProbeKey = "healthcheck-probe";
inline constexpr std::size_t kScanEventCapacity = 256;

// A start that cannot go on; the process ends with `exit_status`. The refusals (status 1) are
// logged and carry no text. A fatal stop (status 101) carries what goes to standard error:
// `message` ("Failed to bind address") and the cause in `error`.
class ServeExit : public std::runtime_error {
public:
    ServeExit(int status, std::string message = {}, std::string error = {});
    int exit_status;
    std::string message;
    std::string error;
};

// The object-store settings of the configuration, with the local root and cache root resolved.
core::blob::StoreSettings store_settings(const config::AppConfig& config);

// Tasks left ACCEPTED or IN_PROGRESS by a stop that did not let them finish are marked FAILED. A failing
// query is passed over silently: the repair must never keep the server from starting.
runtime::Task<void> fail_stale_tasks(const core::db::Database& db);

// Raises the process's soft open-file limit to its hard limit and sizes, within it, the
// connections, the HTTP/2 streams and the answers' open files (runtime/open_files.hpp) around
// what the catalogue, the store and the pools of this configuration keep open; says so in the
// log ("Open files sized", with the numbers) and answers the sizes.
runtime::DescriptorBudget size_descriptors(const config::AppConfig& config);

// Throws ServeExit(1) after logging the refusal when the secret is shorter than 32 bytes.
void check_jwt_secret(const config::AppConfig& config);

// Every check of the configuration alone, each refusal logged ("Refusing to start: …") and
// thrown as ServeExit(1): the JWT secret, identity headers without trusted proxies, the trusted
// proxies and private fetch networks, ALLOWED_ORIGINS and ALLOWED_HOSTS, the store settings.
// Made before the start makes or claims anything (the data directory and its catalogue,
// secret.key, the store's claim, the cache directories), so a mistyped setting leaves nothing
// a corrected start would then meet. Logs nothing when the configuration passes.
void refuse_unusable_configuration(const config::AppConfig& config);

struct ServeControl {
    // Cancelling it stops the listener and makes run() return.
    runtime::CancellationToken stop;
    // Called once the listener is bound, with the port it really got (0 asks for any).
    std::function<void(std::uint16_t)> on_listening;
    // Where the request metrics go; the process-wide recorder when unset (tests give their own).
    std::shared_ptr<api::metrics_middleware::RequestMetrics> metrics;
    // Called with the assembled application state just before its router is built, for what a
    // caller adds to it (the device-credential resolvers of a test, say).
    std::function<void(api::AppState&)> adjust_state;
};

// The start-up sequence (refuse_unusable_configuration first), then the application state and its router, then serving until
// `control.stop` is cancelled. Throws ServeExit for the refusals (status 1, logged: an
// unusable configuration, an unusable CORS origin list among them) and for a failed bind
// (status 101, its text for standard error).
runtime::Task<void> run(config::AppConfig config, core::db::Database db, ServeControl control);

}  // namespace folioark::app::serve
