#include "service/tasks/task_executor.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/task_rows.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace folioark::service::tasks {

namespace asio = boost::asio;
namespace task_repo = repository::task;
using models::enums::TaskStatus;
using models::enums::TaskType;

namespace {

constexpr std::string_view kTaskStarted = "Task started";
constexpr std::string_view kCancelledByUser = "Task cancelled by user";
constexpr std::string_view kStoppedBeforeEnd = "Server stopped before task completed";
constexpr std::string_view kServerStopping = "The server is stopping";

}  // namespace

std::string to_json_text(const TaskProgressEvent& event) {
    std::string out;
    out.reserve(128);
    out += "{\"taskId\":";
    json::append_escaped(out, event.task_id);
    out += ",\"taskType\":";
    json::append_escaped(out, event.task_type);
    out += ",\"message\":";
    if (event.message) json::append_escaped(out, *event.message);
    else out += "null";
    out += ",\"progress\":";
    out += event.progress ? std::to_string(*event.progress) : "null";
    out += ",\"taskStatus\":";
    json::append_escaped(out, event.task_status);
    out += "}";
    return out;
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& e) {
        return e.text();
    } catch (const DatabaseError& e) {
        return ApiError(e).text();
    } catch (const std::exception& e) {
        return ApiError::internal(e.what()).text();
    } catch (...) {
        return "unknown error";
    }
}

std::shared_ptr<TaskExecutor> TaskExecutor::create(db::Database db, ProgressSink sink) {
    return std::shared_ptr<TaskExecutor>(new TaskExecutor(std::move(db), std::move(sink)));
}

runtime::Task<void> TaskExecutor::publish(TaskProgressEvent event) const {
    if (!sink_) co_return;
    auto failure = co_await runtime::failure_of(sink_(event));
    if (failure) {
        log::warn(kExecutorTarget, "Failed to publish task progress",
                  {{"task_id", event.task_id}, {"error", runtime::error_text(failure)}});
    }
}

runtime::Task<std::string> TaskExecutor::submit(TaskType type, std::int64_t user_id,
                                                std::optional<std::string> task_options, TaskBody body) {
    const std::string type_name(models::enums::text(type));
    // A task submitted once the stop has ended the others would be left IN_PROGRESS.
    if (stopping_) throw ApiError::busy(std::string(kServerStopping));
    std::string id = crypto::uuid_v4();
    runtime::CancellationToken token;

    // The busy check and the insert are one writer transaction: two submitters of one type
    // cannot both see it idle.
    auto outcome = co_await db_.write(
        [&](db::Connection& c) { return task_repo::submit(c, id, type, user_id, task_options); });
    if (outcome == task_repo::SubmitOutcome::AlreadyRunning) {
        throw ApiError::conflict(task_repo::already_running_message(type));
    }
    cancel_tokens_.insert(id, Running{token, type_name});

    auto mark = db_.write([&](db::Connection& c) {
        task_repo::set_status(c, id, TaskStatus::InProgress, std::string(kTaskStarted));
    });
    if (auto failure = co_await runtime::failure_of(std::move(mark))) {
        // A row left ACCEPTED would keep its type busy for good: take it and the entry away.
        cancel_tokens_.remove(id);
        auto discard = db_.write([&](db::Connection& c) { task_repo::discard_accepted(c, id); });
        if (auto e = co_await runtime::failure_of(std::move(discard))) {
            log::error(kExecutorTarget, "Failed to remove task that could not start",
                       {{"task_id", id}, {"error", failure_text(e)}});
        }
        std::rethrow_exception(failure);
    }

    // Named first: g++ 12 destroys twice an aggregate built inside a co_await expression.
    TaskProgressEvent started{id, type_name, std::string(kTaskStarted), 0, "IN_PROGRESS"};
    auto announce = publish(std::move(started));
    co_await std::move(announce);

    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, run(shared_from_this(), id, type_name, token, std::move(body)), "task " + type_name);
    co_return id;
}

