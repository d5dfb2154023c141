#include "api/metadata_tasks/tasks.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/metadata_tasks/records.hpp"
#include "api/response/record_pieces.hpp"
#include "api/response/http_response.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/metadata_review.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace folioark::api::metadata_tasks {

namespace repo = core::repository;
using core::ApiError;

namespace {

// The job, when it exists and the caller may see it: its owner or an administrator. Anyone
// else learns nothing, not even that it exists.
repo::MetadataFetchJobRow visible_job(core::db::Connection& c, const Caller& caller, const std::string& task_id) {
    auto job = repo::metadata_job::find_by_task_id(c, task_id);
    if (!job || (!caller.is_admin && job->user_id != caller.user_id)) {
        throw ApiError::not_found(fmt::format("Task {} not found", task_id));
    }
    return std::move(*job);
}

runtime::Task<repo::MetadataFetchJobRow> load_visible_job(const AppState& state, const Caller& caller,
                                                          const std::string& task_id) {
    co_return co_await state.db.read([&](core::db::Connection& c) { return visible_job(c, caller, task_id); });
}

MetadataFetchProposalDto proposal_dto(repo::MetadataFetchProposalRow row) {
    MetadataFetchProposalDto dto;
    dto.book_id = row.book_id;
    dto.fetched_at = std::move(row.fetched_at);
    if (auto parsed = json::try_read_json<nlohmann::json>(row.metadata_json)) {
        dto.metadata_json = std::move(*parsed);
    } else {
        dto.metadata_json = std::move(row.metadata_json);
    }
    dto.proposal_id = row.proposal_id;
    dto.reviewed_at = std::move(row.reviewed_at);
    dto.reviewer_user_id = row.reviewer_user_id;
    dto.status = row.status;
    dto.task_id = std::move(row.task_id);
    return dto;
}

http::Response envelope(std::uint16_t status, std::string_view message) {
    if (status == 204) return http::Response(204);
    return response::to_http_response(
        response::json_reply(status, json::write_json(response::ApiResponseBody<std::int64_t>(status, message))));
}

}  // namespace

runtime::Task<http::Response> get_active_tasks(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const std::optional<std::int64_t> owner = caller.is_admin ? std::nullopt : std::optional(caller.user_id);
    const auto jobs = co_await state.db.read([owner](core::db::Connection& c) { return repo::metadata_job::find_all(c, owner); });
    std::vector<MetadataBatchProgressEvent> events;
    events.reserve(jobs.size());
    for (const auto& job : jobs) {
        events.push_back({job.task_id, job.status, job.total_books_count, job.completed_books, job.started_at,
                          job.completed_at, job.status_message, false});
    }
    co_return http::Response::json(200, json::write_json(events));
}

runtime::Task<http::Response> get_task(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto task_id = http::path_param<std::string>(req, "taskId");
    const std::int64_t user_id = caller.user_id;
    // A job's proposals are one a book of every book it refreshed, each what a provider said
    // of it (a 64 KiB description, a hundred names a list): found as keys, then written a piece
    // of about 256 KiB at a time (response/record_pieces.hpp), each piece reading its proposals
    // again, so a job over the whole catalogue is never one answer built whole. Only the books
    // the caller may see: a job can outlive the caller's access to a library.
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&](core::db::Connection& c) {
        auto snapshot = c.begin(core::db::TransactionMode::Deferred);
        const auto job = visible_job(c, caller, task_id);
        const auto keys = repo::metadata_proposal::find_keys_by_task_id(c, task_id, FetchedMetadataProposalStatus::Fetched);
        std::vector<std::int64_t> book_ids;
        for (const auto& key : keys) book_ids.push_back(key.second);
        const auto visible_ids = auth::accessible_book_ids(c, user_id, book_ids);
        const std::set<std::int64_t> visible(visible_ids.begin(), visible_ids.end());
        std::vector<std::int64_t> ids;
        for (const auto& [proposal, book] : keys) {
            if (visible.contains(book)) ids.push_back(proposal);
        }

        TaskAnswer answer;
        auto& dto = answer.task;
        dto.completed_at = job.completed_at;
        dto.completed_books = job.completed_books;
        dto.started_at = job.started_at;
        dto.status = job.status;
        dto.status_message = job.status_message;
        dto.task_id = job.task_id;
        dto.total_books_count = job.total_books_count;
        dto.user_id = job.user_id;
        auto texts = [user_id, task = job.task_id](core::db::Connection& c, std::span<const std::int64_t> batch) {
            std::vector<std::string> out(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                auto row = repo::metadata_proposal::find_by_id(c, batch[i]);
                if (!row || row->task_id != task || row->status != FetchedMetadataProposalStatus::Fetched) continue;
                const std::int64_t book = row->book_id;
                if (auth::accessible_book_ids(c, user_id, std::span<const std::int64_t>(&book, 1)).empty()) continue;
                json::append_json(out[i], proposal_dto(std::move(*row)));
            }
            return out;
        };
        auto frame = response::frame_around(json::write_json(answer), "proposals");
        auto answered = response::light_record_answer(c, response::RecordPieces(std::move(ids), std::move(texts), std::move(frame)), claim);
        snapshot.commit();
        return answered;
    });
}

runtime::Task<http::Response> delete_task(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto task_id = http::path_param<std::string>(req, "taskId");
    co_await state.db.transaction([&](core::db::Connection& c) {
        visible_job(c, caller, task_id);
        repo::metadata_job::delete_by_task_id(c, task_id);
    });
    co_return envelope(204, "Task deleted");
}

runtime::Task<http::Response> update_proposal_status(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto task_id = http::path_param<std::string>(req, "taskId");
    const auto proposal_id = http::path_param<std::int64_t>(req, "proposalId");
    const auto query = http::query<UpdateStatusRequest>(req);
    co_await load_visible_job(state, caller, task_id);
    const auto proposal =
        co_await state.db.read([proposal_id](core::db::Connection& c) { return repo::metadata_proposal::find_by_id(c, proposal_id); });
    const auto not_found = ApiError::not_found(fmt::format("Proposal {} not found", proposal_id));
    if (!proposal) throw not_found;
    if (proposal->task_id != task_id) {
        throw ApiError::bad_request(fmt::format("Proposal {} does not belong to task {}", proposal_id, task_id));
    }
    // A proposal of a book the caller may no longer see is not theirs to review.
    const std::int64_t ids[] = {proposal->book_id};
    if ((co_await auth::filter_accessible_book_ids(state, caller.user_id, ids)).empty()) throw not_found;
    co_await state.db.write([&](core::db::Connection& c) {
        // Looked at again where it is written: the task (and its proposals) or the book may have
        // been deleted while the review waited, and an update of nothing is no review.
        const auto current = repo::metadata_proposal::find_by_id(c, proposal_id);
        if (!current || !core::repository::book::find_by_id_including_deleted(c, current->book_id)) throw not_found;
        repo::metadata_proposal::set_status(c, proposal_id, query.status, caller.user_id);
    });
    co_return envelope(200, "Proposal status updated");
}

}  // namespace folioark::api::metadata_tasks
