// The folioark executable: the HTTP server and the administrative commands share one entry.
// main parses the command line, builds the runtime and runs async_main on it; async_main
// sets up logging and the configuration, opens the catalogue and dispatches.

#include "app/cli/cli.hpp"
#include "config/app_config.hpp"
#include "core/error/api_error.hpp"
#include "bin/commands/common.hpp"
#include "bin/commands/config.hpp"
#include "bin/commands/db.hpp"
#include "bin/commands/export.hpp"
#include "bin/commands/gc.hpp"
#include "bin/commands/health.hpp"
#include "bin/commands/import.hpp"
#include "bin/commands/scan.hpp"
#include "bin/commands/serve.hpp"
#include "bin/commands/user.hpp"
#include "app/serve/serve.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shares.hpp"
#include "platform/runtime/work_gate.hpp"
#include "service/covers/cover_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace folioark::bin {
namespace {

namespace cli = app::cli;
namespace cmd = commands;

// Sub-commands that bring the schema up to date before they run; a dry run or a listing
// migrates too, so what it shows is what a real run would act on.
bool migrates_first(const cli::Commands& command) {
    return std::holds_alternative<cli::Serve>(command) || std::holds_alternative<cli::Scan>(command) ||
           std::holds_alternative<cli::User>(command) || std::holds_alternative<cli::Import>(command) ||
           std::holds_alternative<cli::Gc>(command);
}

// A bucket's settings that name no bucket are refused before the catalogue, its key or a lock
// is made: a start they end leaves the data directory as it found it. Said as the store itself
// says it when the command would open it.
void refuse_incomplete_store_settings(const config::AppConfig& config, const cli::Commands& command) {
    const bool serve = std::holds_alternative<cli::Serve>(command);
    const bool uses_store = serve || std::holds_alternative<cli::Scan>(command) ||
                            std::holds_alternative<cli::Import>(command) || std::holds_alternative<cli::Gc>(command);
    if (!uses_store || text::ascii_lower(config.storage.backend) != "spaces") return;
    const auto missing = config.storage.missing_s3_settings();
    if (missing.empty()) return;
    const std::string text =
        core::ApiError::storage(fmt::format("STORAGE_BACKEND=spaces requires {} to be set", fmt::join(missing, ", "))).text();
    if (serve) {
        log::error(app::serve::kTarget, "Refusing to start: " + text);
        cmd::fail("", 1);
    }
    cmd::fail(fmt::format("Storage configuration error: {}\n", text));
}

runtime::Task<void> async_main(cli::Cli args) {
    log::init_logging(args.verbose);
    config::LoadOptions options{.data_dir = args.data_dir, .config_path = args.config};
    // A configuration that does not load stops every command, `config show` included: the
    // defaults would put the catalogue in another data directory, with first-run setup open,
    // and to the operator the books would look lost.
    std::optional<config::AppConfig> loaded;
    try {
        loaded = config::AppConfig::load(options, config::LoadEnvironment::from_process());
    } catch (const config::ConfigError& e) {
        cmd::fail(fmt::format("Configuration error: {}\n", e.what()));
    }
    config::AppConfig config = std::move(*loaded);

    const cli::Commands command = args.command ? *args.command : cli::Commands{cli::Serve{}};
    if (const auto* s = std::get_if<cli::Serve>(&command); s && s->port) config.server.port = *s->port;

    if (const auto* c = std::get_if<cli::Config>(&command)) {
        const auto& show = std::get<cli::ConfigShow>(c->action);
        cmd::config::show(config, show.json, show.no_redact);
        co_return;
    }

    if (const auto* h = std::get_if<cli::Health>(&command)) {
        co_await cmd::health::run(config, *h);
        co_return;
    }

    if (const auto* d = std::get_if<cli::Db>(&command)) {
        if (const auto* r = std::get_if<cli::DbRestore>(&d->action)) {
            // Before the catalogue is opened: the restore holds it alone.
            co_await cmd::db::restore(config, r->backup_path);
            co_return;
        }
    }

    if (const auto* s = std::get_if<cli::Scan>(&command)) cmd::scan::refuse_bad_arguments(*s);
    // Before a mistyped --data-dir is made into a data directory with a catalogue in it.
    if (const auto* u = std::get_if<cli::User>(&command)) cmd::user::refuse_bad_arguments(u->action);

    refuse_incomplete_store_settings(config, command);
    // A start whose configuration cannot work is refused before the data directory, the
    // catalogue, secret.key or the store's claim is made: the corrected start finds none of them.
    if (std::holds_alternative<cli::Serve>(command)) cmd::serve::refuse_unusable_configuration(config);
    // A restore that has not ended leaves the catalogue to the restore that ends or undoes it:
    // the commands that change the catalogue or collect from the store refuse it; those that
    // only read (db info, db backup, export) still run.
    const auto refuse_unfinished_restore = [&config, &command] {
        if (std::holds_alternative<cli::Gc>(command)) {
            cmd::refuse_unfinished_restore(config, "collect");
        } else if (const auto* d = std::get_if<cli::Db>(&command); !d || std::holds_alternative<cli::DbMigrate>(d->action)) {
            if (!std::holds_alternative<cli::Export>(command)) cmd::refuse_unfinished_restore(config, "start");
        }
    };
    // Before the catalogue is opened (a missing one would be made), and again under the hold: a
    // restore stopped between the first look and the hold left its mark.
    refuse_unfinished_restore();
    const core::db::Database db = co_await cmd::open_database(config);
    // Held shared by every command on the catalogue, so that a restore never runs beside one.
    // Both holds last as long as the process: until the catalogue is closed, and past any work
    // that still uses it while the process ends.
    cmd::keep_until_exit(cmd::hold_catalogue(config, false));
    refuse_unfinished_restore();
    // Before the migrations and the start-up repairs: a second server on the same data
    // directory ends here. The commands meant to run beside a server take no hold.
    if (std::holds_alternative<cli::Serve>(command)) cmd::keep_until_exit(cmd::hold_data_directory(config));
    if (migrates_first(command)) {
        std::optional<std::string> failure;
        bool damaged = false;
        try {
            co_await db.run_migrations();
        } catch (const std::exception& e) {
            failure = e.what();
            damaged = cmd::is_damaged_catalogue(e);
        }
        // Damaged pages met by the migrations are the file's fault, not the migrations': the way
        // back is the one any damage found at the start has.
        if (damaged) cmd::fail(fmt::format("Error: {}\n", cmd::damaged_catalogue_text(cmd::database_path(config), *failure)));
        if (failure) cmd::fatal_stop("Failed to run database migrations", *failure);
    }

    // Damage a later step meets (a start-up repair, a command's own reads) is told as the
    // migrations' is: the file is at fault, and a restore or a repair mends it.
    const std::string catalogue_path = cmd::database_path(config);
    std::optional<std::string> damage;
    try {
        if (const auto* sv = std::get_if<cli::Serve>(&command)) {
            // Named first: g++ 12 destroys twice what a coroutine call inside co_await takes by value.
            auto server = cmd::serve::run(std::move(config), *sv, db);
            co_await std::move(server);
        } else if (const auto* s = std::get_if<cli::Scan>(&command)) {
            co_await cmd::scan::run(config, db, *s);
        } else if (const auto* u = std::get_if<cli::User>(&command)) {
            co_await cmd::user::run(db, u->action);
        } else if (const auto* d = std::get_if<cli::Db>(&command)) {
            co_await cmd::db::run(db, catalogue_path, d->action);
        } else if (const auto* i = std::get_if<cli::Import>(&command)) {
            co_await cmd::import::run(config, db, *i);
        } else if (const auto* g = std::get_if<cli::Gc>(&command)) {
            co_await cmd::gc::run(config, db, g->dry_run);
        } else if (const auto* e = std::get_if<cli::Export>(&command)) {
            co_await cmd::export_::run(db, *e);
        }
    } catch (const core::DatabaseError& e) {
        if (!e.is_corrupt()) throw;
        damage = e.what();
    }
    if (damage) cmd::fail(fmt::format("Error: {}\n", cmd::damaged_catalogue_text(catalogue_path, *damage)));
}

}  // namespace
}  // namespace folioark::bin

