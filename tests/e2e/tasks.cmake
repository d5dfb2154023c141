# Background work of `folioark serve` as a process: a cron schedule "*/2 * * * * *" stored while
# the server is down fires after the restart; a task killed with SIGKILL half-way is failed by
# the next start and its type runs again; the bookdrop poller registers a dropped file.
add_test(NAME e2e_tasks COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tasks/tasks_e2e.sh $<TARGET_FILE:folioark>)
set_tests_properties(e2e_tasks PROPERTIES TIMEOUT 240 LABELS e2e)
