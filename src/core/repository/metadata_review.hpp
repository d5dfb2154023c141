#pragma once
// The review side of metadata fetch jobs: listing jobs, reading a job's proposals, giving a
// proposal its review status and deleting a job with its proposals. Each call runs inside the
// caller's db.read / db.write unit; failures are DatabaseError.

#include "core/repository/metadata_fetch.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::repository {

namespace metadata_job {
// Every job, the most recently started first; with a user, only that user's jobs.
std::vector<MetadataFetchJobRow> find_all(db::Connection& conn, std::optional<std::int64_t> user_id);
// The job's proposals go with it (their foreign key cascades).
void delete_by_task_id(db::Connection& writer, std::string_view task_id);
}  // namespace metadata_job

namespace metadata_proposal {
// The job's proposals by book id.
std::vector<MetadataFetchProposalRow> find_by_task_id(db::Connection& conn, std::string_view task_id);
std::optional<MetadataFetchProposalRow> find_by_id(db::Connection& conn, std::int64_t proposal_id);
// The job's proposals of one status as (proposal id, book id), by book id: what a listing of
// them finds before it reads them, without their metadata.
std::vector<std::pair<std::int64_t, std::int64_t>> find_keys_by_task_id(db::Connection& conn, std::string_view task_id,
                                                                        models::enums::FetchedMetadataProposalStatus status);
// Records the decision and who made it, now.
void set_status(db::Connection& writer, std::int64_t proposal_id, models::enums::FetchedMetadataProposalStatus status,
                std::int64_t reviewer_user_id);
}  // namespace metadata_proposal

}  // namespace folioark::core::repository
