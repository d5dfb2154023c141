/*
 * Binds the task handlers to their methods and paths, with the right each one needs. Four routes
 * share one access rule, while the start route leaves the check to its handler.
 */
#include "api/tasks/routes.hpp"

#include "api/tasks/records.hpp"
#include "api/tasks/tasks.hpp"

namespace folioark::api::tasks {

RouteTable routes() {
    const auto task_manager = Access::permission(auth::Permission::AccessTaskManager, "Task manager access required");
    // The cron route also declares its body record, which is the type its handler parses.
    return {
        {http::Method::Get, "/", task_manager, list_task_types},
        // An unknown type is answered 400 before the right is checked, in the handler.
        {http::Method::Post, "/start",
         Access::permission_checked_by_handler(auth::Permission::AccessTaskManager, "Task manager access required"),
         start_task},
        {http::Method::Delete, "/{task_id}/cancel", task_manager, cancel_task},
        {http::Method::Get, "/last", task_manager, latest_tasks},
        RouteSpec{http::Method::Patch, "/{task_type}/cron", task_manager, update_cron_config}
            .body<TaskCronConfigRequest>(),
    };
}

}  // namespace folioark::api::tasks
