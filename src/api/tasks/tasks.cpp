/*
 * Serves the task API around one static catalogue, whose entries decide which type names exist and
 * which may be scheduled. Starting a task checks the rights, settles the options, builds the task
 * body and submits it to the executor, whose id is what cancelling takes. Changing a schedule
 * merges the request with the stored row, validates the result, stores it and only then touches
 * the running scheduler. Refusals leave the handlers as ApiError exceptions.
 */
#include "api/tasks/tasks.hpp"

#include "api/auth/access.hpp"
#include "service/tasks/refresh_metadata_manual.hpp"

#include "api/tasks/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/task_cron_config.hpp"
#include "core/repository/task_rows.hpp"
#include "platform/cron/cron.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/tasks/cron_scheduler.hpp"
#include "service/tasks/task_dispatch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace folioark::api::tasks {

namespace cron_repo = core::repository::task_cron_config;
namespace task_repo = core::repository::task;
using core::ApiError;
using core::models::enums::TaskType;

// The last two values of an entry are cron_supported and hidden, in that order. The size 9 stands
// here and in the header and must follow the entries: with too few of them the array would still
// compile, ending in an entry with an empty label.
const std::array<TaskTypeDefinition, 9> TASK_TYPE_DEFINITIONS{{
    {TaskType::SyncLibraryFiles, "Sync Library Files", "Scan library folders for new and deleted book files", true, false},
    {TaskType::RefreshLibraryMetadata, "Refresh Library Metadata", "Re-extract metadata from all book files", true, false},
    {TaskType::RefreshMetadataManual, "Manual Metadata Refresh", "Refresh metadata for selected books", false, true},
    {TaskType::CleanupDeletedBooks, "Cleanup Deleted Books", "Permanently remove soft-deleted books", true, false},
    {TaskType::CleanupTempMetadata, "Cleanup Temporary Metadata", "Remove orphaned metadata fetch records", true, false},
    {TaskType::BookdropPeriodicScanning, "Bookdrop Periodic Scanning", "Scan bookdrop folder for new files", true, false},
    {TaskType::ClearPdfCache, "Clear PDF Cache", "Delete cached PDF files from the data directory", false, false},
    {TaskType::UpdateBookRecommendations, "Update Book Recommendations",
     "Compute similar book recommendations based on shared authors, categories, tags, and series", true, false},
    {TaskType::OrphanGc, "Storage Orphan Cleanup", "Delete storage objects that no longer have a matching database record",
     true, false},
}};

namespace {

// Used when neither the request nor a stored row gives an expression. It has the six fields that
// the update handler demands.
constexpr std::string_view kDefaultCron = "0 0 2 * * *";

// The type goes out as its enum text, the same text that find_definition matches, so a client can
// send it back unchanged.
TaskCronConfigDto cron_dto(const cron_repo::TaskCronConfigRow& row) {
    return {row.id,      std::string(core::models::enums::text(row.task_type)), row.cron_expression, row.enabled,
            row.created_at, row.updated_at};
}

// The services are demanded along with the executor because start_task dereferences them later
// without a test of its own. The returned shared pointer keeps the executor alive while the caller
// waits on it.
std::shared_ptr<service::tasks::TaskExecutor> require_executor(const AppState& state) {
    if (!state.task_executor || !state.task_services) throw ApiError::internal("Task executor not initialized");
    return state.task_executor;
}

// Pieces of text between runs of Unicode white space.
std::size_t count_fields(std::string_view text) {
    // A field is counted at its first character that is not blank, so "0 0  2 * * *" gives 6 in
    // spite of the double space, and empty or blank text gives 0.
    std::size_t count = 0;
    bool in_field = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // This call moves `i` forward, which is why the loop has no increment. A negative result
        // counts as part of a field, not as white space.
        const int cp = text::next_code_point(text, i);
        const bool blank = cp >= 0 && text::is_white_space(static_cast<char32_t>(cp));
        if (!blank && !in_field) ++count;
        in_field = !blank;
    }
    return count;
}

}  // namespace

