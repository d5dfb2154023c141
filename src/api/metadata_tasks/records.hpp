#pragma once
// The JSON forms of metadata fetch jobs and their proposals. The job and proposal records keep
// their keys in byte order, as clients of these routes have always received them.

#include "core/models/enums.hpp"
#include "platform/json/record.hpp"
#include "service/metadata_refresh/progress_event.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::metadata_tasks {

using core::models::enums::FetchedMetadataProposalStatus;
using core::models::enums::MetadataFetchTaskStatus;

using service::metadata_refresh::MetadataBatchProgressEvent;

struct MetadataFetchProposalDto {
    std::int64_t book_id = 0;
    std::optional<std::string> fetched_at;
    // The stored metadata as JSON, or its text as a JSON string when it does not read.
    nlohmann::json metadata_json;
    std::int64_t proposal_id = 0;
    std::optional<std::string> reviewed_at;
    std::optional<std::int64_t> reviewer_user_id;
    FetchedMetadataProposalStatus status{};
    std::string task_id;

    static constexpr auto json_record() {
        using S = MetadataFetchProposalDto;
        using namespace json;
        return record("MetadataFetchProposalDto", required("bookId", &S::book_id), optional("fetchedAt", &S::fetched_at),
                      required("metadataJson", &S::metadata_json), required("proposalId", &S::proposal_id),
                      optional("reviewedAt", &S::reviewed_at), optional("reviewerUserId", &S::reviewer_user_id),
                      required("status", &S::status), required("taskId", &S::task_id));
    }
};

struct MetadataFetchTaskDto {
    std::optional<std::string> completed_at;
    std::optional<std::int32_t> completed_books;
    std::vector<MetadataFetchProposalDto> proposals;
    std::string started_at;
    MetadataFetchTaskStatus status{};
    std::optional<std::string> status_message;
    std::string task_id;
    std::optional<std::int32_t> total_books_count;
    std::optional<std::int64_t> user_id;

    static constexpr auto json_record() {
        using S = MetadataFetchTaskDto;
        using namespace json;
        return record("MetadataFetchTaskDto", optional("completedAt", &S::completed_at),
                      optional("completedBooks", &S::completed_books), required("proposals", &S::proposals),
                      required("startedAt", &S::started_at), required("status", &S::status),
                      optional("statusMessage", &S::status_message), required("taskId", &S::task_id),
                      optional("totalBooksCount", &S::total_books_count), optional("userId", &S::user_id));
    }
};

struct TaskAnswer {
    MetadataFetchTaskDto task;

    static constexpr auto json_record() { return json::record("TaskAnswer", json::required("task", &TaskAnswer::task)); }
};

// The query string of the status route.
struct UpdateStatusRequest {
    FetchedMetadataProposalStatus status{};

    static constexpr auto json_record() {
        return json::record("UpdateStatusRequest", json::required("status", &UpdateStatusRequest::status));
    }
};

}  // namespace folioark::api::metadata_tasks
