/*
 * Binds the job and proposal handlers to their paths under one shared edit permission; only the
 * status route declares a query record.
 */
#include "api/metadata_tasks/routes.hpp"

#include "api/metadata_tasks/records.hpp"
#include "api/metadata_tasks/tasks.hpp"

namespace folioark::api::metadata_tasks {

RouteTable routes() {
    // This right says nothing of ownership: the handlers themselves limit a caller who is no
    // administrator to their own jobs.
    const auto may_edit = Access::permission(auth::Permission::EditMetadata, "Missing editMetadata permission");
    // "/active" is a literal segment, so it wins over "/{taskId}".
    return {
        {http::Method::Get, "/active", may_edit, get_active_tasks},
        {http::Method::Get, "/{taskId}", may_edit, get_task},
        {http::Method::Delete, "/{taskId}", may_edit, delete_task},
        RouteSpec{http::Method::Post, "/{taskId}/proposals/{proposalId}/status", may_edit, update_proposal_status}
            .query<UpdateStatusRequest>(),
    };
}

}  // namespace folioark::api::metadata_tasks