namespace {

// The task types that rewrite books' metadata need the right every other metadata edit needs.
bool rewrites_metadata(TaskType type) {
    // The start handler asks this after checking the task manager right, so these two types need
    // both rights.
    return type == TaskType::RefreshMetadataManual || type == TaskType::RefreshLibraryMetadata;
}

// A manual refresh rewrites the books it selects, so the selection is resolved here, against
// what the caller may see, into the list of books the run refreshes: a named book out of
// reach is refused as any other route refuses it, and a library's books are those of the
// library the caller may see (its content restrictions apply). The other options pass on as
// given.
runtime::Task<std::optional<std::string>> visible_refresh_selection(const AppState& state, const Caller& caller,
                                                                    std::optional<std::string> options) {
    const auto selection = service::tasks::read_manual_refresh_selection(options);
    std::vector<std::int64_t> book_ids;
    // The type LIBRARY wins even when books are named too. Without it a library id counts only if
    // no book is named: books 4 and 7 with library 2 and another type select just the two books.
    const bool whole_library = selection.refresh_type == "LIBRARY" || (selection.book_ids.empty() && selection.library_id);
    if (whole_library) {
        // A LIBRARY request without a library id leaves the list empty, and the run is then given
        // an empty bookIds.
        if (selection.library_id) {
            const auto library_id = *selection.library_id;
            co_await auth::check_library_access(state, caller.user_id, library_id);
            // The lambda borrows `caller` and `library_id` by reference, which holds because the
            // read is awaited in this same statement.
            book_ids = co_await state.db.read([&](core::db::Connection& c) {
                std::vector<std::int64_t> ids;
                for (const auto& book : core::repository::book::find_by_library(c, library_id)) ids.push_back(book.id);
                return auth::accessible_book_ids(c, caller.user_id, ids);
            });
        }
    } else {
        // Each named book is checked before the list is taken over, so one refused book stops the
        // whole start.
        for (const auto book_id : selection.book_ids) co_await auth::check_book_access(state, caller.user_id, book_id);
        book_ids = selection.book_ids;
    }
    // Parsing is told not to throw: unreadable text gives a discarded value, which is no object
    // and so becomes an empty one below, as an array or a number does.
    auto value = options ? nlohmann::json::parse(*options, nullptr, false) : nlohmann::json::object();
    if (!value.is_object()) value = nlohmann::json::object();
    // The selecting keys go and bookIds is overwritten, so the run sees only the resolved list.
    // For library 2 with visible books 4 and 7, the three keys shrink to bookIds [4,7].
    value.erase("refreshType");
    value.erase("libraryId");
    value["bookIds"] = book_ids;
    co_return json::write_json(value);
}

}  // namespace

// The pointer leads into the static catalogue, so it needs no freeing and stays valid across
// waits. It is null for an unknown name, which callers must test.
const TaskTypeDefinition* find_definition(std::string_view name) {
    for (const auto& d : TASK_TYPE_DEFINITIONS) {
        if (core::models::enums::text(d.type) == name) return &d;
    }
    return nullptr;
}

// The start handler calls this itself, since its route leaves the right unchecked until the type
// is known.
void require_task_manager(const Caller& caller) {
    if (!caller.has(auth::Permission::AccessTaskManager)) throw ApiError::forbidden("Task manager access required");
}

runtime::Task<http::Response> list_task_types(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    auto rows = co_await state.db.read([](core::db::Connection& c) {
        // One optional row is pushed for each catalogue entry, found or not. That keeps rows[i] in
        // step with entry i, which the loop below relies on.
        std::vector<std::optional<cron_repo::TaskCronConfigRow>> out;
        for (const auto& d : TASK_TYPE_DEFINITIONS) out.push_back(cron_repo::find_by_task_type(c, d.type));
        return out;
    });
    std::vector<TaskTypeInfo> infos;
    for (std::size_t i = 0; i < TASK_TYPE_DEFINITIONS.size(); ++i) {
        const auto& d = TASK_TYPE_DEFINITIONS[i];
        TaskTypeInfo info{std::string(core::models::enums::text(d.type)), std::string(d.label), std::string(d.label),
                          std::string(d.description), d.cron_supported, d.hidden, std::nullopt};
        if (rows[i]) info.cron_config = cron_dto(*rows[i]);
        infos.push_back(std::move(info));
    }
    co_return http::Response::json(200, json::write_json(infos));
}