runtime::Task<void> TaskExecutor::run(std::shared_ptr<TaskExecutor> self, std::string id, std::string type_name,
                                      runtime::CancellationToken token, TaskBody body) {
    TaskContext context{id, type_name, self};
    std::string message;
    std::exception_ptr failure;
    try {
        auto running = body(token, context);
        message = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool succeeded = !failure;
    if (failure) message = failure_text(failure);
    auto finish = self->finish_task(id, type_name, succeeded, std::move(message));
    co_await std::move(finish);
}

runtime::Task<void> TaskExecutor::finish_task(const std::string& id, const std::string& type_name, bool succeeded,
                                              std::string message) {
    // No entry: a cancel request claimed the end and wrote it already.
    if (!cancel_tokens_.remove(id)) co_return;
    const TaskStatus status = succeeded ? TaskStatus::Completed : TaskStatus::Failed;

    auto finish = db_.write([&](db::Connection& c) { task_repo::finish(c, id, status, message); });
    if (auto failure = co_await runtime::failure_of(std::move(finish))) {
        log::error(kExecutorTarget, "Failed to mark task completed", {{"task_id", id}, {"error", failure_text(failure)}});
        // The row must still leave `tasks`, or its type would stay busy until a restart.
        auto archive = db_.write([&](db::Connection& c) { task_repo::archive(c, id); });
        if (auto e = co_await runtime::failure_of(std::move(archive))) {
            log::error(kExecutorTarget, "Failed to archive task", {{"task_id", id}, {"error", failure_text(e)}});
        }
    }
    std::optional<std::int32_t> progress;
    if (succeeded) progress = 100;
    TaskProgressEvent ended{id, type_name, std::move(message), progress, std::string(models::enums::text(status))};
    auto announce = publish(std::move(ended));
    co_await std::move(announce);
}

runtime::Task<void> TaskExecutor::report_progress(const TaskContext& context, std::int32_t progress,
                                                  std::optional<std::string> message) {
    auto update = db_.write([&](db::Connection& c) { task_repo::set_progress(c, context.task_id, progress, message); });
    if (auto failure = co_await runtime::failure_of(std::move(update))) {
        log::warn(kExecutorTarget, "Failed to report task progress",
                  {{"task_id", context.task_id}, {"error", failure_text(failure)}});
        co_return;
    }
    TaskProgressEvent event{context.task_id, context.task_type, std::move(message), progress, "IN_PROGRESS"};
    auto announce = publish(std::move(event));
    co_await std::move(announce);
}

runtime::Task<bool> TaskExecutor::cancel(const std::string& task_id) {
    auto running = cancel_tokens_.remove(task_id);
    if (!running) co_return false;
    // The end is written before the body is told to stop: when the database refuses it, the
    // entry goes back untouched and the task runs on to its own end, which frees its type.
    // Told first, a quick body could reach its end while the entry was out and leave the
    // row IN_PROGRESS, its type busy until a restart.
    auto finish = db_.write([&](db::Connection& c) {
        task_repo::finish(c, task_id, TaskStatus::Cancelled, std::string(kCancelledByUser));
    });
    if (auto failure = co_await runtime::failure_of(std::move(finish))) {
        cancel_tokens_.insert(task_id, *running);
        std::rethrow_exception(failure);
    }
    running->token.cancel();
    TaskProgressEvent cancelled{task_id, "", std::string(kCancelledByUser), std::nullopt, "CANCELLED"};
    auto announce = publish(std::move(cancelled));
    co_await std::move(announce);
    co_return true;
}

runtime::Task<std::size_t> TaskExecutor::end_at_stop() {
    stopping_ = true;
    // Each end is claimed here as a cancel request claims it: the body's own end, later, finds
    // no entry and writes nothing.
    std::vector<std::pair<std::string, Running>> ended;
    cancel_tokens_.remove_if([&ended](const std::string& id, const Running& running) {
        ended.emplace_back(id, running);
        return true;
    });
    for (auto& [id, running] : ended) {
        running.token.cancel();
        auto finish = db_.write([&](db::Connection& c) { task_repo::finish(c, id, TaskStatus::Failed, std::string(kStoppedBeforeEnd)); });
        if (auto failure = co_await runtime::failure_of(std::move(finish))) {
            // Left IN_PROGRESS, it is marked FAILED at the next start.
            log::error(kExecutorTarget, "Failed to record a task the stop ended", {{"task_id", id}, {"error", failure_text(failure)}});
            continue;
        }
        TaskProgressEvent event{id, running.type_name, std::string(kStoppedBeforeEnd), std::nullopt, "FAILED"};
        auto announce = publish(std::move(event));
        co_await std::move(announce);
    }
    if (!ended.empty()) {
        log::info(kExecutorTarget, "Tasks still running at the stop were recorded as failed",
                  {{"count", static_cast<std::int64_t>(ended.size())}});
    }
    co_return ended.size();
}

}  // namespace folioark::service::tasks
