/*
 * Runs one orphan-collection pass over the claimed store and the catalogue, then prints the
 * summary it returns or fails with the error's text.
 */
#include "bin/commands/gc.hpp"

#include "bin/commands/common.hpp"
#include "core/error/error_text.hpp"
#include "service/libraries/orphan_collection.hpp"

#include <fmt/format.h>

namespace folioark::bin::commands::gc {

runtime::Task<void> run(const folioark::config::AppConfig& config, const core::db::Database& db, bool dry_run) {
    // Outside the try: an exception from opening or claiming the store leaves as it is, without
    // the "GC failed" prefix.
    const auto store = co_await open_claimed_store(config, db);
    runtime::CancellationToken cancel;  // nothing cancels a command run
    std::string summary;
    std::optional<std::string> failure;
    try {
        summary = co_await service::libraries::collect_orphan_objects(
            db, *store, cancel, dry_run, service::libraries::orphan_grace_window,
            service::libraries::retention_window(config.storage.retention_days));
    } catch (const std::exception& e) {
        // Only the text is kept, so the failure is reported after the handler has ended; an
        // exception not derived from std::exception passes through.
        failure = core::error_text(e);
    }
    if (failure) fail(fmt::format("GC failed: {}\n", *failure));
    print(summary + "\n");
}

}  // namespace folioark::bin::commands::gc
