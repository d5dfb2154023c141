#pragma once
// Metadata fetch jobs and their proposals: a bulk metadata refresh in review mode records one
// job (its own random task id) and, per book under review, the fetched candidate as JSON text
// until a reviewer accepts or rejects it. Every function takes the connection of the caller's
// db.read / db.write unit and throws DatabaseError (ApiError Internal where noted).

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::repository {

struct MetadataFetchJobRow {
    std::string task_id;
    std::optional<std::int64_t> user_id;
    models::enums::MetadataFetchTaskStatus status{};
    std::optional<std::string> status_message;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::int32_t> total_books_count;
    std::optional<std::int32_t> completed_books;

    static MetadataFetchJobRow from_row(const db::Row& r);
};

struct MetadataFetchProposalRow {
    std::int64_t proposal_id = 0;
    std::string task_id;
    std::int64_t book_id = 0;
    std::optional<std::string> fetched_at;
    std::optional<std::string> reviewed_at;
    std::optional<std::int64_t> reviewer_user_id;
    models::enums::FetchedMetadataProposalStatus status{};
    std::string metadata_json;

    static MetadataFetchProposalRow from_row(const db::Row& r);
};

namespace metadata_job {
// A new IN_PROGRESS job, read back; ApiError Internal "Failed to create metadata fetch job"
// when it cannot be.
MetadataFetchJobRow create(db::Connection& writer, std::string_view task_id, std::optional<std::int64_t> user_id,
                           std::int32_t total_books);
std::optional<MetadataFetchJobRow> find_by_task_id(db::Connection& conn, std::string_view task_id);
// A null counter counts as 0.
void increment_completed(db::Connection& writer, std::string_view task_id);
void complete(db::Connection& writer, std::string_view task_id, models::enums::MetadataFetchTaskStatus status,
              std::string_view message);
}  // namespace metadata_job

namespace metadata_proposal {
// A new FETCHED proposal, read back by its row id; ApiError Internal "Failed to create
// metadata fetch proposal" when it cannot be.
MetadataFetchProposalRow create(db::Connection& writer, std::string_view task_id, std::int64_t book_id,
                                std::string_view metadata_json);
}  // namespace metadata_proposal

}  // namespace folioark::core::repository
