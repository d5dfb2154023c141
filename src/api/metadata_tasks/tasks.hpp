#pragma once
// The review of metadata fetch jobs. A job and its proposals belong to the user who started
// it: anyone else but an administrator is told the job does not exist, and the proposals shown
// or changed are only those of books the caller may see.

#include "api/app/route.hpp"

namespace folioark::api::metadata_tasks {

// GET /active: the caller's jobs (every job for an administrator), newest first.
runtime::Task<http::Response> get_active_tasks(http::Request& req, const Caller& caller);
// GET /{taskId}: the job with its unreviewed proposals.
runtime::Task<http::Response> get_task(http::Request& req, const Caller& caller);
// DELETE /{taskId}: the job and all its proposals.
runtime::Task<http::Response> delete_task(http::Request& req, const Caller& caller);
// POST /{taskId}/proposals/{proposalId}/status?status=: the review decision on one proposal.
runtime::Task<http::Response> update_proposal_status(http::Request& req, const Caller& caller);

}  // namespace folioark::api::metadata_tasks
