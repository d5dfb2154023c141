#include "bin/commands/serve.hpp"

#include "api/app/owed_answers.hpp"
#include "app/serve/serve.hpp"
#include "bin/commands/common.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/shares.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

namespace folioark::bin::commands::serve {
namespace {

namespace asio = boost::asio;

// Cancels `stop` on the first SIGINT or SIGTERM: the listener closes, the e-mail sends and tasks
// under way are ended and recorded, run() returns and the process ends through main's normal
// path, so the database pools close and SQLite folds its write-ahead log back into the file. File work still queued is dropped and file work under
// way is told to stop (main bounds the wait for it); child processes (a converter, a cover
// extraction) are killed with whatever they started. Ends quietly when the signal set is
// cancelled.
runtime::Task<void> stop_on_signal(std::shared_ptr<asio::signal_set> signals, runtime::CancellationToken stop) {
    try {
        const int number = co_await signals->async_wait(asio::use_awaitable);
        // Every wait of the stop from here on is within one bound.
        runtime::begin_stop();
        log::info(app::serve::kTarget, "Stopping on signal", {{"signal", number}});
        stop.cancel();
        runtime::stop_file_work();
        // A converter may run for minutes, or hang: the stop does not wait for it.
        runtime::stop_children();
    } catch (const std::exception&) {
    }
}

}  // namespace

void refuse_unusable_configuration(const folioark::config::AppConfig& config) {
    try {
        app::serve::refuse_unusable_configuration(config);
    } catch (const app::serve::ServeExit& e) {
        throw CommandExit{e.exit_status};
    }
}

runtime::Task<void> run(folioark::config::AppConfig config, app::cli::Serve args, core::db::Database db) {
    if (args.port) config.server.port = *args.port;
    auto executor = co_await asio::this_coro::executor;

    app::serve::ServeControl control;
    auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM);
    runtime::spawn(executor, stop_on_signal(signals, control.stop), "signal watch");

    std::optional<app::serve::ServeExit> ended;
    try {
        // Named first: g++ 12 destroys twice what a coroutine call inside co_await takes by value.
        auto serving = app::serve::run(std::move(config), std::move(db), control);
        co_await std::move(serving);
    } catch (const app::serve::ServeExit& e) {
        ended = e;
    }
    // The listener is closed: the requests whose work the stop ended are answered before the
    // process goes on to end (within the stop's promise of 10 seconds).
    if (!ended) co_await api::owed_answers_sent(std::chrono::seconds(3));
    signals->cancel();
    if (!ended) co_return;
    if (!ended->message.empty()) fatal_stop(ended->message, ended->error);
    throw CommandExit{ended->exit_status};
}

}  // namespace folioark::bin::commands::serve
