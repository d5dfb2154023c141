#pragma once
// Metadata fetch jobs and their proposals: a bulk metadata refresh in review mode records one
// job (its own random task id) and, per book under review, the fetched candidate as JSON text
// until a reviewer accepts or rejects it. Every function takes the connection of the caller's
// db.read / db.write unit and throws DatabaseError (ApiError Internal where noted).

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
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
    static constexpr auto columns() {
        using S = MetadataFetchJobRow;
        return fields::columns(
            fields::column("task_id", &S::task_id),
            fields::column("user_id", &S::user_id),
            fields::column("status", &S::status),
            fields::column("status_message", &S::status_message),
            fields::column("started_at", &S::started_at),
            fields::column("completed_at", &S::completed_at),
            fields::column("total_books_count", &S::total_books_count),
            fields::column("completed_books", &S::completed_books));
    }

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
    static constexpr auto columns() {
        using S = MetadataFetchProposalRow;
        return fields::columns(
            fields::column("proposal_id", &S::proposal_id),
            fields::column("task_id", &S::task_id),
            fields::column("book_id", &S::book_id),
            fields::column("fetched_at", &S::fetched_at),
            fields::column("reviewed_at", &S::reviewed_at),
            fields::column("reviewer_user_id", &S::reviewer_user_id),
            fields::column("status", &S::status),
            fields::column("metadata_json", &S::metadata_json));
    }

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