runtime::Task<http::Response> start_task(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<TaskStartRequest>(req);
    // An unknown type is answered 400 before the right is looked at.
    const auto* definition = find_definition(body.task_type);
    if (!definition) throw ApiError::bad_request("Unknown task type: " + body.task_type);
    require_task_manager(caller);
    auto executor = require_executor(state);
    std::optional<std::string> options;
    // An explicit null counts as no options, like a missing key.
    if (body.options && !body.options->is_null()) options = json::write_json(*body.options);
    // Checked before the selection is resolved, so a caller without this right causes no book or
    // library lookups.
    if (rewrites_metadata(definition->type) && !caller.has(auth::Permission::EditMetadata)) {
        throw ApiError::forbidden("Missing editMetadata permission");
    }
    if (definition->type == TaskType::RefreshMetadataManual) {
        // The coroutine takes its own copy of `options`, so the variable can receive the result.
        auto resolving = visible_refresh_selection(state, caller, options);
        options = co_await std::move(resolving);
    }
    // From here on the resolved options are used, both in the task body and in what the executor
    // is given.
    auto task_body = service::tasks::api_task_body(*state.task_services, body.task_type, options, body.triggered_by_cron,
                                                   caller.user_id);
    auto submission = executor->submit(definition->type, caller.user_id, options, std::move(task_body));
    const auto id = co_await std::move(submission);
    // 202 and not 200, because the answer confirms the submission and does not wait for the
    // outcome.
    co_return http::Response::json(202, json::write_json(TaskStartResponse{id, body.task_type, "ACCEPTED"}));
}

runtime::Task<http::Response> cancel_task(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto task_id = http::path_param<std::string>(req, "task_id");
    auto executor = require_executor(state);
    const bool cancelled = co_await executor->cancel(task_id);
    TaskCancelResponse answer{task_id, cancelled,
                              cancelled ? "Task cancelled" : "Task not found or already completed"};
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> latest_tasks(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    LatestTasksResponse answer;
    answer.tasks = co_await state.db.read([](core::db::Connection& c) { return task_repo::latest_history(c); });
    answer.task_histories = answer.tasks;
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> update_cron_config(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto task_type = http::path_param<std::string>(req, "task_type");
    const auto body = co_await http::json_body<TaskCronConfigRequest>(req);
    const auto* definition = find_definition(task_type);
    if (!definition) throw ApiError::bad_request("Unknown task type: " + task_type);
    // Refused whatever the body holds: ClearPdfCache gets this 400 even for a request that only
    // sets enabled to false.
    if (!definition->cron_supported) {
        throw ApiError::bad_request(fmt::format("Task type {} does not support cron scheduling", task_type));
    }
    const auto type = definition->type;
    const auto stored = co_await state.db.read([type](core::db::Connection& c) { return cron_repo::find_by_task_type(c, type); });
    // Each field is settled by itself, from the request, then the stored row, then the default. A
    // body with only enabled keeps the stored expression, and an empty body with no stored row
    // saves the default expression, disabled.
    const std::string expression =
        body.cron_expression ? *body.cron_expression : stored ? stored->cron_expression : std::string(kDefaultCron);
    const bool enabled = body.enabled ? *body.enabled : stored ? stored->enabled : false;
    // The merged expression is checked, wherever it came from. "0 2 * * *" has 5 fields and is
    // refused here with that count, before the parser sees it.
    if (const auto fields = count_fields(expression); fields != 6) {
        throw ApiError::bad_request(fmt::format("Invalid cron expression: expected 6 fields, got {}", fields));
    }
    // Parsed here, so an expression the scheduler could not read at the next start is refused
    // now, with the parser's reason, instead of being stored.
    try {
        cron::Schedule::parse(expression);
    } catch (const cron::CronError& e) {
        throw ApiError::bad_request(fmt::format("Invalid cron expression: {}", e.what()));
    }
    const auto user_id = caller.user_id;
    // The row is read back within the same write call, so the answer and the scheduler both use
    // what was stored rather than what was sent.
    const auto row = co_await state.db.write([&](core::db::Connection& c) {
        cron_repo::upsert(c, type, expression, enabled, user_id);
        return cron_repo::find_by_task_type(c, type);
    });
    if (!row) throw ApiError::internal("Failed to upsert cron configuration");
    // The stored row takes effect now, not at the next start of the server.
    if (state.cron_scheduler) {
        // A disabled row has to be taken off the running scheduler, as storing it does not by
        // itself stop a schedule already set there.
        if (!row->enabled) {
            state.cron_scheduler->unschedule(type);
        } else if (auto error = state.cron_scheduler->schedule(type, row->cron_expression)) {
            // The row is already stored at this point, so a scheduling failure is logged and the
            // request still answers 200 with that row.
            log::error(service::tasks::kCronTarget, "Failed to schedule cron task",
                       {{"task_type", task_type}, {"cron", row->cron_expression}, {"error", *error}});
        }
    }
    co_return http::Response::json(200, json::write_json(cron_dto(*row)));
}

}  // namespace folioark::api::tasks