int main(int argc, char** argv) {
    using namespace folioark;
    // A cover extraction the server runs in a process of its own (see cover_sources.hpp).
    if (service::covers::is_cover_extraction_child(argc, argv)) return service::covers::run_cover_extraction_child(argc, argv);
    // libarchive keeps UTF-8 entry names only under a UTF-8 character type.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Parsing needs nothing else and may end the process (help, version, usage errors), so it
    // runs before any thread exists.
    app::cli::Cli args = app::cli::Cli::parse(argc, argv);
    if (args.command && std::holds_alternative<app::cli::Import>(*args.command)) bin::commands::import::prepare_process();
    // Before any thread exists, as the allocator's arenas are made per thread. A server lives
    // long: what a burst of large work freed must go back to the system.
    else if (args.command && std::holds_alternative<app::cli::Serve>(*args.command)) runtime::tune_allocator();

    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return bin::commands::exit_fatal;
    }
    int status = 0;
    try {
        rt->block_on(bin::async_main(std::move(args)));
    } catch (const bin::commands::CommandExit& exit) {
        status = exit.status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "Unexpected failure: %s\n", e.what());
        status = bin::commands::exit_fatal;
    }
    // A child process (a converter) is not waited for: it is killed with what it started.
    runtime::stop_children();
    // File work holds no catalogue connection: past its grace, a job that has not stopped (one
    // deep in a library call) is left to end with the process rather than hold the stop. The
    // catalogue was closed with the command's frame; the runtime is not taken down under it,
    // as the job refers to the task that awaits it.
    if (!runtime::wait_file_work_idle(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(3),
                                                                                   runtime::stop_time_left()))) {
        log::warn("folioark::main", "Stopping with file work still running",
                  {{"running", static_cast<std::int64_t>(runtime::file_work_counts().running)}});
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    // Blocking work that does not end within the runtime's bound (a call into a store or a disk
    // that hangs) is left to end with the process, as file work is.
    if (!rt->shutdown()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    rt.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
